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

// Writes the result line to a path from the command line: created with mode
// 0644 or truncated, never through a link, and only a regular file with no
// other name (a link planted there would make root overwrite another file).
Error writeResultFile(const std::string& path, const std::string& line);

// Prints the result line and a newline on standard output, writes the same
// line without the newline to `resultPath` when it is not empty (with
// writeResultFile; a refusal is told on standard error as "couldn't write the
// result to PATH: ..."), and ends the process: exit code 1 on error, else 0.
[[noreturn]] void finish(const std::string& resultPath, ResultTable table, const Error& err);

}  // namespace velmo
