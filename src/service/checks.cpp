#include "service/checks.h"

#include "api/api.h"
#include "base/log.h"
#include "service/every.h"
#include "service/filter.h"
#include "system/dns_settings.h"

namespace velmo {

void checkPending(Filter& f, StopToken stop) {
  if (!f.paired.load() || !f.api) return;
  std::vector<std::string> sites = f.engine->TakePending(kMaxSitesPerCheck);
  if (sites.empty()) return;
  auto [verdicts, err] = f.api->Check(Call{f.timings.checkDeadline, stop}, sites);
  if (err.is(errUnpaired)) {
    f.noLongerPaired();
    return;
  }
  if (err) {
    logf("check: {}", err.text());
    return;
  }
  f.engine->RecordVerdicts(verdicts);
}

void pendingCheckLoop(Filter& f, StopToken stop) {
  while (!stop.stop_requested() && f.paired.load()) {
    // The limit only bounds a wait that nothing ends: a noted site or the
    // stop wakes it at once.
    if (!f.engine->WaitPending(stop, std::chrono::hours(1))) continue;
    guarded([&] { checkPending(f, stop); });
    // Sites noted meanwhile wait for the next batch.
    sleepFor(stop, f.timings.pendingCheck);
  }
}

void checkTime(Filter& f) {
  std::lock_guard g(f.timeMu);
  std::string reason = f.engine->UpdateTimeBlock();
  if (reason == f.lastTimeBlock) return;
  f.lastTimeBlock = reason;
  if (!reason.empty()) {
    logf("offline: {}", reason);
  } else {
    logf("back online");
  }
  if (f.actsOnComputer) flushDNS();
}

}  // namespace velmo
