#include "apps/processes.h"

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/proc_info.h>
#else
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string_view>

#include "base/settings.h"
#endif

namespace velmo {

#if defined(__APPLE__)

std::optional<std::vector<RunningProcess>> listProcesses() {
  // The count can grow between the two calls: leave room, and ask again when
  // the list came back full.
  std::vector<pid_t> pids;
  for (int room = 0;;) {
    int n = ::proc_listallpids(nullptr, 0);
    if (n <= 0) return std::nullopt;
    room = n + n / 4 + 32;
    pids.assign(size_t(room), 0);
    n = ::proc_listallpids(pids.data(), int(pids.size() * sizeof(pid_t)));
    if (n <= 0) return std::nullopt;
    if (n < room) {
      pids.resize(size_t(n));
      break;
    }
  }
  std::vector<RunningProcess> out;
  out.reserve(pids.size());
  char buf[PROC_PIDPATHINFO_MAXSIZE];
  for (pid_t pid : pids) {
    if (pid <= 1) continue;
    int len = ::proc_pidpath(pid, buf, sizeof buf);
    if (len <= 0) continue;  // ended, or not ours to look at
    out.push_back({pid, std::string(buf, size_t(len))});
  }
  return out;
}

#else

namespace {

std::optional<pid_t> pidOf(std::string_view name) {
  pid_t v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::vector<RunningProcess>> listProcesses() {
  // The root as the kernel names it (links resolved), without a final "/";
  // empty for the real root.
  std::string root = systemPath("");
  if (!root.empty()) {
    char resolved[PATH_MAX];
    if (!::realpath(root.c_str(), resolved)) return std::nullopt;
    root = resolved;
    if (root == "/") root.clear();
  }
  DIR* d = ::opendir("/proc");
  if (!d) return std::nullopt;
  std::vector<RunningProcess> out;
  char buf[PATH_MAX + 16];
  while (const dirent* e = ::readdir(d)) {
    std::optional<pid_t> pid = pidOf(e->d_name);
    if (!pid || *pid <= 1) continue;
    std::string link = std::string("/proc/") + e->d_name + "/exe";
    ssize_t len = ::readlink(link.c_str(), buf, sizeof buf);
    if (len <= 0 || size_t(len) >= sizeof buf) continue;  // ended, a kernel thread, or not ours
    std::string_view exe(buf, size_t(len));
    if (exe.ends_with(" (deleted)")) exe.remove_suffix(std::strlen(" (deleted)"));
    if (!root.empty()) {
      if (exe.size() <= root.size() || !exe.starts_with(root) || exe[root.size()] != '/') continue;
      exe.remove_prefix(root.size());
    }
    out.push_back({*pid, std::string(exe)});
  }
  ::closedir(d);
  return out;
}

#endif

}  // namespace velmo
