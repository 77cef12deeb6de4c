// Closing programs that must not run: blocked browsers and turned-off apps,
// and in approved-only mode every regular app that is not allowed. Processes
// are ended with SIGKILL, each ending logged.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "apps/inventory.h"

namespace velmo {

// The Mac executable names (lower case) that a list of configured program
// names stands for: a name ending in ".exe" through the browser name table
// (names outside it add nothing), any other name itself in lower case; plus
// the four always-added browsers. Empty only for an empty list.
std::unordered_set<std::string> blockedMacNames(const std::vector<std::string>& programs);

// Ends every process whose executable (the file the kernel runs, whatever
// name the process gives itself) lies inside an app bundle and is named as
// blocked by `programs`, protected programs excepted. Nothing is looked at
// for an empty list. Returns the name of each program it ended, once per
// process.
std::vector<std::string> closeBlockedPrograms(const std::vector<std::string>& programs);

// Ends the main executable of every regular app in a judged place (see
// topBundle) that may not run by `allowed`, and every executable of an
// unreadable bundle there whose own name may not run; records every app it
// judges in `inventory`. Returns the name of each app it ended, once per process.
std::vector<std::string> closeUnallowedApps(const std::unordered_set<std::string>& allowed, AppInventory& inventory);

}  // namespace velmo
