// Where a program lies, as app control sees it: the places only an
// administrator can write (where the exemptions for helpers, agents, nested
// bundles and programs outside bundles hold), and the protected programs at
// their own paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace velmo {

// The path with the data volume's "/System/Volumes/Data" and the system
// apps' cryptex prefixes ("/System/Cryptexes/App",
// "/System/Volumes/Preboot/Cryptexes/App") taken off: they stand for the
// paths under them.
std::string_view withoutVolumePrefix(std::string_view macPath);

// Whether a Mac path lies in one of the folders a standard account cannot
// write: "/Applications", "/System", "/Library", "/usr", "/bin", "/sbin",
// "/opt"; by name only (see AdminPlaces for the ownership check).
bool systemFolder(std::string_view macPath);

// Whether a path lies in "/Applications" or "/System/Applications", the app
// folders of an administrator's place, where regular apps are judged.
bool appFolder(std::string_view macPath);

// The places an administrator installed, checked by ownership: a path counts
// only when it lies in a system folder (systemFolder) and every element
// below "/", the file itself included, belongs to root or to an
// administrator (a member of the group "admin") and may not be written by
// others, nor by a group other than wheel and admin. A standard account
// cannot make such a path, whatever it names its folders.
//
// What the walk found is remembered for the whole process (the closing task
// asks about the same executables every few seconds): per file, while it is
// the same file (device, inode, modification and change time: a new file at
// the path, a write, a chown or a chmod all show) for up to kPlacesRecheck;
// per folder and the administrators for kPlacesRecheck. So a pass over
// processes that did not change costs one lstat per executable and no walk,
// and a folder an administrator opens to others counts as theirs again
// within kPlacesRecheck. One object per closing pass (cheap: it holds nothing
// but the time of the pass).
class AdminPlaces {
 public:
  AdminPlaces();
  bool contains(std::string_view macPath);
};

inline constexpr std::chrono::seconds kPlacesRecheck{60};

// Forgets what the ownership walks found (for tests that change a folder's
// owner between passes).
void forgetAdminPlaces();
// How many ownership walks have been made since the start (for benchmarks
// and tests: a pass over unchanged processes adds none).
uint64_t adminPlaceWalks();

// The programs that are never closed nor recorded, at their own paths only:
// the Mac's settings app as the system's own and this system's installed
// executable. The same names elsewhere are judged like any other.
bool protectedAt(std::string_view macPath, AdminPlaces& admin);
// The same for a bundle: the settings app's own bundle.
bool protectedBundle(std::string_view bundlePath, AdminPlaces& admin);

}  // namespace velmo
