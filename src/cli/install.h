// Installing the filter: pairing, storing the pairing, copying the executable
// into the product directory, registering the launchd daemon and waiting until
// the new service answers DNS.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "cli/launchd.h"
#include "cli/result.h"

namespace velmo {

// The waits of an install; tests shrink them.
struct InstallTimings {
  std::chrono::milliseconds pairDeadline{60000};       // the pairing request, from the install's start
  DaemonWaits daemon{};                                // stopping, registering and starting again
  std::chrono::milliseconds healthyWait{25000};        // for a healthy service
  std::chrono::milliseconds healthLookPause{500};      // between looks at the health file
};

// The pairing code's shape: five ASCII letters or digits, an optional hyphen,
// five more.
bool validPairingCode(const std::string& code);

// Installs with a code already trimmed, checked and upper-cased. The fields
// are {"account": ...} on success.
std::pair<ResultTable, Error> install(const std::string& code, const InstallTimings& timings = {});

// The name the computer is paired under: scutil's ComputerName, else the host
// name, else "Mac".
std::string computerName();

// Copies `src` to `dst` through `dst` + ".new" (owner root, `mode`), renamed
// over `dst`.
Error copyFile(const std::string& src, const std::string& dst, mode_t mode);

// Waits until a health file written after `start` names a listen address that
// answers the health probe; fails at once on a start error in it, and with
// launchd's view of the daemon when `limit` passes.
Error waitHealthy(Time start, std::chrono::milliseconds limit,
                  std::chrono::milliseconds pause = std::chrono::milliseconds(500));

// The data directory's "status.json".
std::string publicStatusPath();
// Writes the public status (two-space JSON, sorted keys, root-owned, 0644);
// failures are ignored.
void writePublicStatus(const ResultTable& fields);

// The running executable's absolute path.
Result<std::string> executablePath();

}  // namespace velmo
