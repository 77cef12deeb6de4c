// Removing the filter from the Mac once the cloud service has accepted the
// parent's passcode.
#pragma once

#include <string>

#include "base/error.h"
#include "cli/launchd.h"
#include "cli/result.h"

namespace velmo {

// Fields: {"removed": true} on success; {"reason": ...} with the error when the
// service refuses the passcode. Nothing is removed when the service refuses or
// cannot be asked, when the daemon cannot be stopped, or when the DNS settings
// cannot be cleared (then the daemon is started again): the Mac ends either
// protected or with its DNS given back.
std::pair<ResultTable, Error> uninstall(const std::string& passcode, const DaemonWaits& waits = {});

}  // namespace velmo
