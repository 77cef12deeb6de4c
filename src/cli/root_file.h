// Replacing a root-owned file in one step.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo {

// Writes `data` to path + ".new" (created with `mode` or truncated), makes it
// root's with exactly `mode`, and renames it over `path`.
Error writeRootFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace velmo
