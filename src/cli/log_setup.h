#pragma once

namespace velmo {

// Largest "guard.log" kept at a service start; a larger one is started afresh.
inline constexpr long long kLogLimitBytes = 5LL * 1024 * 1024;

// Sends the process's log output to "guard.log" in the data directory (created
// with mode 0755 first). A log file larger than kLogLimitBytes is deleted first.
// When the file cannot be opened, logging stays on standard error.
void setUpLog();

}  // namespace velmo
