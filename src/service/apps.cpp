#include "service/apps.h"

#include <map>

#include "apps/closing.h"
#include "service/filter.h"

namespace velmo {

void closePrograms(Filter& f) {
  std::vector<std::string> closed = closeBlockedPrograms(f.engine->ProgramsToClose());
  Engine::AppAllowlistResult allow = f.engine->AppAllowlist();
  if (allow.approvedOnly) {
    auto more = closeUnallowedApps(allow.allowed, f.apps);
    closed.insert(closed.end(), more.begin(), more.end());
  }
  if (closed.empty()) return;
  // One event per app and day in the timeline, counting its closings.
  std::map<std::string, int64_t> times;
  for (const auto& name : closed) ++times[name];
  const Time now = systemNow();
  f.events.update(
      [&](Timeline& t) {
        for (const auto& [name, n] : times) t.record({.kind = event_kind::appClosed, .detail = name, .times = n}, now);
      },
      now);
}

void scanApps(Filter& f) { f.apps.setScanned(scanInstalledApps()); }

}  // namespace velmo
