#include "mac_apps.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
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

pid_t MacApps::startAs(const std::string& macPath, uid_t uid) {
  std::string path = mac_.path(macPath);
  // The pipe closes at the exec: once it has, the program runs (and its file
  // may be moved or removed).
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot fork");
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    char* argv[] = {path.data(), nullptr};
    ::execve(path.c_str(), argv, environ);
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
