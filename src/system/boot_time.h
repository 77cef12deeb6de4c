// When the Mac last started, as the kernel gives it ("sysctl -n kern.boottime").
#pragma once

#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace velmo {

// The boot time from what "sysctl -n kern.boottime" prints:
// "{ sec = 1767571200, usec = 123456 } Mon Jan  5 00:00:00 2026". Anything
// else is an error.
Result<Time> parseBootTime(std::string_view out);

// Runs the tool and reads its answer; the tool's error "%v (%s)" when it fails.
Result<Time> bootTime();

}  // namespace velmo
