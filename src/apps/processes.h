// The running processes as the kernel knows them: each process's ID and the
// path of the file it runs. A process chooses its own name (argv[0], what
// `ps -o comm` prints), but not the file the kernel loaded for it, so app
// control judges processes by that file alone.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velmo {

struct RunningProcess {
  pid_t pid = 0;
  std::string path;  // the executable, as a path on the Mac
  bool operator==(const RunningProcess&) const = default;
};

// Every process but the kernel and launchd (ID 1 or less) whose executable
// the kernel names, in no particular order; processes that ended meanwhile or
// may not be looked at are left out. Nothing when the list itself cannot be
// had.
//
// On macOS through libproc (proc_listallpids, proc_pidpath). Elsewhere (the
// simulated Mac) from /proc/PID/exe: only processes whose executable lies
// under the system root (VELMO_GUARD_SYSTEM_ROOT) are listed, with the root
// taken off their path, so nothing outside a test's own Mac is ever seen.
std::optional<std::vector<RunningProcess>> listProcesses();

}  // namespace velmo
