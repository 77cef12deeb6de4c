// Removing the filter from the Mac once the cloud service has accepted the
// parent's passcode.
#pragma once

#include <string>

#include "base/error.h"
#include "cli/result.h"

namespace velmo {

// Fields: {"removed": true} on success; {"reason": ...} with the error when the
// service refuses the passcode. Nothing is removed on an error.
std::pair<ResultTable, Error> uninstall(const std::string& passcode);

}  // namespace velmo
