// Closing programs that must not run: blocked browsers and turned-off apps,
// and in approved-only mode every regular app that is not allowed. Processes
// are ended with SIGKILL, each ending logged.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "apps/inventory.h"

namespace velmo {

// The Mac executable names (lower case) that a list of configured program
// names stands for: a name ending in ".exe" through the browser name table
// (names outside it add nothing), any other name itself in lower case; plus
// the four always-added browsers. Empty only for an empty list.
std::unordered_set<std::string> blockedMacNames(const std::vector<std::string>& programs);

// One line of the process list.
struct ProcessEntry {
  pid_t pid = 0;
  std::string_view path;  // the executable's path (may hold spaces)
  bool operator==(const ProcessEntry&) const = default;
};

// The lines of "ps -axo pid=,comm=": each trimmed and split at its first
// space into the process ID and the path. Lines without a space, with an ID
// that is not an integer or does not fit a process ID, or with an ID of 1 or
// less are skipped. The paths point into `output`.
std::vector<ProcessEntry> parseProcessList(std::string_view output);

// Ends every process running from inside an app bundle whose executable name
// is blocked by `programs`, protected programs excepted. Nothing runs for an
// empty list.
void closeBlockedPrograms(const std::vector<std::string>& programs);

// Ends the main executable of every regular app in the app folders that may
// not run by `allowed`, recording every app it judges in `inventory`.
void closeUnallowedApps(const std::unordered_set<std::string>& allowed, AppInventory& inventory);

}  // namespace velmo
