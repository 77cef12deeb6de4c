#pragma once

namespace velmo {

// The program's version, reported in the start log line, the health file and
// health answer, the statistics and the status output.
inline constexpr const char* kVersion = "0.5.2";

}  // namespace velmo
