#include "service/every.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/log.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

TEST(Every, RunsAtOnceThenPerIntervalAndStops) {
  std::atomic<int> runs{0};
  StopSource stop;
  std::thread t([&] { every(stop.get_token(), 50ms, [&] { ++runs; }); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 1);  // the first run does not wait for a tick
  std::this_thread::sleep_for(110ms);
  stop.request_stop();
  t.join();
  EXPECT_GE(runs.load(), 2);
  EXPECT_LE(runs.load(), 4);
}

TEST(Every, AThrowingRunIsLoggedAndTheScheduleGoesOn) {
  LogCapture log;
  std::atomic<int> runs{0};
  StopSource stop;
  std::thread t([&] {
    every(stop.get_token(), 10ms, [&] {
      if (++runs == 1) throw std::runtime_error("boom");
      if (runs >= 3) stop.request_stop();
    });
  });
  t.join();
  EXPECT_EQ(log.count("recovered: boom"), 1u);
  EXPECT_GE(runs.load(), 3);
}

TEST(Every, SlowRunsDropMissedTicksAndNeverOverlap) {
  std::atomic<int> running{0}, overlaps{0}, runs{0};
  StopSource stop;
  std::thread t([&] {
    every(stop.get_token(), 10ms, [&] {
      if (running.fetch_add(1) != 0) ++overlaps;
      ++runs;
      std::this_thread::sleep_for(55ms);  // five ticks fall during each run
      running.fetch_sub(1);
    });
  });
  std::this_thread::sleep_for(300ms);
  stop.request_stop();
  t.join();
  EXPECT_EQ(overlaps.load(), 0);
  // ~300ms / 55ms per run: missed ticks are not made up afterwards.
  EXPECT_LE(runs.load(), 7);
  EXPECT_GE(runs.load(), 4);
}

TEST(SleepFor, CutShortByStop) {
  StopSource stop;
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    stop.request_stop();
  });
  EXPECT_FALSE(sleepFor(stop.get_token(), 30s));
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(sleepFor(StopSource().get_token(), 1ms));
}

}  // namespace
}  // namespace velmo
