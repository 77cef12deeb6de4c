#include "service/config_loop.h"

#include <algorithm>
#include <exception>

#include "api/api.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/state.h"
#include "base/version.h"
#include "service/checks.h"
#include "service/every.h"
#include "service/filter.h"
#include "service/lists.h"
#include "system/dns_settings.h"

namespace velmo {

Error refreshConfig(Filter& f, StopToken stop) {
  Stats st;
  st.Version = kVersion;
  if (f.handler) {
    st.Queries = f.handler->Queries.load(std::memory_order_relaxed);
    st.Blocked = f.handler->Blocked.load(std::memory_order_relaxed);
  }
  st.Lists = f.engine->ListSizes();
  st.UsedMinutesToday = f.engine->UsedMinutesToday();
  st.InstalledApps = f.apps.list();
  st.Problems = f.problems.list();

  auto [received, err] = f.api->Config(Call{f.timings.configDeadline, stop}, st);
  if (err.is(errUnpaired)) {
    f.noLongerPaired();
    return err;
  }
  if (err) return err;

  f.setCheckedIn(systemNow());
  f.problems.set("config", "");
  ServerConfig merged = merge(received);
  ServerConfig previous = f.engine->Config();
  // Marked before the engine takes it: if anything from here to the save
  // fails (throws), the next fetch finds the engine already equal to what it
  // receives and would never save it.
  if (merged != previous) f.configUnsaved.store(true);
  f.engine->SetConfig(merged);
  f.setUpstream(merged.Upstream.URL, merged.Upstream.Bootstrap);
  if (merged.Lists != previous.Lists) refreshLists(f, stop, true);
  checkTime(f);
  if (f.configUnsaved.load()) {
    // A failed save stays marked and is tried again after the next fetch.
    if (!saveJSON(configPath(), toJSON(merged))) f.configUnsaved.store(false);
    if (f.actsOnComputer) {
      if (Error e = enforceSystem(merged)) logf("enforce: {}", e.text());
    }
  }
  return {};
}

std::chrono::milliseconds configWait(int64_t refreshSeconds, const ServiceTimings& t) {
  return std::clamp<int64_t>(refreshSeconds, 1, kLongestConfigWaitSeconds) * t.configSecond;
}

namespace {

// One pass: fetch and apply when paired, then the lists. Returns the wait
// before the next pass.
std::chrono::milliseconds configPass(Filter& f, StopToken stop) {
  // The wait is taken before the fetch: a changed RefreshSeconds counts
  // from the next pass.
  std::chrono::milliseconds wait = configWait(f.engine->Config().RefreshSeconds, f.timings);
  if (f.paired.load() && f.api) {
    bool returned = false;
    guarded([&] {
      Error e = refreshConfig(f, stop);
      returned = true;
      if (!e || stop.stop_requested()) return;
      logf("config: {}", e.text());
      f.problems.set("config", "Can't reach Velmō: " + e.text());
      wait = std::min(wait, f.timings.configFailedWait);
    });
    // A fetch that threw failed as well.
    if (!returned) wait = std::min(wait, f.timings.configFailedWait);
  }
  guarded([&] { refreshLists(f, stop, false); });
  return wait;
}

}  // namespace

void configLoop(Filter& f, StopToken stop) {
  while (!stop.stop_requested()) {
    // Whatever a pass throws, the loop goes on, after at most the wait of a
    // failed fetch.
    std::chrono::milliseconds wait = f.timings.configFailedWait;
    guarded([&] { wait = configPass(f, stop); });
    if (!sleepFor(stop, wait)) return;
  }
}

}  // namespace velmo
