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
  std::string path;  // the executable, as a path on the Mac; empty when the kernel will not name it
  // Only for a process without a path: the executable's name as the kernel
  // recorded it at exec (not argv[0]), and the process's user.
  std::string name = {};
  uid_t uid = 0;
  bool operator==(const RunningProcess&) const = default;
};

// The longest executable path the Mac's kernel gives (MAXPATHLEN, its final
// NUL included): a longer one, like the path of an executable deleted after
// it started, is not given at all.
inline constexpr size_t kMaxKernelPath = 1024;

// Every process but the kernel and launchd (ID 1 or less), in no particular
// order; processes that ended meanwhile are left out. A process whose
// executable the kernel will not name is listed without a path, with the
// name the kernel recorded at exec and its user. Nothing when the list itself
// cannot be had.
//
// On macOS through libproc (proc_listallpids, proc_pidpath, and
// proc_pidinfo's BSD record for the name). Elsewhere (the simulated Mac) from
// /proc/PID/exe and /proc/PID/comm: only processes whose executable lies (or
// lay) under the system root (VELMO_GUARD_SYSTEM_ROOT) are listed, with the
// root taken off their path, so nothing outside a test's own Mac is ever
// seen, and with no root set nothing at all (onMac); as on the Mac, a deleted executable and a path of kMaxKernelPath
// bytes or more have no path.
std::optional<std::vector<RunningProcess>> listProcesses();

// The user a process runs as (proc_pidinfo's BSD record on the Mac; the
// owner of /proc/PID here); nothing once it has ended.
std::optional<uid_t> processUser(pid_t pid);

}  // namespace velmo
