// Status on the simulated Mac: the public status file, whether the launchd
// property list exists, the health keys and launchd's view of the daemon.
#include "cli/status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/run.h"
#include "base/settings.h"
#include "cli/install.h"
#include "cli/launchd.h"
#include "service/health.h"
#include "support/fakemac.h"
#include "system/plist.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FakeMac;
using velmo::testing::writeAll;
namespace fs = std::filesystem;

const ResultTable kBase = {{"platform", "mac"}, {"version", "0.5.2"}};

ResultTable with(ResultTable t, const ResultTable& more) {
  for (const auto& [k, v] : more.items()) t[k] = v;
  return t;
}

TEST(Status, NotInstalledShowsWhatTheLastInstallLeft) {
  FakeMac mac;
  fs::create_directories(dataDir());
  EXPECT_EQ(status(), with(kBase, {{"installed", false}}));

  ResultTable pub = {{"account", "parent@example.com"}, {"pairedAt", "2026-12-16T12:00:00.25Z"}};
  writePublicStatus(pub);
  EXPECT_EQ(status(), with(with(kBase, pub), {{"installed", false}}));

  // A damaged or foreign file is left out, and so are its keys.
  for (std::string bad : {"{\"account\": ", "[1, 2]", "\"text\"", ""}) {
    writeAll(publicStatusPath(), bad);
    EXPECT_EQ(status(), with(kBase, {{"installed", false}})) << bad.substr(0, 20);
  }
  // Keys are set in order: the file's replace "platform", "installed" replaces the file's.
  writeAll(publicStatusPath(), "{\"installed\": true, \"platform\": \"x\"}");
  EXPECT_EQ(status(), with(kBase, {{"installed", false}, {"platform", "x"}}));
}

TEST(Status, InstalledWithoutHealthShowsLaunchdsView) {
  FakeMac mac;
  fs::create_directories(productDir());
  fs::create_directories(systemPath("/Library/LaunchDaemons"));
  ASSERT_FALSE(writeRootFile(installedExecutable(), "#!/bin/sh\nexit 3\n", 0755));
  ASSERT_FALSE(writeRootFile(launchdPlistPath(), launchdPlist(), 0644));

  // Known to nobody: installed, not running, nothing from launchd.
  EXPECT_EQ(status(), with(kBase, {{"installed", true}, {"running", false}}));

  // Registered, but its program keeps ending with status 3.
  ASSERT_FALSE(run(kLaunchctl, {"bootstrap", "system", launchdPlistPath()}).err);
  for (int i = 0; i < 200 && !(mac.job() && mac.job()->lastExit); ++i) std::this_thread::sleep_for(20ms);
  ResultTable s = status();
  EXPECT_EQ(s["running"], false);
  std::string daemon = s.value("daemon", "");
  EXPECT_NE(daemon.find("state = "), std::string::npos) << daemon;
  EXPECT_NE(daemon.find(", last exit code = 3"), std::string::npos) << daemon;

  // A damaged health file is no health file.
  writeAll(dataFile("health.json"), "{\"at\": 12");
  EXPECT_EQ(status()["running"], false);

  // A start error shows while the filter is not running.
  Health h;
  h.At = systemNow();
  h.Version = "0.5.2";
  h.Listen = {"127.0.0.1:1"};
  h.StartError = "127.0.0.1:53 is in use";
  h.Problems = {"The list of adult sites hasn't downloaded yet"};
  writeHealth(h);
  s = status();
  EXPECT_EQ(s["startError"], "127.0.0.1:53 is in use");
  EXPECT_EQ(s["problems"], (ResultTable{"The list of adult sites hasn't downloaded yet"}));
  EXPECT_EQ(s["protecting"], false);
}

TEST(Status, WaitHealthyNamesLaunchdsStateLinesWhenNoHealthFileCame) {
  FakeMac mac;
  fs::create_directories(productDir());
  fs::create_directories(systemPath("/Library/LaunchDaemons"));
  ASSERT_FALSE(writeRootFile(installedExecutable(), "#!/bin/sh\nexit 3\n", 0755));
  ASSERT_FALSE(writeRootFile(launchdPlistPath(), launchdPlist(), 0644));
  ASSERT_FALSE(run(kLaunchctl, {"bootstrap", "system", launchdPlistPath()}).err);
  for (int i = 0; i < 200 && !(mac.job() && mac.job()->lastExit); ++i) std::this_thread::sleep_for(20ms);
  Error err = waitHealthy(systemNow(), 600ms, 100ms);
  ASSERT_TRUE(err);
  std::string state = daemonState();
  EXPECT_NE(state.find("last exit code = 3"), std::string::npos) << state;
  EXPECT_EQ(err.text(), "Velmō Guard was installed but isn't running (" + state +
                            "). Restart the Mac, then press Filter this computer again.");
}

}  // namespace
}  // namespace velmo
