#include "upstream/server_health.h"

#include <algorithm>

namespace velmo::dns {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

void ServerHealth::answered(Clock::duration rtt, Clock::time_point now) {
  lastAnswer_.store(ticks(now), std::memory_order_relaxed);
  // The smoothed round trip of TCP (RFC 6298): an eighth of each new sample.
  const int64_t sample = std::max<int64_t>(0, duration_cast<microseconds>(rtt).count());
  int64_t old = srttUs_.load(std::memory_order_relaxed);
  srttUs_.store(old + (sample - old) / 8, std::memory_order_relaxed);
  if (down_.load(std::memory_order_relaxed)) {
    checkEveryMs_.store(kFirstCheck.count(), std::memory_order_relaxed);
    down_.store(false, std::memory_order_relaxed);
  }
}

void ServerHealth::failed(Clock::time_point now) {
  if (down_.exchange(true, std::memory_order_relaxed)) return;  // already down: its checks go on as planned
  const int64_t every = checkEveryMs_.load(std::memory_order_relaxed);
  nextCheck_.store(ticks(now + milliseconds(every)), std::memory_order_relaxed);
}

ServerHealth::Clock::duration ServerHealth::hedgeDelay() const {
  if (lastAnswer_.load(std::memory_order_relaxed) == INT64_MIN) return kColdHedge;
  auto d = 2 * smoothedRtt();
  return std::clamp<Clock::duration>(d, kMinHedge, kMaxHedge);
}

bool ServerHealth::claimCheck(Clock::time_point now) {
  if (!down_.load(std::memory_order_relaxed)) return false;
  int64_t due = nextCheck_.load(std::memory_order_relaxed);
  if (ticks(now) < due) return false;
  // The next check waits longer while the server stays down.
  const int64_t every = checkEveryMs_.load(std::memory_order_relaxed);
  const int64_t grown = std::min<int64_t>(every * 2, kMaxCheck.count());
  if (!nextCheck_.compare_exchange_strong(due, ticks(now + milliseconds(grown)), std::memory_order_relaxed)) {
    return false;  // another query claimed this check
  }
  checkEveryMs_.store(grown, std::memory_order_relaxed);
  return true;
}

}  // namespace velmo::dns
