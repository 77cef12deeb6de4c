// A settable clock for engines under test.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "base/clock.h"

namespace velmo::testing {

// The time sits behind a shared pointer, so clocks from fn() follow later set() and advance()
// calls, may outlive this object, and agree with its copies; the atomic lets other threads read it
// meanwhile.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(1'700'000'000'000'000'000);
  Clock fn() const {
    auto p = ns;
    return [p] { return Time(std::chrono::nanoseconds(p->load())); };
  }
  Time get() const { return Time(std::chrono::nanoseconds(ns->load())); }
  void set(Time t) { ns->store(t.time_since_epoch().count()); }
  void advance(std::chrono::nanoseconds d) { ns->fetch_add(d.count()); }
};

}  // namespace velmo::testing
