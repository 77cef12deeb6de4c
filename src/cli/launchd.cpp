#include "cli/launchd.h"

#include "base/run.h"
#include "base/settings.h"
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

std::string launchdPlist() {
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
      "</dict>\n"
      "</plist>\n";
  return out;
}

void stopDaemon() {
  (void)run(kLaunchctl, {"bootout", kLaunchdTarget});
  (void)run(kLaunchctl, {"unload", launchdPlistPath()});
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
