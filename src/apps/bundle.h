// App bundles as the app control sees them: which bundle a running
// executable belongs to, and what a bundle's Info.plist says (name, main
// executable, whether it is a regular app with windows), read through
// "/usr/bin/plutil" and cached for as long as the Info.plist stays the same
// file.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "apps/budget.h"
#include "base/json.h"

namespace velmo {

// What is known of one bundle.
struct BundleInfo {
  std::string name;     // the display name (reportable: see reportableName)
  std::string program;  // the main executable's name in lower case; empty when unreadable
  bool window = false;  // a regular app with windows
  // The Info.plist was read and names a main executable. An unreadable
  // bundle tells nothing about itself: app control judges its executables by
  // their own names, as regular apps.
  bool readable = false;
  bool operator==(const BundleInfo&) const = default;
};

// The most bundles the cache holds: past it one entry makes room for each new
// one.
inline constexpr size_t kBundleCacheLimit = 2000;
// An Info.plist larger than this, or one that is not a regular file (a FIFO,
// a link, a folder), is not converted but read as unreadable: a crafted file
// can neither make the service hold a huge conversion nor keep the tool
// waiting.
inline constexpr std::size_t kMaxInfoPlistBytes = 8u << 20;
// The longest one conversion may take. A crafted property list can convert
// without end; past this the tool is killed and the bundle is unreadable,
// remembered as such for as long as the Info.plist stays the same file.
inline constexpr std::chrono::milliseconds kBundleToolTimeLimit{2000};
// The longest main executable name taken from an Info.plist; a longer one
// cannot name a file, and the bundle reads as unreadable.
inline constexpr size_t kMaxExecutableNameBytes = 255;

// True for a boolean true, a non-zero number, and the texts "1", "true" and
// "yes" in any letter case; false for everything else (null included).
bool plistTrue(const JsonValue& v);

// What plutil's JSON form of an Info.plist says of the bundle at
// `bundlePath`; unreadable unless it is a JSON object whose
// "CFBundleExecutable" is a text of 1 to kMaxExecutableNameBytes bytes
// without "/".
BundleInfo bundleInfoFromJSON(std::string_view json, std::string_view bundlePath);

// The name, main executable and window flag of the bundle at `bundlePath` (a
// path on the Mac, e.g. "/Applications/Notes.app"), from its
// "Contents/Info.plist", or for a flat bundle (an iPad or iPhone app) its
// "Info.plist" or its wrapper's "Wrapper/<same name>/Info.plist". Results
// are cached by path together with the identity of the Info.plist they were
// read from (device, inode, size, modification time), so a changed, replaced
// or new Info.plist is read again. A bundle without Info.plist is not cached,
// nor a conversion cut short by the pass's `budget` (none: the full limit);
// with the budget spent no tool runs and the bundle reads as unreadable. The
// cache lock is not held while plutil runs.
BundleInfo readBundle(const std::string& bundlePath, ToolBudget* budget = nullptr);

// Where a bundle's Info.plist lies (see readBundle); the classic place when
// there is none.
std::string infoPlistPath(const std::string& bundlePath);

// The last path element without a final ".app" (removed only when the
// element is at least four characters long).
std::string defaultBundleName(std::string_view bundlePath);

// The app bundle whose main executable `exePath` is, for the app folders an
// administrator installed. Going along the path, the first folder ending in
// ".app" that holds a "Contents/Info.plist" (of any kind) and is followed by
// "Contents" decides: the executable must lie directly in its
// "Contents/MacOS" (an executable in a bundle nested inside another's
// "Contents" is not the outer app's, and is left alone). A flat bundle (an
// "Info.plist" at its top) decides the same way, its executable lying at its
// top. A ".app" folder without Info.plist, such as an iPad app's wrapper, is
// not a bundle and the next one along the path is looked at; when none has
// one, the last ".app" directly holding the executable in "Contents/MacOS"
// is the bundle (an unreadable one).
std::optional<std::string> topBundle(std::string_view exePath);

// The outermost folder along the path whose name ends in ".app": where the
// child can write, everything inside a bundle counts as that bundle's app,
// whatever Info.plists lie deeper.
std::optional<std::string> outermostBundle(std::string_view exePath);

// For tests: the number of cached bundles, and emptying the cache.
size_t bundleCacheSize();
void clearBundleCache();

}  // namespace velmo
