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
  f.engine->SetConfig(merged);
  f.setUpstream(merged.Upstream.URL, merged.Upstream.Bootstrap);
  if (merged.Lists != previous.Lists) refreshLists(f, stop, true);
  checkTime(f);
  if (merged != previous) {
    (void)saveJSON(configPath(), toJSON(merged));
    if (Error e = enforceSystem(merged)) logf("enforce: {}", e.text());
  }
  return {};
}

void configLoop(Filter& f, StopToken stop) {
  while (!stop.stop_requested()) {
    // The wait is taken before the fetch: a changed RefreshSeconds counts
    // from the next pass.
    std::chrono::milliseconds wait = f.engine->Config().RefreshSeconds * f.timings.configSecond;
    if (f.paired.load() && f.api) {
      guarded([&] {
        Error e = refreshConfig(f, stop);
        if (!e || stop.stop_requested()) return;
        logf("config: {}", e.text());
        f.problems.set("config", "Can't reach Velmō: " + e.text());
        wait = std::min(wait, f.timings.configFailedWait);
      });
    }
    guarded([&] { refreshLists(f, stop, false); });
    if (!sleepFor(stop, wait)) return;
  }
}

}  // namespace velmo
