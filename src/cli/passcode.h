// The parent's passcode handed over in a file by the installer.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace velmo {

// A passcode file larger than this is not a passcode.
inline constexpr size_t kMaxPasscodeFile = 64 * 1024;

// Reads the whole file, then deletes it whether or not the read succeeded (a
// directory is never deleted). The passcode is the content trimmed of white
// space at both ends. Any failure gives "couldn't read the passcode".
Result<std::string> takePasscodeFile(const std::string& path);

}  // namespace velmo
