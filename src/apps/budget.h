// The time one closing pass may spend in tools (property-list conversions,
// signature reads), whatever the child puts on disk. Past it no further tool
// runs in the pass: a process that would have been closed without the tool's
// answer is looked at first in the next pass, and closed then if there is
// still no answer. So a pass stays short, and nothing runs longer than two
// passes for want of an answer.
#pragma once

#include <algorithm>
#include <chrono>

namespace velmo {

inline constexpr std::chrono::milliseconds kPassToolBudget{5000};

class ToolBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ToolBudget(std::chrono::milliseconds total = kPassToolBudget) : until_(Clock::now() + total) {}
  // What is left of the budget, at most `limit`; zero once it is spent (and
  // the tool asked for is counted as not run).
  std::chrono::milliseconds left(std::chrono::milliseconds limit) {
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(until_ - Clock::now());
    rest = std::clamp(rest, std::chrono::milliseconds{0}, limit);
    if (rest.count() <= 0) ++notRun_;
    return rest;
  }
  bool spent() const { return Clock::now() >= until_; }
  // How many tool runs were wanted but not made for want of time.
  int notRun() const { return notRun_; }

 private:
  Clock::time_point until_;
  int notRun_ = 0;
};

}  // namespace velmo
