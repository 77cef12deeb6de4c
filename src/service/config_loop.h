// The configuration loop: statistics out, the parents' configuration in,
// applied to the engine, the upstream, the lists and "config.json".
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/stop.h"

#include "base/error.h"
#include "base/installed_app.h"

namespace velmo {

struct Filter;
struct ServiceTimings;

// The longest wait between two passes, whatever RefreshSeconds says.
inline constexpr int64_t kLongestConfigWaitSeconds = 24 * 3600;

// The wait of a pass: RefreshSeconds, kept between one second and
// kLongestConfigWaitSeconds, in units of the timings' configSecond.
std::chrono::milliseconds configWait(int64_t refreshSeconds, const ServiceTimings& t);

// Passes until `stop`: fetch and apply the configuration when paired, then
// refresh the lists (not forced), then wait (configWait; at most 120 s after
// a failed fetch, or after a pass that threw).
void configLoop(Filter& f, StopToken stop);

// One fetch-and-apply. The "no longer paired" answer clears `paired` for good.
// A changed configuration that was applied but not yet saved (the save
// failed, or something in between threw) is saved after the next fetch.
Error refreshConfig(Filter& f, StopToken stop);

}  // namespace velmo
