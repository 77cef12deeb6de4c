// App bundles on the simulated Mac, and their programs as real processes:
// tests build bundles under the FakeMac root (an Info.plist and a copy of the
// idle program at ".../Tool.app/Contents/MacOS/Tool"), start them, and see
// which ones were ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "fakemac.h"

namespace velmo::testing {

// An XML Info.plist holding `entries` in order: key → one value element as
// written in the file ("<string>Tool</string>", "<true/>", "<integer>1</integer>").
std::string infoPlist(const std::vector<std::pair<std::string, std::string>>& entries);
// A <string> element, the text escaped for XML.
std::string plistString(const std::string& text);

// The idle program (VELMO_IDLE_APP, or the one built with the tests).
std::string idleProgram();

class MacApps {
 public:
  explicit MacApps(const FakeMac& mac) : mac_(mac) {}
  ~MacApps();  // kills and reaps every process it started that still runs
  MacApps(const MacApps&) = delete;
  MacApps& operator=(const MacApps&) = delete;

  // Writes a file at a Mac path, making its folders.
  void writeFile(const std::string& macPath, const std::string& text) const;
  // Writes `<bundle>/Contents/Info.plist` (a Mac path) with `text`.
  void writeInfoPlist(const std::string& bundle, const std::string& text) const;
  // A regular app: an Info.plist naming `exe` (and `name` when not empty) plus
  // `extra` entries, and the idle program at <bundle>/Contents/MacOS/<exe>.
  void app(const std::string& bundle, const std::string& exe, const std::string& name = "",
           const std::vector<std::pair<std::string, std::string>>& extra = {}) const;
  // A copy of the idle program at a Mac path.
  void program(const std::string& macPath) const;

  // Signs the program at a Mac path as the simulated codesign reads it (see
  // tests/fakemac/codesign): `team` empty for Apple's own programs. A
  // signature already there is replaced, as `codesign -f -s` does.
  enum class Signer { Apple, Developer, AdHoc, SelfMade };
  void sign(const std::string& macPath, Signer signer, const std::string& identifier,
            const std::string& team = "") const;

  // Copies a file to a Mac path of any length, making its folders (open to
  // all) on the way: paths past PATH_MAX are made one folder at a time.
  void copyDeep(const std::string& fromMacPath, const std::string& toMacPath) const;
  // Removes a folder and everything in it, however deep.
  void removeTree(const std::string& macPath) const;

  // Starts the program at a Mac path, as LaunchServices does (argv[0] the
  // full Mac path of the executable); its PID.
  pid_t start(const std::string& macPath);
  // Starts it with an argv[0] of the starter's choosing (`exec -a Notes ...`,
  // "./firefox").
  pid_t start(const std::string& macPath, const std::string& argv0);
  // Starts it as another user (a person's account: 501). A path past
  // PATH_MAX is reached one folder at a time and run by its last element.
  pid_t startAs(const std::string& macPath, uid_t uid);
  // True when the process was ended by SIGKILL within `timeout` (it is reaped then).
  bool killedWithin(pid_t pid, std::chrono::milliseconds timeout);
  // True while the process runs.
  bool running(pid_t pid);

 private:
  const FakeMac& mac_;
  std::vector<pid_t> started_;
};

}  // namespace velmo::testing
