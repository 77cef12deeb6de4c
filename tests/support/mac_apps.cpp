#include "mac_apps.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/json.h"

extern char** environ;

namespace velmo::testing {

namespace fs = std::filesystem;

std::string plistString(const std::string& text) {
  std::string out = "<string>";
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out += c;
    }
  }
  return out + "</string>";
}

std::string infoPlist(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [k, v] : entries) out += "\t<key>" + k + "</key>\n\t" + v + "\n";
  return out + "</dict>\n</plist>\n";
}

std::string idleProgram() {
  if (const char* p = std::getenv("VELMO_IDLE_APP")) return p;
#ifdef VELMO_IDLE_APP_DEFAULT
  return VELMO_IDLE_APP_DEFAULT;
#else
  throw std::runtime_error("no idle program: set VELMO_IDLE_APP");
#endif
}

MacApps::~MacApps() {
  for (pid_t pid : started_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

void MacApps::writeFile(const std::string& macPath, const std::string& text) const {
  fs::create_directories(fs::path(mac_.path(macPath)).parent_path());
  writeAll(mac_.path(macPath), text);
}

void MacApps::writeInfoPlist(const std::string& bundle, const std::string& text) const {
  fs::create_directories(mac_.path(bundle + "/Contents"));
  writeAll(mac_.path(bundle + "/Contents/Info.plist"), text);
}

void MacApps::app(const std::string& bundle, const std::string& exe, const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& extra) const {
  std::vector<std::pair<std::string, std::string>> entries = {{"CFBundleExecutable", plistString(exe)}};
  if (!name.empty()) entries.emplace_back("CFBundleName", plistString(name));
  entries.insert(entries.end(), extra.begin(), extra.end());
  writeInfoPlist(bundle, infoPlist(entries));
  program(bundle + "/Contents/MacOS/" + exe);
}

void MacApps::program(const std::string& macPath) const {
  fs::path dest = mac_.path(macPath);
  fs::create_directories(dest.parent_path());
  fs::copy_file(idleProgram(), dest, fs::copy_options::overwrite_existing);
  fs::permissions(dest, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

void MacApps::sign(const std::string& macPath, Signer signer, const std::string& identifier,
                   const std::string& team) const {
  std::string data = readAll(mac_.path(macPath));
  if (size_t at = data.rfind("\n#%fake-code-signature% "); at != std::string::npos) data.resize(at);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string digest;
  for (unsigned i = 0; i < len; ++i) {
    static const char* hex = "0123456789abcdef";
    digest += hex[md[i] >> 4];
    digest += hex[md[i] & 15];
  }
  Json chain = Json::array();
  switch (signer) {
    case Signer::Apple:
      chain = {"Software Signing", "Apple Code Signing Certification Authority", "Apple Root CA"};
      break;
    case Signer::Developer:
      chain = {"Developer ID Application: Vendor (" + team + ")", "Developer ID Certification Authority",
               "Apple Root CA"};
      break;
    case Signer::SelfMade:
      chain = {"Developer ID Application: Vendor (" + team + ")"};
      break;
    case Signer::AdHoc:
      break;
  }
  Json sig = {{"identifier", identifier}, {"team", signer == Signer::AdHoc ? "" : team},
              {"authorities", chain}, {"adhoc", signer == Signer::AdHoc}, {"digest", digest}};
  writeAll(mac_.path(macPath), data + "\n#%fake-code-signature% " + writeJSON(sig) + "\n");
}

namespace {

// The folders of a path, and its last element.
std::pair<std::vector<std::string>, std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  for (size_t at = 0; at < path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  std::string last = parts.back();
  parts.pop_back();
  return {parts, last};
}

void removeAt(int dirfd, const char* name) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlinkat(dirfd, name, 0);
    return;
  }
  if (DIR* d = ::fdopendir(fd)) {
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    for (const std::string& n : names) removeAt(::dirfd(d), n.c_str());
    ::closedir(d);
  } else {
    ::close(fd);
  }
  ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

}  // namespace

void MacApps::copyDeep(const std::string& fromMacPath, const std::string& toMacPath) const {
  std::string data = readAll(mac_.path(fromMacPath));
  auto [dirs, last] = split(mac_.path(toMacPath));
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& d : dirs) {
    ::mkdirat(fd, d.c_str(), 0755);
    ::fchmodat(fd, d.c_str(), 0755, 0);
    int next = ::openat(fd, d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (next < 0) throw std::runtime_error("cannot make the folders of " + toMacPath.substr(0, 80));
    fd = next;
  }
  int out = ::openat(fd, last.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  ::close(fd);
  if (out < 0 || ::write(out, data.data(), data.size()) != ssize_t(data.size())) {
    throw std::runtime_error("cannot write " + toMacPath.substr(0, 80));
  }
  ::fchmod(out, 0755);
  ::close(out);
}

void MacApps::removeTree(const std::string& macPath) const {
  auto [dirs, last] = split(mac_.path(macPath));
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& d : dirs) {
    int next = ::openat(fd, d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    if (next < 0) return;
    fd = next;
  }
  removeAt(fd, last.c_str());
  ::close(fd);
}

namespace {

// Returns once the kernel names `pid` by the file it executes. The exec has
// replaced the program before it sets that name (Linux closes the exec's
// close-on-exec files and releases a vfork's parent first), so a process
// list taken at once could still show the parent's name.
void waitForName(pid_t pid, const std::string& executed) {
  const std::string want = std::filesystem::path(executed).filename().string().substr(0, 15);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string file = "/proc/" + std::to_string(pid) + "/comm";
  while (std::chrono::steady_clock::now() < until) {
    // The name as the kernel holds it, which may itself hold a newline.
    std::ifstream in(file);
    std::string name((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && name.empty()) return;  // the process is gone
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name == want) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

pid_t MacApps::startAs(const std::string& macPath, uid_t uid) {
  std::string path = mac_.path(macPath);
  auto [dirs, last] = split(path);
  const bool deep = path.size() >= PATH_MAX;
  std::string relative = "./" + last;
  // The pipe closes at the exec: once it has, the program runs (and its file
  // may be moved or removed).
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot fork");
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    if (deep) {
      // Too long for one system call: one folder at a time.
      if (::chdir("/") != 0) ::_exit(126);
      for (const std::string& d : dirs) {
        if (::chdir(d.c_str()) != 0) ::_exit(126);
      }
    }
    std::string& run = deep ? relative : path;
    char* argv[] = {run.data(), nullptr};
    ::execve(run.c_str(), argv, environ);
    char failed = 1;
    (void)!::write(fds[1], &failed, 1);
    ::_exit(127);
  }
  ::close(fds[1]);
  char failed = 0;
  ssize_t n = ::read(fds[0], &failed, 1);
  ::close(fds[0]);
  started_.push_back(pid);
  if (n > 0) throw std::runtime_error("cannot start " + path + " as user " + std::to_string(uid));
  waitForName(pid, path);
  return pid;
}

pid_t MacApps::start(const std::string& macPath) { return start(macPath, macPath); }

pid_t MacApps::start(const std::string& macPath, const std::string& argv0) {
  std::string path = mac_.path(macPath);
  std::string name = argv0;
  char* argv[] = {name.data(), nullptr};
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ); rc != 0) {
    throw std::runtime_error("cannot start " + path + ": " + std::to_string(rc));
  }
  started_.push_back(pid);
  waitForName(pid, path);
  return pid;
}

bool MacApps::killedWithin(pid_t pid, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      started_.erase(std::remove(started_.begin(), started_.end(), pid), started_.end());
      return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool MacApps::running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

}  // namespace velmo::testing
