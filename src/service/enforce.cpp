#include "service/enforce.h"

#include "base/log.h"
#include "service/filter.h"
#include "system/dns_settings.h"

namespace velmo {

bool enforceAndReport(Filter& f) {
  if (!f.actsOnComputer) return false;
  Error err = enforceSystem(f.engine->Config());
  if (err) {
    logf("enforce: {}", err.text());
    f.problems.set("enforce", "Couldn't set up this computer: " + err.text());
    return false;
  }
  f.problems.set("enforce", "");
  return true;
}

}  // namespace velmo
