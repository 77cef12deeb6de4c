#include "service/apps.h"

#include "apps/closing.h"
#include "service/filter.h"

namespace velmo {

void closePrograms(Filter& f) {
  closeBlockedPrograms(f.engine->ProgramsToClose());
  Engine::AppAllowlistResult allow = f.engine->AppAllowlist();
  if (allow.approvedOnly) closeUnallowedApps(allow.allowed, f.apps);
}

void scanApps(Filter& f) { f.apps.setScanned(scanInstalledApps()); }

}  // namespace velmo
