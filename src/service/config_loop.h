// The configuration loop: statistics out, the parents' configuration in,
// applied to the engine, the upstream, the lists and "config.json".
#pragma once

#include <stop_token>
#include <vector>

#include "base/error.h"
#include "base/installed_app.h"

namespace velmo {

struct Filter;

// Passes until `stop`: fetch and apply the configuration when paired, then
// refresh the lists (not forced), then wait RefreshSeconds (at most 120 s
// after a failed fetch).
void configLoop(Filter& f, std::stop_token stop);

// One fetch-and-apply. The "no longer paired" answer clears `paired` for good.
Error refreshConfig(Filter& f, std::stop_token stop);

// The installed apps sent with the statistics. Empty until the service keeps
// an app inventory; this is the one place that will read it.
std::vector<InstalledApp> appsForStats(Filter& f);

}  // namespace velmo
