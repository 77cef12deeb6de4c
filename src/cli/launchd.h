// The launchd side of the installed filter: where its property list and
// executable live, the property list itself, and stopping and describing the
// daemon through launchctl.
#pragma once

#include <string>

namespace velmo {

inline constexpr const char* kLaunchdLabel = "org.velmo.guard";
inline constexpr const char* kLaunchdTarget = "system/org.velmo.guard";
inline constexpr const char* kLaunchctl = "/bin/launchctl";

// "/Library/LaunchDaemons/org.velmo.guard.plist" (under the system root).
std::string launchdPlistPath();
// The product directory joined with "velmo-guard".
std::string installedExecutable();

// The property list that makes launchd run the installed executable with
// "service" at load, keep it alive (at most one start every 2 seconds) and
// schedule it as an interactive process.
std::string launchdPlist();

// "bootout system/org.velmo.guard", then "unload <plist>"; both results ignored.
void stopDaemon();

// launchd's "state = ", "last exit code = " and "last terminating signal = "
// lines for the daemon, trimmed and joined with ", "; empty when launchd does
// not know it.
std::string daemonState();

}  // namespace velmo
