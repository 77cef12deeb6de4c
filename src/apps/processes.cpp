#include "apps/processes.h"

#if defined(__APPLE__)
#include <libproc.h>
#include <string.h>
#include <sys/proc_info.h>
#else
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
    if (len > 0) {
      out.push_back({pid, std::string(buf, size_t(len))});
      continue;
    }
    // No path (deleted, or past the kernel's limit): the name recorded at
    // exec, the longer form when there is one.
    proc_bsdinfo bsd{};
    if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &bsd, sizeof bsd) != int(sizeof bsd)) continue;  // ended
    std::string name(bsd.pbi_name, ::strnlen(bsd.pbi_name, sizeof bsd.pbi_name));
    if (name.empty()) name.assign(bsd.pbi_comm, ::strnlen(bsd.pbi_comm, sizeof bsd.pbi_comm));
    out.push_back({pid, {}, std::move(name), bsd.pbi_ruid});
  }
  return out;
}

std::optional<uid_t> processUser(pid_t pid) {
  proc_bsdinfo bsd{};
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &bsd, sizeof bsd) != int(sizeof bsd)) return std::nullopt;
  return bsd.pbi_ruid;
}

#else

namespace {

std::optional<pid_t> pidOf(std::string_view name) {
  pid_t v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return v;
}

// The name the kernel recorded at exec, without the final newline.
std::string execName(const std::string& dir) {
  char buf[64];
  std::string out;
  int fd = ::open((dir + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n > 0) out.assign(buf, size_t(n));
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The executable's path from the process's mappings, for an executable whose
// path /proc/PID/exe will not give (PATH_MAX or longer): the line of the
// executable's device and inode names it whole.
std::optional<std::string> mappedExecutable(const std::string& dir) {
  struct stat exe{};
  if (::stat((dir + "/exe").c_str(), &exe) != 0) return std::nullopt;
  int fd = ::open((dir + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(fd);
  // "start-end perms offset major:minor inode path"
  const std::string inode = " " + std::to_string(exe.st_ino) + " ";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    size_t i = line.find(inode);
    if (i == std::string_view::npos) continue;
    size_t path = line.find('/', i);
    if (path == std::string_view::npos) continue;
    // The device, "major:minor" in hex, just before the inode.
    std::string_view head = line.substr(0, i);
    std::string_view dev = head.substr(head.rfind(' ') + 1);
    size_t colon = dev.find(':');
    if (colon == std::string_view::npos) continue;
    unsigned major = 0, minor = 0;
    std::from_chars(dev.data(), dev.data() + colon, major, 16);
    std::from_chars(dev.data() + colon + 1, dev.data() + dev.size(), minor, 16);
    if (major != ::major(exe.st_dev) || minor != ::minor(exe.st_dev)) continue;
    return std::string(line.substr(path));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<RunningProcess>> listProcesses() {
  // Off a Mac only a simulated Mac's processes are ever listed: without its
  // root, nothing is (this computer's programs are not the filter's to judge).
  if (!onMac()) return std::nullopt;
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
    std::string dir = std::string("/proc/") + e->d_name;
    ssize_t len = ::readlink((dir + "/exe").c_str(), buf, sizeof buf);
    std::string mapped;
    if (len < 0 && errno == ENAMETOOLONG) {
      // Past what Linux names through the link: still a process, named by
      // its mappings here (and by no path at all below, as on the Mac).
      std::optional<std::string> m = mappedExecutable(dir);
      if (!m) continue;
      mapped = std::move(*m);
    } else if (len <= 0 || size_t(len) >= sizeof buf) {
      continue;  // ended, a kernel thread, or not ours
    }
    std::string_view exe = mapped.empty() ? std::string_view(buf, size_t(len)) : std::string_view(mapped);
    bool deleted = exe.ends_with(" (deleted)");
    if (deleted) exe.remove_suffix(std::strlen(" (deleted)"));
    if (!root.empty()) {
      if (exe.size() <= root.size() || !exe.starts_with(root) || exe[root.size()] != '/') continue;
      exe.remove_prefix(root.size());
    }
    if (!deleted && exe.size() < kMaxKernelPath) {
      out.push_back({*pid, std::string(exe)});
      continue;
    }
    // As the Mac's kernel: no path, the name recorded at exec and the user.
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) continue;  // ended
    out.push_back({*pid, {}, execName(dir), st.st_uid});
  }
  ::closedir(d);
  return out;
}

std::optional<uid_t> processUser(pid_t pid) {
  struct stat st{};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

#endif

}  // namespace velmo
