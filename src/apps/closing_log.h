// The log of closings, bounded whatever the child does: a program closed
// again and again (a game that relaunches itself, a loop in a Terminal) gets
// at most one line a minute, the closings in between counted on the next
// line; and all programs together get at most kClosingLinesPerMinute lines a
// minute, the rest counted on one line.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velmo {

inline constexpr std::chrono::seconds kClosingLogInterval{60};
inline constexpr uint64_t kClosingLinesPerMinute = 60;

class ClosingLog {
 public:
  using Clock = std::chrono::steady_clock;
  // One closing of `name` for `reason` ("blocked on this computer").
  void closed(const std::string& name, const char* reason, Clock::time_point now = Clock::now());
  // Writes the counts that are due: a program whose minute has passed with
  // closings not yet written, and the closings over the minute's cap. Called
  // at the end of each pass.
  void flush(Clock::time_point now = Clock::now());
  // For tests: forgets every program and count.
  void forget();

 private:
  struct Entry {
    std::string name;
    const char* reason = "";
    Clock::time_point last;  // when its last line was written
    uint64_t unwritten = 0;  // closings since then
  };
  void startMinute(Clock::time_point now);
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  Clock::time_point minute_{};
  uint64_t linesThisMinute_ = 0;
  uint64_t overCap_ = 0;  // closings of programs without a line this minute, over the cap
};

// The log the closing tasks write to.
ClosingLog& closingLog();

}  // namespace velmo
