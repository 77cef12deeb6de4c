#pragma once

#include <chrono>
#include <functional>
#include "base/stop.h"
#include <thread>
#include <vector>

namespace velmo {

// The periodic runner of the service's schedule: runs `action` at once, then
// once per `interval` until `stop` is requested. A run that throws is logged
// as "recovered: <description>" and the schedule goes on. Runs never overlap;
// ticks that fall while a run is under way are dropped, except that one tick
// that fell during the run starts the next run as soon as it ends.
// An interval of zero or less counts as one millisecond; a longer one than the
// clock can hold runs the action once.
void every(StopToken stop, std::chrono::milliseconds interval, const std::function<void()>& action);

// The service's periodic tasks, one thread each running `every`. Every way
// out stops them: stop(), or the destructor when an exception unwinds past
// the group. Stopping asks every task to stop, runs `beforeJoin` (which ends
// whatever the tasks may be blocked in, such as running tools) and waits for
// every thread, so that no task action runs after stop() returns.
class TaskGroup {
 public:
  explicit TaskGroup(std::function<void()> beforeJoin = {}) : beforeJoin_(std::move(beforeJoin)) {}
  ~TaskGroup() { stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts a task: every(token, interval, action(token)).
  // `name` (at most 15 bytes) names the thread, so that what each task
  // costs can be read per thread (top -H, /proc/PID/task/*/comm).
  void start(std::chrono::milliseconds interval, std::function<void(StopToken)> action, const char* name = nullptr);
  // Starts a task that keeps its own timing until its token is stopped.
  void run(std::function<void(StopToken)> task, const char* name = nullptr);
  void stop();

 private:
  std::function<void()> beforeJoin_;
  StopSource stop_;
  std::vector<std::thread> threads_;
};

// Runs `action`; an exception escaping it is logged as "recovered: <what>".
void guarded(const std::function<void()>& action);

// Waits until `deadline` or until `stop` is requested; true when the full
// wait passed.
bool sleepUntil(StopToken stop, std::chrono::steady_clock::time_point deadline);

// Waits for `d` or until `stop` is requested; true when the full wait passed.
// A wait too long for the clock lasts until its last point in time.
template <class Rep, class Period>
bool sleepFor(StopToken stop, std::chrono::duration<Rep, Period> d) {
  return sleepUntil(std::move(stop), deadlineAfter(d));
}

}  // namespace velmo
