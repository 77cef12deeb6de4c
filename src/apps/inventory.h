// The inventory of apps on this computer: the hourly scan of the app folders
// and the apps seen running, reported to the cloud service with every
// configuration pull; and the rule that decides whether a program may run.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/installed_app.h"

namespace velmo {

inline constexpr size_t kMaxScannedApps = 300;  // apps taken from one scan
inline constexpr size_t kMaxSeenApps = 300;     // entries of `seen`
inline constexpr size_t kMaxListedApps = 300;   // apps in the reported list

class AppInventory {
 public:
  // Replaces the result of the last scan.
  void setScanned(std::vector<InstalledApp> apps);
  // Records an app seen running, keyed by its program (trimmed, lower case).
  // An empty program is ignored; an entry once stored is never updated; at
  // most kMaxSeenApps entries.
  void saw(const std::string& name, std::string_view program);
  // The inventory to report: scanned apps (a later one with the same program
  // replacing an earlier one), then seen apps not scanned; without empty
  // programs (the protected programs at their own paths are never scanned
  // nor seen); names and programs made reportable (reportableName:
  // no control characters, at most 200 bytes); sorted by lower-cased name;
  // at most kMaxListedApps.
  std::vector<InstalledApp> list() const;

 private:
  mutable std::mutex mu;  // guards scanned and seen
  std::vector<InstalledApp> scanned;
  std::map<std::string, InstalledApp, std::less<>> seen;
};

// The regular apps (with windows and a readable description) of the app
// folders: "/Applications/*.app", "/Applications/*/*.app",
// "/System/Applications/*.app", "/Users/*/Applications/*.app", in this order,
// names in byte order within each folder, unreadable folders skipped; at most
// kMaxScannedApps, not de-duplicated. Flat bundles (iPad and iPhone apps)
// count like the others; the settings app at its own path is left out.
std::vector<InstalledApp> scanInstalledApps();

// Whether `program` may run in approved-only mode by its name: always for an
// empty program, otherwise only when its key is in `allowed`. The protected
// programs are spared by their paths (see protectedAt), not by name.
// Expands `pattern` (an absolute Mac path whose elements may hold wildcards)
// one element at a time, calling `found` with each match in order (names in
// byte order, unreadable folders skipped) until it returns false. Returns
// false once stopped. `base` is the folder the pattern starts from ("" for
// "/").
bool expandAppPattern(const std::string& base, std::string_view pattern,
                      const std::function<bool(const std::string&)>& found);

bool mayRun(std::string_view program, const std::unordered_set<std::string>& allowed);

}  // namespace velmo
