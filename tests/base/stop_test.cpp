#include "base/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velmo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Stop, SourceAndTokens) {
  StopToken none;
  EXPECT_FALSE(none.stop_possible());
  EXPECT_FALSE(none.stop_requested());
  EXPECT_FALSE(StopSource(noStopState).request_stop());

  StopSource src;
  StopToken tok = src.get_token();
  EXPECT_TRUE(tok.stop_possible());
  EXPECT_FALSE(tok.stop_requested());
  StopSource copy = src;
  EXPECT_TRUE(copy.request_stop());   // the first request wins
  EXPECT_FALSE(src.request_stop());   // later ones, through any copy, do not
  EXPECT_TRUE(tok.stop_requested());
  EXPECT_TRUE(src.stop_requested());

  // A token whose sources are all gone without a stop can never be stopped;
  // one whose source stopped stays stopped.
  StopToken orphan;
  {
    StopSource a;
    StopSource b = a;
    orphan = b.get_token();
  }
  EXPECT_FALSE(orphan.stop_possible());
  tok = StopToken();
  {
    StopSource a;
    tok = a.get_token();
    a.request_stop();
  }
  EXPECT_TRUE(tok.stop_possible());
  EXPECT_TRUE(tok.stop_requested());
}

TEST(Stop, CallbacksRunOnceWhenRegisteredBeforeOrAfter) {
  StopSource src;
  int before = 0, after = 0, removed = 0;
  StopCallback a(src.get_token(), [&] { ++before; });
  std::optional<StopCallback<std::function<void()>>> gone;
  gone.emplace(src.get_token(), [&] { ++removed; });
  gone.reset();  // removed before the stop: never runs
  EXPECT_EQ(before, 0);

  // Two threads racing to request: every callback still runs exactly once.
  std::thread other([&] { src.request_stop(); });
  src.request_stop();
  other.join();
  EXPECT_EQ(before, 1);
  EXPECT_EQ(removed, 0);

  // Registered after the stop: runs at once, on this thread.
  std::thread::id ranOn;
  StopCallback b(src.get_token(), [&] {
    ++after;
    ranOn = std::this_thread::get_id();
  });
  EXPECT_EQ(after, 1);
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  // A token that can never stop never runs its callback.
  StopCallback c(StopToken(), [&] { ++after; });
  EXPECT_EQ(after, 1);
}

TEST(Stop, CallbackDestructorWaitsForARunOnAnotherThread) {
  for (int round = 0; round < 20; ++round) {
    StopSource src;
    std::atomic<bool> started{false}, finished{false};
    auto cb = std::make_unique<StopCallback<std::function<void()>>>(src.get_token(), [&] {
      started = true;
      std::this_thread::sleep_for(20ms);
      finished = true;
    });
    std::thread stopper([&] { src.request_stop(); });
    while (!started) std::this_thread::yield();
    cb.reset();  // must not return while the callback still runs
    EXPECT_TRUE(finished.load());
    stopper.join();
  }
}

TEST(Stop, CallbackMayDestroyItselfAndOthersWhileRunning) {
  StopSource src;
  using Held = std::optional<StopCallback<std::function<void()>>>;
  Held a, b;
  int runs = 0;
  // Whichever runs first removes the other, then destroys itself: neither may
  // deadlock, and the removed one must not run.
  auto body = [&](Held& mine, Held& theirs) {
    return [&] {
      ++runs;
      theirs.reset();
      mine.reset();
    };
  };
  a.emplace(src.get_token(), body(a, b));
  b.emplace(src.get_token(), body(b, a));
  EXPECT_TRUE(src.request_stop());
  EXPECT_FALSE(a.has_value());
  EXPECT_FALSE(b.has_value());
  EXPECT_EQ(runs, 1);
}

TEST(JoiningThread, DestructorStopsAndJoins) {
  std::atomic<bool> exited{false};
  {
    JoiningThread t([&](StopToken stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(10ms);
      exited = true;
    });
    EXPECT_TRUE(t.joinable());
    EXPECT_TRUE(t.get_stop_token().stop_possible());
  }
  EXPECT_TRUE(exited.load());

  // A callable without a token parameter is given its arguments alone.
  int seen = 0;
  { JoiningThread t([&](int v) { seen = v; }, 7); }
  EXPECT_EQ(seen, 7);

  // Moving a thread over a running one stops and joins the old one first.
  std::atomic<int> stopped{0};
  auto loop = [&](StopToken stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    ++stopped;
  };
  JoiningThread a(loop);
  a = JoiningThread(loop);
  EXPECT_EQ(stopped.load(), 1);
  a.request_stop();
  a.join();
  EXPECT_EQ(stopped.load(), 2);
  EXPECT_FALSE(JoiningThread().joinable());

  std::vector<JoiningThread> many;
  for (int i = 0; i < 4; ++i) many.emplace_back(loop);
  many.clear();
  EXPECT_EQ(stopped.load(), 6);
}

TEST(StopCondition, StopWakesALongWaitAtOnce) {
  StopSource src;
  StopCondition cv;
  std::mutex mu;
  auto start = Clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(30ms);
    src.request_stop();
  });
  {
    std::unique_lock lock(mu);
    EXPECT_FALSE(cv.wait_for(lock, src.get_token(), 1h, [] { return false; }));
    EXPECT_TRUE(lock.owns_lock());
  }
  stopper.join();
  EXPECT_LT(Clock::now() - start, 10s);

  // Already stopped: no wait at all, and the predicate decides the result.
  std::unique_lock lock(mu);
  EXPECT_FALSE(cv.wait(lock, src.get_token(), [] { return false; }));
  EXPECT_TRUE(cv.wait_until(lock, src.get_token(), Clock::now() + 1h, [] { return true; }));
}

TEST(StopCondition, NotifyAndTimeout) {
  StopSource src;
  StopCondition cv;
  std::mutex mu;
  bool ready = false;
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    std::lock_guard g(mu);
    ready = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait(lock, src.get_token(), [&] { return ready; }));
  }
  setter.join();

  // No stop, no notify: the deadline ends the wait with the predicate false.
  auto start = Clock::now();
  std::unique_lock lock(mu);
  EXPECT_FALSE(cv.wait_for(lock, src.get_token(), 30ms, [] { return false; }));
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_FALSE(src.stop_requested());
}

TEST(Saturating, DurationsAndDeadlinesClampInsteadOfWrapping) {
  using std::chrono::nanoseconds;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  using std::chrono::hours;
  constexpr auto kMaxNs = nanoseconds::max();
  constexpr auto kMinNs = nanoseconds::min();
  // Conversions to the clock's nanoseconds.
  EXPECT_EQ(saturatingCast<nanoseconds>(seconds(600)), nanoseconds(600'000'000'000));
  EXPECT_EQ(saturatingCast<nanoseconds>(milliseconds(9'999'999'999'000)), kMaxNs);  // 9999999999 s
  EXPECT_EQ(saturatingCast<nanoseconds>(seconds(INT64_MAX)), kMaxNs);
  EXPECT_EQ(saturatingCast<nanoseconds>(hours::max()), kMaxNs);
  EXPECT_EQ(saturatingCast<nanoseconds>(seconds(INT64_MIN)), kMinNs);
  EXPECT_EQ(saturatingCast<nanoseconds>(kMaxNs), kMaxNs);
  EXPECT_EQ(saturatingCast<nanoseconds>(seconds(9'223'372'036)), nanoseconds(9'223'372'036'000'000'000));
  EXPECT_EQ(saturatingCast<milliseconds>(std::chrono::duration<double>(1e300)), milliseconds::max());
  EXPECT_EQ(saturatingCast<milliseconds>(std::chrono::duration<double>(0.25)), milliseconds(250));

  // Points in time: beyond either end of the clock is that end.
  const auto now = Clock::now();
  EXPECT_EQ(saturatingAdd(now, seconds(INT64_MAX)), Clock::time_point::max());
  EXPECT_EQ(saturatingAdd(now, seconds(INT64_MIN)), Clock::time_point::min());
  EXPECT_EQ(saturatingAdd(Clock::time_point::max() - 1s, 2s), Clock::time_point::max());
  // A step beyond the clock's range whose sum is not: about 292 years back
  // from the last point, 300 years of 365 days.
  const auto back = saturatingAdd(Clock::time_point::max(), -hours(24 * 365 * 300)).time_since_epoch();
  EXPECT_LT(back, -hours(24 * 365 * 7));
  EXPECT_GT(back, -hours(24 * 365 * 9));
  EXPECT_EQ(saturatingAdd(now, 90s), now + 90s);
  EXPECT_EQ(saturatingAdd(now, -90s), now - 90s);
  EXPECT_GT(deadlineAfter(milliseconds(9'999'999'999'000)), now + hours(24 * 365));
}

// A wait whose length overflowed used to end at once (its deadline wrapped
// into the past), so a loop around it spun: every one of these must last
// until the stop.
TEST(StopCondition, WaitsTooLongForTheClockLastUntilAStop) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::function<bool(StopCondition&, std::unique_lock<std::mutex>&, StopToken)> wait;
  } cases[] = {
      {"9999999999 s in ms",
       [](auto& cv, auto& lock, StopToken t) { return cv.wait_for(lock, t, milliseconds(9'999'999'999'000), [] { return false; }); }},
      {"largest seconds",
       [](auto& cv, auto& lock, StopToken t) { return cv.wait_for(lock, t, seconds::max(), [] { return false; }); }},
      {"largest hours",
       [](auto& cv, auto& lock, StopToken t) { return cv.wait_for(lock, t, std::chrono::hours::max(), [] { return false; }); }},
      {"last point in time",
       [](auto& cv, auto& lock, StopToken t) { return cv.wait_until(lock, t, Clock::time_point::max(), [] { return false; }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StopSource src;
    StopCondition cv;
    std::mutex mu;
    std::thread stopper([&] {
      std::this_thread::sleep_for(50ms);
      src.request_stop();
    });
    {
      std::unique_lock lock(mu);
      EXPECT_FALSE(c.wait(cv, lock, src.get_token()));
      // Only the stop ended it.
      EXPECT_TRUE(src.stop_requested());
    }
    stopper.join();
  }
}

}  // namespace
}  // namespace velmo
