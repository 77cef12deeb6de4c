// Uninstalling on the simulated Mac: the passcode first, then everything goes,
// in order; a refusal or an error removes nothing.
#include "cli/uninstall.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/run.h"
#include "base/settings.h"
#include "base/state.h"
#include "cli/command_lock.h"
#include "cli/launchd.h"
#include "support/fake_cloud.h"
#include "support/fakemac.h"
#include "support/process.h"
#include "system/browser_policies.h"
#include "system/plist.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FakeCloud;
using velmo::testing::FakeMac;
using velmo::testing::readAll;
using velmo::testing::ScopedEnv;
using velmo::testing::writeAll;
namespace fs = std::filesystem;

const char* kOurRule = "block drop out quick on ! lo0 inet proto udp from any to any port = 53";

// An installed, paired, running filter on the simulated Mac: the product
// directory with a sleeping stand-in executable and the pairing, the daemon
// registered, DNS on the filter, firewall rules and browser policies in place.
class Installed : public ::testing::Test {
 protected:
  Installed() : api_("VELMO_GUARD_API_URL", cloud_.baseURL()) {
    fs::create_directories(dataDir());
    fs::create_directories(systemPath("/Library/LaunchDaemons"));
    fs::create_directories(systemPath(kManagedPrefsDir));
    EXPECT_FALSE(writeRootFile(installedExecutable(), "#!/bin/sh\nexec sleep 600\n", 0755));
    EXPECT_FALSE(writeRootFile(launchdPlistPath(), launchdPlist(), 0644));
    EXPECT_FALSE(run(kLaunchctl, {"bootstrap", "system", launchdPlistPath()}).err);
    for (int i = 0; i < 500 && !(mac_.job() && mac_.job()->state == "running"); ++i) std::this_thread::sleep_for(20ms);
    mac_.setServices({{"Wi-Fi", true, {"127.0.0.1", "::1"}, {"192.168.1.1"}, "en0"},
                      {"Ethernet", true, {"127.0.0.1"}, {}, "en1"}});
    mac_.setAnchorRules("com.apple/velmo.guard", {kOurRule});
    writeAll(policyFile(kChromeDomain), "<plist>" + std::string(kPolicyMarker) + "</plist>");
    writeAll(policyFile(kEdgeDomain), "<plist>the parent's own Edge settings</plist>");
    writeAll(policyFile("com.apple.Safari"), "<plist>" + std::string(kPolicyMarker) + "</plist>");
    pair();
  }

  void pair() {
    State s{cloud_.token, cloud_.deviceId, cloud_.account, systemNow()};
    ASSERT_FALSE(saveJSON(statePath(), toJSON(s)));
  }

  // Everything still in place, the daemon still running.
  void expectUntouched() {
    EXPECT_TRUE(fs::exists(launchdPlistPath()));
    EXPECT_TRUE(fs::exists(installedExecutable()));
    EXPECT_TRUE(fs::exists(statePath()));
    ASSERT_TRUE(mac_.job());
    EXPECT_EQ(mac_.job()->state, "running");
    EXPECT_EQ(mac_.dnsOf("Wi-Fi"), (std::vector<std::string>{"127.0.0.1", "::1"}));
    EXPECT_EQ(mac_.anchorRules(), std::vector<std::string>{kOurRule});
    EXPECT_TRUE(fs::exists(policyFile(kChromeDomain)));
  }

  // Index of the first call of `tool` whose arguments begin with `first`.
  size_t callIndex(const std::string& tool, const std::string& first) {
    auto calls = mac_.calls();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].tool == tool && !calls[i].args.empty() && calls[i].args[0] == first) return i;
    }
    return size_t(-1);
  }

  FakeMac mac_;
  FakeCloud cloud_;
  ScopedEnv api_;
  velmo::testing::TrustTestCA ca_;
};

TEST_F(Installed, RightPasscodeRemovesEverythingDaemonFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "uninstall needs root";
  int pid = mac_.job()->pid;
  ASSERT_GT(pid, 0);
  auto [fields, err] = uninstall(cloud_.passcode);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(fields, (ResultTable{{"removed", true}}));

  auto disconnects = cloud_.requests("disconnect");
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(disconnects[0].device, cloud_.token);
  EXPECT_EQ(disconnects[0].body["passcode"], cloud_.passcode);

  EXPECT_FALSE(mac_.job());
  EXPECT_NE(::kill(pid, 0), 0);  // the daemon's program ended
  EXPECT_FALSE(fs::exists(launchdPlistPath()));
  EXPECT_FALSE(fs::exists(productDir()));
  EXPECT_TRUE(mac_.dnsOf("Wi-Fi").empty());
  EXPECT_TRUE(mac_.dnsOf("Ethernet").empty());
  EXPECT_TRUE(mac_.anchorRules().empty());
  EXPECT_FALSE(fs::exists(policyFile(kChromeDomain)));
  EXPECT_TRUE(fs::exists(policyFile(kEdgeDomain)));         // not ours
  EXPECT_TRUE(fs::exists(policyFile("com.apple.Safari")));  // not a browser we manage

  // The daemon was stopped before the settings were put back.
  size_t bootout = callIndex(kLaunchctl, "bootout");
  size_t dnsReset = callIndex("/usr/sbin/networksetup", "-setdnsservers");
  EXPECT_LT(bootout, dnsReset);
}

TEST_F(Installed, RefusalOrServiceErrorRemovesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "uninstall needs root";
  auto [fields, err] = uninstall("1111");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "That passcode isn't right.");
  EXPECT_EQ(fields, (ResultTable{{"reason", "wrong_passcode"}}));
  expectUntouched();

  // A refusal without an explanation: the fixed text, the reason kept even when empty.
  cloud_.disconnectAnswer(200, "{\"ok\":false,\"reason\":\"\"}");
  std::tie(fields, err) = uninstall("");
  EXPECT_EQ(err.text(), "That passcode isn't right.");
  EXPECT_EQ(fields, (ResultTable{{"reason", ""}}));
  expectUntouched();

  // The service fails without saying why: its error, unchanged.
  cloud_.disconnectAnswer(500, "");
  std::tie(fields, err) = uninstall(cloud_.passcode);
  EXPECT_EQ(err.text(), "Velmō couldn't be reached. Try again in a moment.");
  expectUntouched();

  // The service cannot be reached at all.
  {
    ScopedEnv closed("VELMO_GUARD_API_URL", "https://127.0.0.1:1/functions/v1/");
    std::tie(fields, err) = uninstall(cloud_.passcode);
    EXPECT_TRUE(err);
    expectUntouched();
  }
}

TEST_F(Installed, WhileAnotherCommandRunsItWaitsThenGivesUpHavingChangedNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "uninstall needs root";
  DaemonWaits waits;
  waits.lockWait = 300ms;
  {
    auto held = takeCommandLock(0ms);  // an install still running
    ASSERT_TRUE(held) << held.error().text();
    const auto start = std::chrono::steady_clock::now();
    auto [fields, err] = uninstall(cloud_.passcode, waits);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(err.text(),
              "Another Velmō Guard install or uninstall is still running. Try again when it has finished.");
    EXPECT_TRUE(cloud_.requests().empty());  // the service is not even asked
    expectUntouched();
  }
  // Once the other has finished, it goes ahead.
  auto [fields, err] = uninstall(cloud_.passcode, waits);
  EXPECT_FALSE(err) << err.text();
  EXPECT_FALSE(mac_.job());

  // Something other than root's own file at the lock's name is refused.
  fs::remove(commandLockPath());
  ASSERT_EQ(::symlink("/etc/passwd", commandLockPath().c_str()), 0);
  auto taken = takeCommandLock(0ms);
  EXPECT_FALSE(taken);
}

TEST_F(Installed, NeverPairedRemovesWithoutAskingAndKeepsADataDirectoryElsewhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "uninstall needs root";
  velmo::testing::TempDir elsewhere;
  ScopedEnv dir("VELMO_GUARD_DIR", elsewhere.path());
  writeAll(statePath(), "{\"deviceToken\": \"\"}");  // not paired
  auto [fields, err] = uninstall("anything");
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_FALSE(fs::exists(productDir()));
  EXPECT_TRUE(fs::exists(statePath()));
}

TEST(UninstallCommand, PasscodeFileIsDeletedAndAnUnreadableOneStopsEverything) {
  if (::geteuid() != 0) GTEST_SKIP() << "uninstall needs root";
  FakeMac mac;
  velmo::testing::TempDir tmp;
  fs::create_directories(productDir());
  // A directory is no passcode file: refused before anything else is done.
  fs::create_directories(tmp.file("dir"));
  velmo::testing::Process p({velmo::testing::binaryPath(), "uninstall", "--passcode-file", tmp.file("dir"), "-result",
                             tmp.file("result")},
                            mac.env());
  EXPECT_EQ(p.wait(30s), 1);
  EXPECT_EQ(p.output(), "{\"error\":\"couldn't read the passcode\",\"ok\":false}\n");
  EXPECT_EQ(readAll(tmp.file("result")), "{\"error\":\"couldn't read the passcode\",\"ok\":false}");
  EXPECT_TRUE(fs::exists(productDir()));
  EXPECT_TRUE(mac.callsOf(kLaunchctl).empty());
}

TEST(UninstallCommand, NeedsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  FakeMac mac;
  velmo::testing::TempDir tmp;
  writeAll(tmp.file("passcode"), "2468\n");
  ::chmod(tmp.path().c_str(), 0777);
  ::chmod(tmp.file("passcode").c_str(), 0666);
  velmo::testing::Process p({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             velmo::testing::binaryPath(), "uninstall", "-passcode-file", tmp.file("passcode")},
                            mac.env());
  EXPECT_EQ(p.wait(30s), 1);
  EXPECT_EQ(p.output(),
            "{\"error\":\"Turning off the filter needs a Mac administrator. Type an administrator's password when the "
            "Mac asks.\",\"ok\":false}\n");
  EXPECT_FALSE(fs::exists(tmp.file("passcode")));  // deleted before anything was tried
}

}  // namespace
}  // namespace velmo
