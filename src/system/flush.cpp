#include "system/flush.h"

#include "base/run.h"

namespace velmo {

void flushDNS() {
  (void)run("/usr/bin/dscacheutil", {"-flushcache"});
  (void)run("/usr/bin/killall", {"-HUP", "mDNSResponder"});
}

}  // namespace velmo
