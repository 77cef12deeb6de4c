// What forwarding knows of one upstream server: whether it answers, and how
// fast. Every DoH server has one. Read on every query, so it is a handful of
// atomics and never a lock.
//
// A server is `down` once a request to it failed because the server could not
// be reached (no connection, TLS, no answer in time, the connection went
// silent) or it lost a race while silent (it had answered nothing at all
// since the request began, by its hedge delay, and another server answered). A down server is asked only after the servers
// that are up, until a check shows it answers again: checks are due after
// kFirstCheck, then at growing intervals up to kMaxCheck while it stays down.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmo::dns {

class ServerHealth {
 public:
  using Clock = std::chrono::steady_clock;

  // Before any answer: what a round trip is taken to be, and the hedge delay
  // (a first request may include the connection's handshakes).
  static constexpr std::chrono::milliseconds kInitialRtt{150};
  static constexpr std::chrono::milliseconds kColdHedge{1000};
  // The hedge delay: twice the smoothed round trip, within these bounds.
  static constexpr std::chrono::milliseconds kMinHedge{300};
  static constexpr std::chrono::milliseconds kMaxHedge{1500};
  static constexpr std::chrono::milliseconds kFirstCheck{1000};
  static constexpr std::chrono::milliseconds kMaxCheck{15000};

  // An answer came `rtt` after the request went: the server is up.
  void answered(Clock::duration rtt, Clock::time_point now = Clock::now());
  // A request failed at the transport level, or the server lost a race.
  void failed(Clock::time_point now = Clock::now());

  bool down() const { return down_.load(std::memory_order_relaxed); }
  // The server answered some request at or after `t`: it is alive, if busy.
  bool answeredSince(Clock::time_point t) const { return lastAnswer_.load(std::memory_order_relaxed) >= ticks(t); }
  // How long a query waits for this server before it is also sent to the next.
  Clock::duration hedgeDelay() const;
  Clock::duration smoothedRtt() const { return std::chrono::microseconds(srttUs_.load(std::memory_order_relaxed)); }
  // True once for each due check of a down server: the caller runs it.
  bool claimCheck(Clock::time_point now = Clock::now());

 private:
  static int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

  std::atomic<bool> down_{false};
  std::atomic<int64_t> lastAnswer_{INT64_MIN};  // steady-clock ticks
  std::atomic<int64_t> srttUs_{std::chrono::microseconds(kInitialRtt).count()};
  std::atomic<int64_t> nextCheck_{0};      // steady-clock ticks
  std::atomic<int64_t> checkEveryMs_{kFirstCheck.count()};
};

}  // namespace velmo::dns
