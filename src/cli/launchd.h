// The launchd side of the installed filter: where its property list and
// executable live, the property list itself, and stopping and describing the
// daemon through launchctl.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace velmo {

inline constexpr const char* kLaunchdLabel = "org.velmo.guard";
inline constexpr const char* kLaunchdTarget = "system/org.velmo.guard";
inline constexpr const char* kLaunchctl = "/bin/launchctl";

// "/Library/LaunchDaemons/org.velmo.guard.plist" (under the system root).
std::string launchdPlistPath();
// The product directory joined with "velmo-guard".
std::string installedExecutable();

// The deployment settings the installer was given (VELMO_GUARD_DIR, the
// cloud service, the extra CA, the fallback server, and the test-only knobs),
// as NAME=value pairs of those set and not empty. They go into the property
// list, so that the daemon, which gets only its property list's environment,
// reads the same settings as the installer.
std::vector<std::pair<std::string, std::string>> daemonEnvironment();

// How long launchd lets the daemon take to end after asking it to
// (ExitTimeOut) before it kills it: long enough to give the DNS of every
// service back through slow tools while it still answers.
inline constexpr std::chrono::seconds kExitTimeout{40};

// The property list that makes launchd run the installed executable with
// "service" at load, keep it alive (at most one start every 2 seconds),
// schedule it as an interactive process and give it kExitTimeout to end; with `env`, an EnvironmentVariables
// dictionary of those pairs (none on a Mac installed with the built-in
// settings, whose property list is then exactly the plain one).
std::string launchdPlist(const std::vector<std::pair<std::string, std::string>>& env = {});

// Why the property list cannot hold these settings or the installed
// executable's path: a text that is not UTF-8, or holds a character XML does
// not allow (control characters other than tab, line feed and carriage
// return; U+FFFE, U+FFFF). launchd refuses such a file, so install checks
// before it stops anything. No error when every text can be written.
Error plistTextsError(const std::vector<std::pair<std::string, std::string>>& env);

// "bootout system/org.velmo.guard", then "unload <plist>"; both results ignored.
void stopDaemon();

// The waits around stopping and starting the daemon; tests shrink them.
struct DaemonWaits {
  // For the job to end and 127.0.0.1:53 to fall silent: longer than launchd
  // gives the daemon to stand down.
  std::chrono::milliseconds stop{kExitTimeout + std::chrono::seconds(5)};
  std::chrono::milliseconds restart{15000};  // for a daemon started again to answer
  std::chrono::milliseconds look{200};       // between looks
  int registerAttempts = 5;                  // launchctl bootstrap
  std::chrono::milliseconds registerPause{1000};  // after each failed attempt
  // For another install or uninstall to finish: longer than one takes.
  std::chrono::milliseconds lockWait{180000};
};

// launchd knows the job unless "launchctl print" says it cannot find it; a
// print that fails some other way proves nothing and counts as known.
bool daemonKnown();

// Waits until launchd no longer knows the job ("launchctl print" says it
// cannot find it) and 127.0.0.1:53 no longer answers the health probe. bootout
// may return before the job has ended, and a job that is still known or a
// filter that still answers would put the Mac's DNS back on itself. Error
// "Velmō Guard is still running (<launchd's state lines or 'it still answers
// on 127.0.0.1:53'>)" when that does not happen within `waits.stop`.
Error confirmDaemonStopped(const DaemonWaits& waits);

// Registers the daemon from the property list on disk: "bootstrap system"
// up to `waits.registerAttempts` times, pausing after each failure. The
// result of the last attempt.
struct Registration {
  Error err;           // the last attempt's error; empty on success
  std::string output;  // the last attempt's output
};
Registration bootstrapDaemon(const DaemonWaits& waits);

// ---- standing down ----
// Before the installer or uninstaller stops the daemon it leaves a marker in
// the product directory; a daemon that is stopped while a marker is there
// gives the Mac's DNS back (restoreSystem) before it stops answering. So a
// command line that is killed right after the stop, before it could restore
// or start anything, still leaves a Mac with working DNS. The daemon removes
// any marker when it starts, so only one left since then counts: no clock is
// compared, and a clock stepped back or forth changes nothing.
std::string standDownPath();
Error requestStandDown();
void withdrawStandDown();
// A marker is there: a regular file of root's, not followed through a link.
bool standDownRequested();

// launchd's "state = ", "last exit code = " and "last terminating signal = "
// lines for the daemon, trimmed and joined with ", "; empty when launchd does
// not know it.
std::string daemonState();

}  // namespace velmo
