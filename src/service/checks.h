// Two small periodic duties: sending noted sites for verdicts, and announcing
// time blocks.
#pragma once

#include "base/stop.h"

namespace velmo {

struct Filter;

inline constexpr size_t kMaxSitesPerCheck = 25;

// Sends up to 25 pending sites to the cloud service and records its verdicts.
// Does nothing when not paired; stops for good when the service says this
// computer is no longer paired.
void checkPending(Filter& f, StopToken stop);
// The pending-site check task: asleep until a site is noted, then a batch
// (checkPending) at most every `timings.pendingCheck`, until the stop or the
// computer is no longer paired.
void pendingCheckLoop(Filter& f, StopToken stop);

// Re-evaluates the time rules; logs "offline: <reason>" or "back online" and
// flushes the DNS caches when the time block changes.
void checkTime(Filter& f);

}  // namespace velmo
