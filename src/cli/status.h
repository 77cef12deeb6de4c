// What the installer shows: installed, paired, running, protecting.
#pragma once

#include "cli/result.h"

namespace velmo {

// Never fails; readable by any user (it reads "status.json" and "health.json",
// both mode 0644, and asks launchd and the filter itself).
ResultTable status();

}  // namespace velmo
