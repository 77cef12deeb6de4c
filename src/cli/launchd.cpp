#include "cli/launchd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/run.h"
#include "base/settings.h"
#include "base/utf8.h"
#include "dns/listen.h"
#include "system/plist.h"

namespace velmo {

namespace {

std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::string launchdPlistPath() { return systemPath("/Library/LaunchDaemons/org.velmo.guard.plist"); }

std::string installedExecutable() { return productDir() + "/velmo-guard"; }

std::vector<std::pair<std::string, std::string>> daemonEnvironment() {
  // VELMO_GUARD_SYSTEM_ROOT is not among them: on the simulated Mac its
  // launchd sets it, as the Mac's own "/" needs no setting.
  static const char* const kNames[] = {
      "VELMO_GUARD_DIR",          "VELMO_GUARD_API_URL",           "VELMO_GUARD_API_KEY",
      "VELMO_GUARD_CA_FILE",      "VELMO_GUARD_FALLBACK_URL",      "VELMO_GUARD_FALLBACK_BOOTSTRAP",
      "VELMO_GUARD_UDP_PORTABLE", "VELMO_GUARD_TEST_ENFORCE_MS", "VELMO_GUARD_TEST_FORWARDING_PROBLEM_MS",
      "VELMO_GUARD_TEST_CLOCK_SHIFT_FILE",
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* name : kNames) {
    const char* v = std::getenv(name);
    if (v && *v) out.emplace_back(name, v);
  }
  return out;
}

std::string launchdPlist(const std::vector<std::pair<std::string, std::string>>& env) {
  std::string out(kPlistPrologue);
  out +=
      "\t<key>Label</key>\n"
      "\t<string>org.velmo.guard</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>";
  out += xmlEscape(installedExecutable());
  out +=
      "</string>\n"
      "\t\t<string>service</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>KeepAlive</key>\n"
      "\t<true/>\n"
      "\t<key>ThrottleInterval</key>\n"
      "\t<integer>2</integer>\n"
      "\t<key>ProcessType</key>\n"
      "\t<string>Interactive</string>\n"
      "\t<key>ExitTimeOut</key>\n"
      "\t<integer>" +
      std::to_string(kExitTimeout.count()) + "</integer>\n";
  if (!env.empty()) {
    out += "\t<key>EnvironmentVariables</key>\n\t<dict>\n";
    for (const auto& [name, value] : env) {
      out += "\t\t<key>" + xmlEscape(name) + "</key>\n";
      out += "\t\t<string>" + xmlEscape(value) + "</string>\n";
    }
    out += "\t</dict>\n";
  }
  out +=
      "</dict>\n"
      "</plist>\n";
  return out;
}

namespace {

// Length of the UTF-8 sequence at s[i] when it is a character XML allows,
// else 0.
size_t plistCharLen(const std::string& s, size_t i) {
  char32_t cp = 0;
  const size_t n = utf8Decode(s, i, cp);
  if (n == 0) return 0;
  if (cp < 0x20) return cp == '\t' || cp == '\n' || cp == '\r' ? 1 : 0;
  return cp == 0xFFFE || cp == 0xFFFF ? 0 : n;
}

bool plistText(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = plistCharLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

Error plistTextsError(const std::vector<std::pair<std::string, std::string>>& env) {
  const std::string exe = installedExecutable();
  if (!plistText(exe)) return Error::New("the program's path holds a character a property list can't hold");
  for (const auto& [name, value] : env) {
    if (!plistText(name) || !plistText(value)) {
      return Error::New("the setting " + (plistText(name) ? name : std::string("name")) +
                        " holds a character a property list can't hold");
    }
  }
  return {};
}

void stopDaemon() {
  (void)run(kLaunchctl, {"bootout", kLaunchdTarget});
  (void)run(kLaunchctl, {"unload", launchdPlistPath()});
}

namespace {

constexpr const char* kServiceProbe = "127.0.0.1:53";

}  // namespace

bool daemonKnown() {
  RunResult r = run(kLaunchctl, {"print", kLaunchdTarget});
  return !(r.err && r.output.find("Could not find service") != std::string::npos);
}

Error confirmDaemonStopped(const DaemonWaits& waits) {
  const auto deadline = std::chrono::steady_clock::now() + waits.stop;
  for (;;) {
    const bool known = daemonKnown();
    const bool answering = !known && dns::answeringOn(kServiceProbe);
    if (!known && !answering) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string why = known ? daemonState() : std::string();
      if (why.empty()) why = known ? "launchd doesn't say it has ended" : "it still answers on 127.0.0.1:53";
      return Error::New("Velmō Guard is still running (" + why + ")");
    }
    std::this_thread::sleep_for(waits.look);
  }
}

Registration bootstrapDaemon(const DaemonWaits& waits) {
  Registration reg;
  for (int i = 0; i < waits.registerAttempts; ++i) {
    RunResult r = run(kLaunchctl, {"bootstrap", "system", launchdPlistPath()});
    reg = {r.err, r.output};
    if (!r.err) break;
    std::this_thread::sleep_for(waits.registerPause);
  }
  return reg;
}

std::string standDownPath() { return productDir() + "/stand-down"; }

Error requestStandDown() { return writeRootFile(standDownPath(), "", 0600); }

void withdrawStandDown() { ::unlink(standDownPath().c_str()); }

bool standDownRequested() {
  struct stat st{};
  return ::lstat(standDownPath().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
}

std::string daemonState() {
  std::string text = run(kLaunchctl, {"print", kLaunchdTarget}).output;
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = trimmed(text.substr(start, end - start));
    if (startsWith(line, "state = ") || startsWith(line, "last exit code = ") ||
        startsWith(line, "last terminating signal = ")) {
      if (!out.empty()) out += ", ";
      out += line;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace velmo
