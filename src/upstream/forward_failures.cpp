#include "upstream/forward_failures.h"

#include <fmt/format.h>

#include "base/log.h"
#include "net/http_client.h"

namespace velmo::dns {

const char* reasonName(ForwardFailure r) {
  switch (r) {
    case ForwardFailure::timeout: return "timeout";
    case ForwardFailure::connect: return "connect";
    case ForwardFailure::tls: return "tls";
    case ForwardFailure::refused: return "refused";
    case ForwardFailure::reset: return "reset";
    case ForwardFailure::lost: return "lost";
    case ForwardFailure::silent: return "silent";
    case ForwardFailure::status: return "status";
    case ForwardFailure::malformed: return "malformed";
    case ForwardFailure::busy: return "busy";
    case ForwardFailure::other: return "other";
  }
  return "other";
}

ForwardFailure reasonOf(const Error& err) {
  if (auto r = err.as<ForwardFailure>()) return *r;
  // Errors of the HTTP client (a redirect followed).
  if (auto f = err.as<net::Failure>()) {
    switch (f->kind) {
      case net::Failure::Timeout: return ForwardFailure::timeout;
      case net::Failure::Connect:
      case net::Failure::Resolve: return ForwardFailure::connect;
      case net::Failure::Tls: return ForwardFailure::tls;
      default: break;
    }
  }
  return ForwardFailure::other;
}

void ForwardFailures::failed(ForwardFailure r, const Error& err, Clock::time_point now) {
  total_[idx(r)].fetch_add(1, std::memory_order_relaxed);
  pending_[idx(r)].fetch_add(1, std::memory_order_relaxed);
  if (now.time_since_epoch().count() >= nextLog_.load(std::memory_order_relaxed)) maybeLog(now, &err);
}

void ForwardFailures::unanswered(Clock::time_point now) {
  unanswered_.fetch_add(1, std::memory_order_relaxed);
  pendingUnanswered_.fetch_add(1, std::memory_order_relaxed);
  if (now.time_since_epoch().count() >= nextLog_.load(std::memory_order_relaxed)) maybeLog(now, nullptr);
}

void ForwardFailures::flush(Clock::time_point now) {
  if (now.time_since_epoch().count() >= nextLog_.load(std::memory_order_relaxed)) maybeLog(now, nullptr);
}

void ForwardFailures::logRest(Clock::time_point now) { maybeLog(now, nullptr, true); }

void ForwardFailures::maybeLog(Clock::time_point now, const Error* last, bool anyTime) {
  std::unique_lock g(logMu_, std::defer_lock);
  if (anyTime) {
    g.lock();
  } else if (!g.try_lock()) {
    return;  // another thread is writing the line
  }
  if (last && *last) lastError_ = last->text();
  if (!anyTime && now.time_since_epoch().count() < nextLog_.load(std::memory_order_relaxed)) return;
  std::string parts;
  int64_t failedCount = 0;
  for (size_t i = 0; i < kForwardFailureKinds; ++i) {
    int64_t n = pending_[i].exchange(0, std::memory_order_relaxed);
    if (n == 0) continue;
    failedCount += n;
    if (!parts.empty()) parts += ", ";
    parts += fmt::format("{} {}", reasonName(static_cast<ForwardFailure>(i)), n);
  }
  int64_t lostQueries = pendingUnanswered_.exchange(0, std::memory_order_relaxed);
  if (failedCount == 0 && lostQueries == 0) return;  // nothing since the last line: stay quiet
  // The first line reports what has just happened; later ones the minute since the line before.
  std::string since = lastLine_ == Clock::time_point{}
                          ? std::string()
                          : fmt::format(" in the last {} s",
                                        std::chrono::duration_cast<std::chrono::seconds>(now - lastLine_).count());
  std::string line = fmt::format("forward: {} request{} failed{}", failedCount, failedCount == 1 ? "" : "s", since);
  if (!parts.empty()) line += " (" + parts + ")";
  if (lostQueries > 0) line += fmt::format(", {} quer{} unanswered", lostQueries, lostQueries == 1 ? "y" : "ies");
  if (!lastError_.empty()) line += "; last: " + lastError_;
  logf("{}", line);
  lastError_.clear();
  lastLine_ = now;
  nextLog_.store((now + kLogInterval).time_since_epoch().count(), std::memory_order_relaxed);
}

ForwardFailures& forwardFailures() {
  static ForwardFailures f;
  return f;
}

}  // namespace velmo::dns
