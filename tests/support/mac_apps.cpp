#include "mac_apps.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <thread>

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
