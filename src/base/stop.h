// Cooperative cancellation of our own: a stop source and its tokens, callbacks
// run on a stop, a thread that is stopped and joined when it goes away, and a
// condition variable whose waits end on a stop. Member names and behaviour
// follow the standard library's stop source, token, callback and joining
// thread, so code written against either reads the same; the Mac's C++
// library lacks those (or hides them) before release 20.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace velmo {

namespace stopdetail {

struct State;

// A callback's place in its stop state's list. The state calls `invoke` at
// most once.
struct CallbackNode {
  void (*invoke)(void* owner) noexcept = nullptr;
  void* owner = nullptr;
  CallbackNode* prev = nullptr;
  CallbackNode* next = nullptr;
  bool listed = false;
  // Set when the callback is destroyed from inside its own run.
  bool* destroyedWhileRunning = nullptr;
};

// Registers `node`; false when a stop was already requested (the node is then
// not listed and the caller runs the callback itself).
bool attach(State& s, CallbackNode* node);
// Removes `node`; when its callback is running on another thread, waits for
// the run to end.
void detach(State& s, CallbackNode* node);
bool requested(const State& s) noexcept;
bool hasSources(const State& s) noexcept;
void addSource(State& s) noexcept;
void dropSource(State& s) noexcept;
bool requestStop(State& s);

}  // namespace stopdetail

// Tag for a source without a stop state (one that can never stop).
struct NoStopState {
  explicit NoStopState() = default;
};
inline constexpr NoStopState noStopState{};

class StopToken {
 public:
  StopToken() noexcept = default;

  // True once a stop was requested of the source this token came from.
  [[nodiscard]] bool stop_requested() const noexcept { return state_ && stopdetail::requested(*state_); }
  // False for a default token and for one whose sources are all gone without
  // a stop: it can never be stopped.
  [[nodiscard]] bool stop_possible() const noexcept {
    return state_ && (stopdetail::requested(*state_) || stopdetail::hasSources(*state_));
  }
  void swap(StopToken& other) noexcept { state_.swap(other.state_); }
  friend bool operator==(const StopToken& a, const StopToken& b) noexcept { return a.state_ == b.state_; }

 private:
  friend class StopSource;
  template <class Callback>
  friend class StopCallback;
  explicit StopToken(std::shared_ptr<stopdetail::State> s) noexcept : state_(std::move(s)) {}
  std::shared_ptr<stopdetail::State> state_;
};

class StopSource {
 public:
  StopSource();
  explicit StopSource(NoStopState) noexcept {}
  StopSource(const StopSource& other) noexcept : state_(other.state_) {
    if (state_) stopdetail::addSource(*state_);
  }
  StopSource(StopSource&& other) noexcept : state_(std::move(other.state_)) {}
  StopSource& operator=(const StopSource& other) noexcept {
    if (this != &other) StopSource(other).swap(*this);
    return *this;
  }
  StopSource& operator=(StopSource&& other) noexcept {
    StopSource(std::move(other)).swap(*this);
    return *this;
  }
  ~StopSource() {
    if (state_) stopdetail::dropSource(*state_);
  }

  // Requests the stop and runs the registered callbacks on this thread, each
  // once. True for the call that made the request, false for later ones (and
  // for a source without a state).
  bool request_stop() { return state_ && stopdetail::requestStop(*state_); }
  [[nodiscard]] bool stop_requested() const noexcept { return state_ && stopdetail::requested(*state_); }
  [[nodiscard]] bool stop_possible() const noexcept { return state_ != nullptr; }
  [[nodiscard]] StopToken get_token() const noexcept { return StopToken(state_); }
  void swap(StopSource& other) noexcept { state_.swap(other.state_); }
  friend bool operator==(const StopSource& a, const StopSource& b) noexcept { return a.state_ == b.state_; }

 private:
  std::shared_ptr<stopdetail::State> state_;
};

// Runs `callback` once when a stop is requested of `token`'s source: at once
// (on the constructing thread) when it already was, otherwise on the thread
// that requests the stop. After the destructor returns the callback is not
// running and will not run.
template <class Callback>
class StopCallback {
 public:
  using callback_type = Callback;

  template <class C>
    requires std::is_constructible_v<Callback, C>
  explicit StopCallback(const StopToken& token, C&& cb) : state_(token.state_), callback_(std::forward<C>(cb)) {
    start();
  }
  template <class C>
    requires std::is_constructible_v<Callback, C>
  explicit StopCallback(StopToken&& token, C&& cb) : state_(std::move(token.state_)), callback_(std::forward<C>(cb)) {
    start();
  }
  ~StopCallback() {
    if (state_) stopdetail::detach(*state_, &node_);
  }
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;

 private:
  void start() {
    node_.owner = this;
    node_.invoke = [](void* owner) noexcept { std::move(static_cast<StopCallback*>(owner)->callback_)(); };
    if (state_ && !stopdetail::attach(*state_, &node_)) {
      // Already stopped: run now and keep no hold on the state.
      state_.reset();
      std::move(callback_)();
    }
  }

  std::shared_ptr<stopdetail::State> state_;
  stopdetail::CallbackNode node_;
  Callback callback_;
};

template <class Callback>
StopCallback(StopToken, Callback) -> StopCallback<Callback>;

// A thread with a stop source of its own. A callable whose first parameter
// takes a StopToken is given that source's token. The destructor (and move
// assignment over a running thread) requests the stop and joins.
class JoiningThread {
 public:
  JoiningThread() noexcept : source_(noStopState) {}

  template <class F, class... Args>
    requires(!std::is_same_v<std::remove_cvref_t<F>, JoiningThread>)
  explicit JoiningThread(F&& f, Args&&... args) {
    if constexpr (std::is_invocable_v<std::decay_t<F>, StopToken, std::decay_t<Args>...>) {
      thread_ = std::thread(std::forward<F>(f), source_.get_token(), std::forward<Args>(args)...);
    } else {
      thread_ = std::thread(std::forward<F>(f), std::forward<Args>(args)...);
    }
  }
  JoiningThread(JoiningThread&&) noexcept = default;
  JoiningThread& operator=(JoiningThread&& other) noexcept {
    if (this != &other) {
      stopAndJoin();
      thread_ = std::move(other.thread_);
      source_ = std::move(other.source_);
    }
    return *this;
  }
  JoiningThread(const JoiningThread&) = delete;
  JoiningThread& operator=(const JoiningThread&) = delete;
  ~JoiningThread() { stopAndJoin(); }

  [[nodiscard]] bool joinable() const noexcept { return thread_.joinable(); }
  void join() { thread_.join(); }
  void detach() { thread_.detach(); }
  [[nodiscard]] std::thread::id get_id() const noexcept { return thread_.get_id(); }
  [[nodiscard]] std::thread::native_handle_type native_handle() { return thread_.native_handle(); }
  [[nodiscard]] StopSource get_stop_source() const noexcept { return source_; }
  [[nodiscard]] StopToken get_stop_token() const noexcept { return source_.get_token(); }
  bool request_stop() { return source_.request_stop(); }
  void swap(JoiningThread& other) noexcept {
    std::swap(thread_, other.thread_);
    source_.swap(other.source_);
  }

 private:
  void stopAndJoin() {
    if (thread_.joinable()) {
      source_.request_stop();
      thread_.join();
    }
  }

  StopSource source_;
  std::thread thread_;
};

// Waits and deadlines computed from outside input (a configured number of
// seconds, an environment setting) must not overflow on their way to a
// clock: a duration is converted with a clamp to the target's range, and a
// deadline past the clock's last point in time is that last point.
template <class To, class Rep, class Period>
constexpr To saturatingCast(const std::chrono::duration<Rep, Period>& d) noexcept {
  // Compared in floating seconds, which cannot overflow; the rounding is
  // monotonic, so every value beyond the range is caught.
  using Seconds = std::chrono::duration<long double>;
  const Seconds s = std::chrono::duration_cast<Seconds>(d);
  if (s != s) return To::zero();  // not a number
  if (s >= std::chrono::duration_cast<Seconds>(To::max())) return To::max();
  if (s <= std::chrono::duration_cast<Seconds>(To::min())) return To::min();
  return std::chrono::duration_cast<To>(d);
}

// `from` + `d`, clamped to the clock's first and last points in time.
template <class Clock, class Duration, class Rep, class Period>
constexpr std::chrono::time_point<Clock, Duration> saturatingAdd(const std::chrono::time_point<Clock, Duration>& from,
                                                                 const std::chrono::duration<Rep, Period>& d) noexcept {
  using TP = std::chrono::time_point<Clock, Duration>;
  using Seconds = std::chrono::duration<long double>;
  const Duration at = from.time_since_epoch();
  // The sum, in floating seconds, decides which end it passes; `d` alone may
  // be beyond the range while the sum is not.
  const Seconds total = std::chrono::duration_cast<Seconds>(at) + std::chrono::duration_cast<Seconds>(d);
  if (total >= std::chrono::duration_cast<Seconds>(Duration::max())) return TP::max();
  if (total <= std::chrono::duration_cast<Seconds>(Duration::min())) return TP::min();
  const Duration step = saturatingCast<Duration>(d);
  if (step == Duration::max() || step == Duration::min()) return TP(std::chrono::duration_cast<Duration>(total));
  // Exactly, for sums that the rounding above let through near either end.
  if (step > Duration::zero() && at > Duration::max() - step) return TP::max();
  if (step < Duration::zero() && at < Duration::min() - step) return TP::min();
  return from + step;
}

// The steady clock's point `d` from now, saturating.
template <class Rep, class Period>
std::chrono::steady_clock::time_point deadlineAfter(const std::chrono::duration<Rep, Period>& d) noexcept {
  return saturatingAdd(std::chrono::steady_clock::now(), d);
}

// A condition variable with the waits that also end when a stop is requested
// of a token (the standard's condition_variable_any overloads taking a stop
// token). Each returns the predicate's value at the end of the wait; the
// caller's lock is held whenever the predicate runs.
class StopCondition {
 public:
  void notify_one() {
    std::lock_guard g(mu_);
    cv_.notify_one();
  }
  void notify_all() {
    std::lock_guard g(mu_);
    cv_.notify_all();
  }

  template <class Lock, class Clock, class Duration, class Predicate>
  bool wait_until(Lock& lock, StopToken stop, const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate pred) {
    return waitImpl(lock, std::move(stop), pred,
                    [this, &deadline](std::unique_lock<std::mutex>& inner) { return cv_.wait_until(inner, deadline); });
  }

  template <class Lock, class Rep, class Period, class Predicate>
  bool wait_for(Lock& lock, StopToken stop, const std::chrono::duration<Rep, Period>& d, Predicate pred) {
    return wait_until(lock, std::move(stop), deadlineAfter(d), std::move(pred));
  }

  template <class Lock, class Predicate>
  bool wait(Lock& lock, StopToken stop, Predicate pred) {
    return waitImpl(lock, std::move(stop), pred, [this](std::unique_lock<std::mutex>& inner) {
      cv_.wait(inner);
      return std::cv_status::no_timeout;
    });
  }

 private:
  template <class Lock, class Predicate, class Wait>
  bool waitImpl(Lock& lock, StopToken stop, Predicate& pred, Wait waitInner) {
    if (stop.stop_requested()) return pred();
    StopCallback wake(stop, [this] { notify_all(); });
    while (!pred()) {
      std::unique_lock inner(mu_);
      // Checked under the inner lock: a stop requested from here on wakes
      // the wait below, since its callback takes that lock to notify.
      if (stop.stop_requested()) {
        inner.unlock();
        return pred();
      }
      lock.unlock();
      std::cv_status status = waitInner(inner);
      inner.unlock();  // before retaking the caller's lock: notifiers hold it while taking ours
      lock.lock();
      if (status == std::cv_status::timeout) return pred();
    }
    return true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace velmo
