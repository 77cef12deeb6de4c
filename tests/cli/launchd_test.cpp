// The launchd helpers against the simulated Mac's launchctl, which really runs
// the job and keeps it alive.
#include "cli/launchd.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/run.h"
#include "base/settings.h"
#include "system/plist.h"
#include "support/test_support.h"
#include "support/fakemac.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FakeMac;

bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Waits until `pred` holds, for at most `limit`.
template <class F>
bool eventually(F pred) {
  return velmo::testing::eventually(pred, 10s, 20ms);
}

// A Mac whose installed "executable" is a script that sleeps, with its
// property list in place.
struct LaunchdMac {
  FakeMac mac;
  LaunchdMac() {
    std::filesystem::create_directories(productDir());
    std::filesystem::create_directories(systemPath("/Library/LaunchDaemons"));
    EXPECT_FALSE(writeRootFile(installedExecutable(), "#!/bin/sh\nexec sleep 600\n", 0755));
    EXPECT_FALSE(writeRootFile(launchdPlistPath(), launchdPlist(), 0644));
  }
};

TEST(Launchd, BootstrapRunsTheJobAndKeepsItAliveUntilBootout) {
  LaunchdMac m;
  EXPECT_EQ(daemonState(), "");  // unknown to launchd

  RunResult r = run(kLaunchctl, {"bootstrap", "system", launchdPlistPath()});
  ASSERT_FALSE(r.err) << r.output;
  ASSERT_TRUE(eventually([&] { return m.mac.job() && m.mac.job()->state == "running"; }));
  int first = m.mac.job()->pid;
  EXPECT_TRUE(alive(first));
  EXPECT_EQ(daemonState(), "state = running, last exit code = (never exited)");

  // Loaded twice: refused as the real tool does.
  r = run(kLaunchctl, {"bootstrap", "system", launchdPlistPath()});
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.output, "Bootstrap failed: 5: Input/output error");

  // Killed: started again, no sooner than ThrottleInterval (2 s) after the last start.
  double firstStart = m.mac.job()->started;
  ::kill(first, SIGKILL);
  ASSERT_TRUE(eventually([&] { return m.mac.job()->runs == 2 && m.mac.job()->state == "running"; }));
  EXPECT_GE(m.mac.job()->started - firstStart, 2.0);
  EXPECT_NE(m.mac.job()->pid, first);
  EXPECT_EQ(daemonState(), "state = running, last terminating signal = Killed: 9, last exit code = (never exited)");

  // Stopped: the program ends and launchd forgets the job; stopping again is harmless.
  int second = m.mac.job()->pid;
  stopDaemon();
  EXPECT_FALSE(confirmDaemonStopped({}));
  EXPECT_FALSE(m.mac.job());
  EXPECT_FALSE(alive(second));
  EXPECT_EQ(daemonState(), "");
  stopDaemon();
  auto calls = m.mac.callsOf(kLaunchctl);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], (std::vector<std::string>{"bootout", "system/org.velmo.guard"}));
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"unload", launchdPlistPath()}));
}

TEST(Launchd, ExitedJobShowsItsExitCodeAndKickstartAndLoadWork) {
  LaunchdMac m;
  // A program that ends at once with status 3: KeepAlive starts it every 2 s.
  ASSERT_FALSE(writeRootFile(installedExecutable(), "#!/bin/sh\nexit 3\n", 0755));
  ASSERT_FALSE(run(kLaunchctl, {"load", "-w", launchdPlistPath()}).err);
  ASSERT_TRUE(eventually([&] { return m.mac.job() && m.mac.job()->lastExit == 3; }));
  std::string state = daemonState();
  EXPECT_TRUE(state == "state = spawn scheduled, last exit code = 3" || state == "state = not running, last exit code = 3" ||
              state == "state = running, last exit code = 3")
      << state;

  ASSERT_FALSE(writeRootFile(installedExecutable(), "#!/bin/sh\nexec sleep 600\n", 0755));
  ASSERT_FALSE(run(kLaunchctl, {"enable", kLaunchdTarget}).err);
  ASSERT_FALSE(run(kLaunchctl, {"kickstart", kLaunchdTarget}).err);
  ASSERT_TRUE(eventually([&] { return m.mac.job()->state == "running" && alive(m.mac.job()->pid); }));

  ASSERT_FALSE(run(kLaunchctl, {"unload", launchdPlistPath()}).err);
  ASSERT_TRUE(eventually([&] { return !m.mac.job(); }));
  RunResult r = run(kLaunchctl, {"kickstart", kLaunchdTarget});
  EXPECT_EQ(r.err.text(), "exit status 113");
  EXPECT_EQ(r.output, "Could not find service \"org.velmo.guard\" in domain for system");
}

TEST(Launchd, BootoutReturnsBeforeTheJobHasEnded) {
  LaunchdMac m;
  // A program that takes a second to end after SIGTERM.
  ASSERT_FALSE(writeRootFile(installedExecutable(),
                             "#!/bin/sh\ntrap 'sleep 1; exit 0' TERM\nwhile :; do sleep 0.1; done\n", 0755));
  ASSERT_FALSE(run(kLaunchctl, {"bootstrap", "system", launchdPlistPath()}).err);
  ASSERT_TRUE(eventually([&] { return m.mac.job() && m.mac.job()->state == "running"; }));
  int pid = m.mac.job()->pid;

  ASSERT_FALSE(run(kLaunchctl, {"bootout", kLaunchdTarget}).err);
  // Still known, and a quick new bootstrap fails as on a Mac.
  EXPECT_TRUE(m.mac.job());
  RunResult again = run(kLaunchctl, {"bootstrap", "system", launchdPlistPath()});
  EXPECT_EQ(again.output, "Bootstrap failed: 5: Input/output error");
  // Too short a wait: still running, with launchd's state.
  DaemonWaits quick;
  quick.stop = std::chrono::milliseconds(0);
  EXPECT_EQ(confirmDaemonStopped(quick).text(),
            "Velmō Guard is still running (state = running, last exit code = (never exited))");
  // The default wait sees it gone.
  EXPECT_FALSE(confirmDaemonStopped({}));
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(m.mac.job());
  EXPECT_FALSE(run(kLaunchctl, {"bootstrap", "system", launchdPlistPath()}).err);
}

TEST(Launchd, AJobStartsAsLaunchdStartsIt) {
  LaunchdMac m;
  velmo::testing::TempDir out;
  ::chmod(out.path().c_str(), 0777);
  ASSERT_FALSE(writeRootFile(installedExecutable(),
                             "#!/bin/sh\n"
                             "{ env | sort; echo \"cwd=$(pwd)\"; echo \"umask=$(umask)\"; "
                             "echo \"files=$(ulimit -Sn)\"; } > " + out.file("seen.tmp") +
                                 "\nmv " + out.file("seen.tmp") + " " + out.file("seen") + "\nexec sleep 600\n",
                             0755));
  ASSERT_FALSE(writeRootFile(launchdPlistPath(), launchdPlist({{"VELMO_GUARD_DIR", "/tmp/from the plist"}}), 0644));
  // The caller's environment must not reach the job.
  velmo::testing::ScopedEnv leak("VELMO_GUARD_API_URL", "https://127.0.0.1:1/functions/v1/");
  ::umask(077);
  ASSERT_FALSE(run(kLaunchctl, {"bootstrap", "system", launchdPlistPath()}).err);
  ::umask(022);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out.file("seen")); }));
  std::string seen = velmo::testing::readAll(out.file("seen"));
  EXPECT_NE(seen.find("VELMO_GUARD_DIR=/tmp/from the plist\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("VELMO_GUARD_SYSTEM_ROOT=" + m.mac.root() + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("VELMO_GUARD_API_URL"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("HOME="), std::string::npos) << seen;
  EXPECT_NE(seen.find("cwd=/\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("umask=0022\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("files=256\n"), std::string::npos) << seen;
}

TEST(Launchd, PropertyListTextsAreCheckedAsLaunchdReadsThem) {
  LaunchdMac m;
  struct Case {
    std::string value;
    bool fits;
  } cases[] = {
      {"/tmp/a&b <c> 'd' \"e\"", true},   // escaped
      {"tab\there\nand a line feed\r", true},
      {"Velm\xC5\x8D \xF0\x9F\x98\x80", true},  // UTF-8, four-byte sequences too
      {std::string("nul\0inside", 10), false},
      {"bell\x07", false},
      {"\x1B[31m", false},
      {"latin1 \xE9", false},        // not UTF-8
      {"\xEF\xBF\xBE", false},     // U+FFFE
      {"\xED\xA0\x80", false},     // a surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::vector<std::pair<std::string, std::string>> env = {{"VELMO_GUARD_API_KEY", c.value}};
    Error e = plistTextsError(env);
    EXPECT_EQ(e.ok(), c.fits) << e.text();
    if (!c.fits) {
      EXPECT_EQ(e.text(), "the setting VELMO_GUARD_API_KEY holds a character a property list can't hold");
    }
    // What launchd makes of the file agrees with the check.
    ASSERT_FALSE(writeRootFile(launchdPlistPath(), launchdPlist(env), 0644));
    RunResult r = run(kLaunchctl, {"bootstrap", "system", launchdPlistPath()});
    EXPECT_EQ(!r.err, c.fits) << r.output;
    if (!r.err) {
      (void)run(kLaunchctl, {"bootout", kLaunchdTarget});
      ASSERT_TRUE(eventually([&] { return !m.mac.job(); }));
    }
  }
}

TEST(StandDown, AMarkerCountsWhateverItsTimeAndOnlyAsRootsRegularFile) {
  LaunchdMac m;
  EXPECT_FALSE(standDownRequested());
  ASSERT_FALSE(requestStandDown());
  // A clock stepped back or forth since the daemon started changes nothing.
  for (time_t when : {time_t(0), time_t(4102444800) /* 2100 */}) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, standDownPath().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(standDownRequested()) << when;
  }
  withdrawStandDown();
  EXPECT_FALSE(standDownRequested());
  // Not through a link, and not another user's file.
  velmo::testing::TempDir elsewhere;
  velmo::testing::writeAll(elsewhere.file("x"), "");
  ASSERT_EQ(::symlink(elsewhere.file("x").c_str(), standDownPath().c_str()), 0);
  EXPECT_FALSE(standDownRequested());
  ::unlink(standDownPath().c_str());
  ASSERT_FALSE(requestStandDown());
  ASSERT_EQ(::chown(standDownPath().c_str(), 1, 1), 0);
  EXPECT_FALSE(standDownRequested());
}

TEST(Launchd, RefusesAPropertyListOthersMayChange) {
  LaunchdMac m;
  ::chmod(launchdPlistPath().c_str(), 0666);
  RunResult r = run(kLaunchctl, {"bootstrap", "system", launchdPlistPath()});
  EXPECT_EQ(r.err.text(), "exit status 5");
  EXPECT_FALSE(m.mac.job());
}

}  // namespace
}  // namespace velmo
