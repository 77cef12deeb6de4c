#include "service/every.h"

#include <pthread.h>

#include <condition_variable>
#include <algorithm>
#include <exception>
#include <mutex>

#include "base/log.h"

namespace velmo {

void guarded(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    logf("recovered: {}", e.what());
  } catch (...) {
    logf("recovered: {}", "unknown exception");
  }
}

bool sleepUntil(StopToken stop, std::chrono::steady_clock::time_point deadline) {
  std::mutex mu;
  StopCondition cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

void every(StopToken stop, std::chrono::milliseconds interval, const std::function<void()>& action) {
  using clock = std::chrono::steady_clock;
  if (stop.stop_requested()) return;
  // Zero would divide by zero below and spin.
  interval = std::max(interval, std::chrono::milliseconds(1));
  guarded(action);
  auto next = saturatingAdd(clock::now(), interval);
  std::mutex mu;
  StopCondition cv;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    guarded(action);
    // Ticks that fell during the run: the first one is served right away (the
    // next deadline is already past), the others are dropped.
    auto now = clock::now();
    next = saturatingAdd(next, interval);
    if (next < now) {
      // (now - next) / interval ticks fit between them, so this stays below `now`.
      next += ((now - next) / interval) * interval;
      // `next` is now the last tick not after `now`: it fires at once.
    }
  }
}

namespace {

void nameThisThread(const char* name) {
  if (!name) return;
#if defined(__APPLE__)
  ::pthread_setname_np(name);
#elif defined(__linux__)
  ::pthread_setname_np(::pthread_self(), name);
#endif
}

}  // namespace

void TaskGroup::start(std::chrono::milliseconds interval, std::function<void(StopToken)> action, const char* name) {
  threads_.emplace_back([interval, action = std::move(action), token = stop_.get_token(), name] {
    nameThisThread(name);
    every(token, interval, [&] { action(token); });
  });
}

void TaskGroup::run(std::function<void(StopToken)> task, const char* name) {
  threads_.emplace_back([task = std::move(task), token = stop_.get_token(), name] {
    nameThisThread(name);
    guarded([&] { task(token); });
  });
}

void TaskGroup::stop() {
  if (threads_.empty()) return;
  stop_.request_stop();
  if (beforeJoin_) beforeJoin_();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace velmo
