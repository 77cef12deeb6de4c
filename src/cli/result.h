// The one-line JSON result of the installer-facing subcommands.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"

namespace velmo {

// Fields added by install, uninstall and status; std::map-backed, so keys come
// out in ascending byte order.
using ResultTable = nlohmann::json;

// The result line without its newline: the table with "ok" set last (it
// overrides any "ok" the operation put in) and "error" when `err` is set.
std::string resultLine(ResultTable table, const Error& err);

// Prints the result line and a newline on standard output, writes the same
// line without the newline to `resultPath` when it is not empty (mode 0644,
// failures ignored), and ends the process: exit code 1 on error, else 0.
[[noreturn]] void finish(const std::string& resultPath, ResultTable table, const Error& err);

}  // namespace velmo
