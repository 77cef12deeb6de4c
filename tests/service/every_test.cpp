#include "service/every.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>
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

TEST(TaskGroup, AnExceptionUnwindingPastTheGroupStopsEveryTask) {
  // The group lives on a thread of its own so that a hang shows as a failure.
  auto done = std::make_shared<std::promise<bool>>();
  auto finished = done->get_future();
  std::thread([done] {
    auto released = std::make_shared<std::atomic<bool>>(false);
    bool caught = false;
    try {
      TaskGroup tasks([released] { *released = true; });
      for (int i = 0; i < 3; ++i) tasks.start(1h, [](StopToken) {});
      // A task blocked in something only the hook before the join ends (a
      // running tool, say).
      tasks.start(1h, [released](StopToken) {
        while (!*released) std::this_thread::sleep_for(1ms);
      });
      std::this_thread::sleep_for(20ms);
      throw std::runtime_error("failed after the tasks started");
    } catch (const std::runtime_error&) {
      caught = true;
    }
    done->set_value(caught);
  }).detach();
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready) << "unwinding waited for tasks never asked to stop";
  EXPECT_TRUE(finished.get());
}

TEST(TaskGroup, NoActionRunsAfterStopReturns) {
  // A periodic save in the middle of writing an older copy when the stop
  // comes: the write made after stop() must stay the last one.
  std::mutex mu;
  std::vector<std::string> writes;
  std::atomic<bool> writing{false};
  TaskGroup tasks;
  tasks.start(1ms, [&](StopToken) {
    writing = true;
    std::this_thread::sleep_for(100ms);
    std::lock_guard g(mu);
    writes.push_back("periodic");
  });
  while (!writing) std::this_thread::sleep_for(1ms);
  tasks.stop();
  {
    std::lock_guard g(mu);
    writes.push_back("final");
  }
  std::this_thread::sleep_for(250ms);
  std::lock_guard g(mu);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back(), "final");
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "final"), 1);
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

// Lengths from outside input: a wait longer than the clock holds lasts until
// the stop instead of ending at once, and a zero interval neither divides by
// zero nor spins.
TEST(SleepFor, WaitsTooLongForTheClockLastUntilTheStop) {
  struct Case {
    const char* name;
    std::function<bool(StopToken)> sleep;
  } cases[] = {
      {"9999999999 s", [](StopToken t) { return sleepFor(t, std::chrono::milliseconds(9'999'999'999'000)); }},
      {"largest seconds", [](StopToken t) { return sleepFor(t, std::chrono::seconds::max()); }},
      {"largest hours", [](StopToken t) { return sleepFor(t, std::chrono::hours::max()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StopSource stop;
    auto slept = std::async(std::launch::async, [&] { return c.sleep(stop.get_token()); });
    EXPECT_EQ(slept.wait_for(100ms), std::future_status::timeout);
    stop.request_stop();
    ASSERT_EQ(slept.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(slept.get());
  }
}

TEST(Every, IntervalsBeyondTheClockOrOfZero) {
  {
    std::atomic<int> runs{0};
    StopSource stop;
    std::thread t([&] { every(stop.get_token(), std::chrono::milliseconds::max(), [&] { ++runs; }); });
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
    t.join();
    EXPECT_EQ(runs.load(), 1);
  }
  {
    std::atomic<int> runs{0};
    StopSource stop;
    std::thread t([&] {
      every(stop.get_token(), 0ms, [&] {
        if (++runs == 5) stop.request_stop();
      });
    });
    t.join();
    EXPECT_EQ(runs.load(), 5);
  }
}

}  // namespace
}  // namespace velmo
