#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velmo {

inline constexpr const char* kUsage =
    "usage: velmo-guard install --code CODE | uninstall --passcode-file FILE | status | run | service | version";

// The program's entry point: dispatches the subcommand and returns the exit code.
int cliMain(int argc, char** argv);

// The body of the `service` subcommand: log file, root check, the filter on
// the two fixed addresses until SIGTERM or SIGINT.
Error runService();

// The install code as the install gets it: trimmed of white space, checked
// against the pairing code's shape ("That code is not valid"), upper-cased.
Result<std::string> pairingCodeArg(const std::string& raw);

// "a,b, c" -> {"a", "b", " c"}: split at every comma, nothing trimmed.
std::vector<std::string> splitListen(const std::string& value);

}  // namespace velmo
