#include "service/checks.h"

#include "api/api.h"
#include "base/log.h"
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
