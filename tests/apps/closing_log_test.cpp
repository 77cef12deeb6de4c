// The closing log stays bounded: one line per program per minute with a
// count of the closings in between, and a cap on all lines of a minute.
#include "apps/closing_log.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
constexpr const char* kWhy = "only allowed apps may open";

TEST(ClosingLog, OneLinePerProgramPerMinuteWithACount) {
  ClosingLog log;
  LogCapture cap;
  const auto t0 = ClosingLog::Clock::time_point{} + 1h;
  // A game relaunched every 3 seconds for two minutes, and a browser once.
  for (int i = 0; i < 40; ++i) {
    log.closed("Raft", kWhy, t0 + i * 3s);
    if (i == 5) log.closed("Arc", "blocked on this computer", t0 + i * 3s);
    log.flush(t0 + i * 3s);
  }
  log.closed("Raft", kWhy, t0 + 121s);
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                             "closed Raft: only allowed apps may open",
                             "closed Arc: blocked on this computer",
                             "closed Raft: only allowed apps may open (19 more times since the last line)",
                             "closed Raft: only allowed apps may open (19 more times since the last line)",
                         }));
  // The loop stops: what was left is written once its minute has passed, then
  // nothing more.
  log.closed("Raft", kWhy, t0 + 130s);
  log.flush(t0 + 150s);
  log.flush(t0 + 181s);
  log.flush(t0 + 400s);
  EXPECT_EQ(cap.lines().size(), 5u);
  EXPECT_EQ(cap.lines().back(), "closed Raft: only allowed apps may open (1 more times since the last line)");
  // The same name for another reason is another line.
  log.closed("Raft", "blocked on this computer", t0 + 401s);
  EXPECT_EQ(cap.lines().size(), 6u);
}

TEST(ClosingLog, AllProgramsTogetherAreCappedPerMinute) {
  ClosingLog log;
  LogCapture cap;
  const auto t0 = ClosingLog::Clock::time_point{} + 1h;
  // A new name for every copy: at most the cap in lines, the rest counted.
  for (uint64_t i = 0; i < kClosingLinesPerMinute + 500; ++i) log.closed("Game" + std::to_string(i), kWhy, t0 + 1s);
  log.flush(t0 + 2s);
  EXPECT_EQ(cap.lines().size(), kClosingLinesPerMinute);
  log.flush(t0 + 62s);
  EXPECT_TRUE(cap.contains("closed 500 more programs in the last minute"));
}

}  // namespace
}  // namespace velmo
