#include "base/stop.h"

#include <atomic>

namespace velmo {

namespace stopdetail {

struct State {
  std::atomic<bool> requested{false};
  std::atomic<long> sources{1};
  std::mutex mu;
  std::condition_variable runEnded;
  CallbackNode* head = nullptr;     // callbacks still to run, newest first
  CallbackNode* running = nullptr;  // the callback running now, if any
  std::thread::id stopper;          // the thread running the callbacks
};

namespace {

void unlink(State& s, CallbackNode* n) {
  if (n->prev) n->prev->next = n->next;
  else s.head = n->next;
  if (n->next) n->next->prev = n->prev;
  n->prev = n->next = nullptr;
  n->listed = false;
}

}  // namespace

bool attach(State& s, CallbackNode* n) {
  std::lock_guard g(s.mu);
  if (s.requested.load(std::memory_order_relaxed)) return false;
  n->next = s.head;
  if (s.head) s.head->prev = n;
  s.head = n;
  n->listed = true;
  return true;
}

void detach(State& s, CallbackNode* n) {
  std::unique_lock lock(s.mu);
  if (n->listed) {
    unlink(s, n);
    return;
  }
  if (s.running != n) return;  // ran already, or never will
  if (s.stopper == std::this_thread::get_id()) {
    // Destroyed from inside its own run: tell the runner not to touch it again.
    if (n->destroyedWhileRunning) *n->destroyedWhileRunning = true;
    return;
  }
  s.runEnded.wait(lock, [&] { return s.running != n; });
}

bool requested(const State& s) noexcept { return s.requested.load(std::memory_order_acquire); }
bool hasSources(const State& s) noexcept { return s.sources.load(std::memory_order_acquire) > 0; }
void addSource(State& s) noexcept { s.sources.fetch_add(1, std::memory_order_relaxed); }
void dropSource(State& s) noexcept { s.sources.fetch_sub(1, std::memory_order_acq_rel); }

bool requestStop(State& s) {
  std::unique_lock lock(s.mu);
  if (s.requested.load(std::memory_order_relaxed)) return false;
  s.stopper = std::this_thread::get_id();
  s.requested.store(true, std::memory_order_release);
  while (CallbackNode* n = s.head) {
    unlink(s, n);
    s.running = n;
    bool destroyed = false;
    n->destroyedWhileRunning = &destroyed;
    lock.unlock();
    n->invoke(n->owner);
    lock.lock();
    if (!destroyed) n->destroyedWhileRunning = nullptr;
    s.running = nullptr;
    s.runEnded.notify_all();
  }
  return true;
}

}  // namespace stopdetail

StopSource::StopSource() : state_(std::make_shared<stopdetail::State>()) {}

}  // namespace velmo
