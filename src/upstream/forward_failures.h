// Failed forwards, counted by reason. Every request to a DoH server that ends
// without a usable reply is counted once under the reason it failed for, and
// every query that no server answered (the client got SERVFAIL) once more.
// While failures occur they are logged, at most one line a minute, and what
// is left unlogged when the service stops is logged then:
//
//   forward: 14 requests failed in the last 60 s (refused 12, timeout 2), 2 queries unanswered; last: <error>
//
// Recording is two relaxed atomic additions and one atomic load; only the
// caller that writes a log line takes a lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/error.h"

namespace velmo::dns {

// Why a request to a DoH server failed. Errors of the forwarding transport
// carry it as a detail (`err.as<ForwardFailure>()`); reasonOf() also knows
// the errors made above the transport.
enum class ForwardFailure : uint8_t {
  timeout,    // no reply by the request's limit or the query's deadline
  connect,    // no connection to any bootstrap address
  tls,        // the handshake failed (certificate, protocol)
  refused,    // the server refused the stream (REFUSED_STREAM, or above a GOAWAY's last stream) until its deadline
  reset,      // the server reset the stream with another code
  lost,       // the connection ended while the request was on it
  silent,     // the connection went silent while the request waited (no answer to a PING)
  status,     // an HTTP status other than 200
  malformed,  // a reply body that is not a DNS message
  busy,       // too many forwarded queries in flight: not sent at all
  other,
};
inline constexpr size_t kForwardFailureKinds = static_cast<size_t>(ForwardFailure::other) + 1;

const char* reasonName(ForwardFailure r);
// The reason carried by `err`, or `other`.
ForwardFailure reasonOf(const Error& err);

class ForwardFailures {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLogInterval{60};

  // A request to a server failed (the query may still be answered by the next one).
  void failed(ForwardFailure r, const Error& err, Clock::time_point now = Clock::now());
  // No server answered a query: its client gets SERVFAIL.
  void unanswered(Clock::time_point now = Clock::now());
  // Logs what was counted since the last line, if anything was and a minute
  // has passed since that line (the service calls this every minute, so that
  // the last failures of a burst are not left unlogged).
  void flush(Clock::time_point now = Clock::now());
  // Logs what was counted since the last line, however recent that line (the
  // service calls this as it stops, so that nothing counted is lost).
  void logRest(Clock::time_point now = Clock::now());

  int64_t count(ForwardFailure r) const { return total_[idx(r)].load(std::memory_order_relaxed); }
  int64_t unansweredCount() const { return unanswered_.load(std::memory_order_relaxed); }

 private:
  static size_t idx(ForwardFailure r) { return static_cast<size_t>(r); }
  void maybeLog(Clock::time_point now, const Error* last, bool anyTime = false);

  std::array<std::atomic<int64_t>, kForwardFailureKinds> total_{};
  std::array<std::atomic<int64_t>, kForwardFailureKinds> pending_{};  // since the last line
  std::atomic<int64_t> unanswered_{0}, pendingUnanswered_{0};
  std::atomic<int64_t> nextLog_{0};  // Clock ticks; 0: a failure may be logged at once
  std::mutex logMu_;                 // one writer of a line at a time
  Clock::time_point lastLine_{};
  std::string lastError_;            // guarded by logMu_
};

// The process-wide counters.
ForwardFailures& forwardFailures();

}  // namespace velmo::dns
