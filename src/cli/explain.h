// `explain NAME [-type T]`: what the running filter answers for a name right
// now and every layer behind it, asked of the filter itself.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "cli/result.h"

namespace velmo {

inline constexpr const char* kExplainNeedsAdmin =
    "Seeing why a site is blocked needs a Mac administrator. Type an administrator's password when the Mac asks.";

// Root only (the filter's state is root's); asks the filter over its control
// socket and returns its explanation. "the filter is not running" when no
// filter answers there; the filter's own complaint (an unknown type, a name
// that is not a DNS name) as the error otherwise.
std::pair<ResultTable, Error> explain(const std::string& name, const std::string& type,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace velmo
