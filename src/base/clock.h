// Points in time with nanosecond resolution on every platform (libc++'s
// system_clock counts microseconds), and an injectable clock.
#pragma once

#include <chrono>
#include <functional>

namespace velmo {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using Clock = std::function<Time()>;

inline Time systemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace velmo
