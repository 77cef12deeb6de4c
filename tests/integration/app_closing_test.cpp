// The built service on the simulated Mac in approved-only app mode: an app
// that is not allowed is ended within a few seconds, an allowed one keeps
// running. The service, its apps and every process it can see live in
// private network and PID namespaces.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "base/json.h"
#include "support/fakemac.h"
#include "support/mac_apps.h"
#include "support/process.h"
#include "support/service_env.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FakeMac;
using velmo::testing::MacApps;
using velmo::testing::Process;
using velmo::testing::TempDir;

TEST(AppClosingService, ApprovedOnlyEndsTheUnallowedAppAndLeavesTheAllowedOne) {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs root and unshare";
  FakeMac mac;
  MacApps apps(mac);
  apps.app("/Applications/Notes.app", "Notes", "Notes");
  apps.app("/Applications/Tool.app", "Tool", "Tool");

  TempDir data;
  const std::string nowhere = "https://127.0.0.1:9/";
  Json cfg = velmo::testing::loopbackConfig(
      nowhere + "dns-query", Json::array({Json{{"category", "adult"}, {"url", nowhere + "adult.txt"}},
                                          Json{{"category", "bypass"}, {"url", nowhere + "bypass.txt"}}}));
  cfg["appMode"] = "allow";
  cfg["allowedPrograms"] = Json::array({" NOTES "});
  velmo::testing::writeAll(data.file("config.json"), writeJSON(cfg));
  auto env = velmo::testing::loopbackEnv(data.path(), nowhere + "dns-query", nowhere + "functions/v1/");
  for (const auto& [k, v] : mac.env()) env[k] = v;  // this test's Mac, not the shared one

  // Inside the namespaces: start both apps, then the service; report when the
  // unallowed app ends and whether the allowed one still runs a pass later.
  std::string script =
      "ip link set lo up || exit 97\n"
      "\"$1/Applications/Notes.app/Contents/MacOS/Notes\" & notes=$!\n"
      "\"$1/Applications/Tool.app/Contents/MacOS/Tool\" & tool=$!\n"
      "\"$0\" run -listen 127.0.0.1:5300 & service=$!\n"
      "wait $tool; echo \"tool ended with status $?\"\n"
      "sleep 4\n"
      "kill -0 $notes && echo 'notes still running'\n"
      "kill -TERM $service; wait $service; echo \"service ended with status $?\"\n";
  Process p({"/usr/bin/unshare", "-n", "-p", "--kill-child", "--mount-proc", "/bin/sh", "-c", script,
             velmo::testing::binaryPath(), mac.root()},
            env);
  ASSERT_TRUE(p.waitFor("tool ended with status 137", 20s)) << p.output();  // 128 + SIGKILL
  ASSERT_TRUE(p.waitFor("service ended with status 0", 20s)) << p.output();
  EXPECT_EQ(p.wait(10s), 0) << p.output();
  std::string out = p.output();
  EXPECT_NE(out.find("closed Tool: only allowed apps may open"), std::string::npos) << out;
  EXPECT_NE(out.find("notes still running"), std::string::npos) << out;
  EXPECT_EQ(out.find("closed Notes"), std::string::npos) << out;
  // The kernel lists the processes: no pass starts ps. Each bundle was
  // converted once, or twice when the scan and the closing task happened to
  // read it at the same time.
  EXPECT_TRUE(mac.callsOf("/bin/ps").empty());
  auto conversions = mac.callsOf("/usr/bin/plutil");
  std::set<std::vector<std::string>> distinct(conversions.begin(), conversions.end());
  EXPECT_EQ(distinct.size(), 2u);
  EXPECT_LE(conversions.size(), 4u);
}

// Off a Mac, with no simulated Mac's root, the service acts on nothing: a
// browser the user could have put anywhere keeps running through several
// closing intervals in approved-only mode, no tool runs, the log and the
// health file say why once, and DNS is answered as everywhere.
TEST(AppClosingService, OffAMacWithoutASimulatedRootNothingIsClosed) {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/unshare") || !std::filesystem::exists("/usr/bin/dig")) {
    GTEST_SKIP() << "needs root, unshare and dig";
  }
  TempDir data, home;
  // A user's own folder and a copy of a program named like a blocked browser.
  const std::string firefox = home.file("firefox");
  std::filesystem::copy_file(velmo::testing::idleProgram(), firefox);
  ASSERT_EQ(::chown(home.path().c_str(), 501, 20), 0);
  ASSERT_EQ(::chown(firefox.c_str(), 501, 20), 0);
  ASSERT_EQ(::chmod(firefox.c_str(), 0755), 0);
  const std::string nowhere = "https://127.0.0.1:9/";
  Json cfg = velmo::testing::loopbackConfig(nowhere + "dns-query");
  cfg["appMode"] = "allow";
  cfg["allowedPrograms"] = Json::array({"notes"});
  velmo::testing::writeAll(data.file("config.json"), writeJSON(cfg));
  auto env = velmo::testing::loopbackEnv(data.path(), nowhere + "dns-query", nowhere + "functions/v1/");
  env["VELMO_GUARD_SYSTEM_ROOT"] = "";

  std::string script =
      "ip link set lo up || exit 97\n"
      "\"$1\" & app=$!\n"
      "\"$0\" run -listen 127.0.0.1:5300 & service=$!\n"
      "i=0; while [ ! -s \"$2/health.json\" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
      "dig @127.0.0.1 -p 5300 guard.velmo.invalid TXT +short +time=5 +tries=2 | sed 's/^/probe: /'\n"
      "sleep 7\n"  // two closing intervals and more
      "kill -0 $app && echo 'firefox still running'\n"
      "kill -TERM $service; wait $service; echo \"service ended with status $?\"\n"
      "kill -KILL $app\n";
  Process p({"/usr/bin/unshare", "-n", "-p", "--kill-child", "--mount-proc", "/bin/sh", "-c", script,
             velmo::testing::binaryPath(), firefox, data.path()},
            env);
  ASSERT_TRUE(p.waitFor("service ended with status 0", 60s)) << p.output();
  EXPECT_EQ(p.wait(10s), 0) << p.output();
  const std::string out = p.output();
  EXPECT_NE(out.find("firefox still running"), std::string::npos) << out;
  EXPECT_EQ(out.find("closed "), std::string::npos) << out;
  EXPECT_NE(out.find("probe: "), std::string::npos) << out;  // the health probe answered
  const std::string notAMac = "This computer is not a Mac: DNS filtering goes on";
  size_t first = out.find(notAMac);
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(notAMac, first + 1), std::string::npos) << "said more than once:\n" << out;
  EXPECT_EQ(out.find("enforce: "), std::string::npos) << out;
  auto health = parseJSON(velmo::testing::readAll(data.file("health.json")));
  ASSERT_TRUE(health) << velmo::testing::readAll(data.file("health.json"));
  EXPECT_EQ((*health).value("protecting", true), false);
  int said = 0;
  for (const auto& problem : (*health).value("problems", JsonValue::array())) {
    said += problem.get<std::string>().starts_with(notAMac);
  }
  EXPECT_EQ(said, 1) << velmo::testing::readAll(data.file("health.json"));
}

}  // namespace
}  // namespace velmo
