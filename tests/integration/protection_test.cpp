// The protection timeline as it would be tampered with: on the simulated Mac,
// with the service installed and kept running by launchd (in a network
// namespace of its own, the cloud service and DoH server on loopback), each
// row of the table weakens protection once; exactly one event of the right
// kind appears in "protection-events.json" within an enforcement pass or two,
// and the "protection" problem of the health file says it. A blocked app
// started 30 times is played apart, in private network and PID namespaces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/settings.h"
#include "base/timefmt.h"
#include "cli/launchd.h"
#include "dns/listen.h"
#include "support/test_support.h"
#include "support/doh_servers.h"
#include "support/fake_cloud.h"
#include "support/fake_doh.h"
#include "support/fakemac.h"
#include "support/mac_apps.h"
#include "support/process.h"
#include "support/service_env.h"
#include "system/browser_policies.h"
#include "system/firewall.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FakeCloud;
using velmo::testing::FakeDoH;
using velmo::testing::FakeMac;
using velmo::testing::Process;
using velmo::testing::readAll;
using velmo::testing::TempDir;
using velmo::testing::writeAll;
namespace fs = std::filesystem;

constexpr auto kEnforce = 2s;
// Enough for a pass or two of the slow, scripted tools on a busy machine.
constexpr auto kWithinPasses = 60s;

using velmo::testing::eventually;

JsonValue readJSONFile(const std::string& path) {
  if (!fs::exists(path)) return JsonValue();
  auto v = parseJSON(readAll(path));
  return v ? *v : JsonValue();
}

// The stored events.
JsonValue storedEvents() {
  JsonValue v = readJSONFile(dataFile("protection-events.json"));
  return v.is_object() && v.contains("events") ? v["events"] : JsonValue::array();
}

// The "protection" problem of the health file ("Since …"), or "".
std::string protectionProblem() {
  JsonValue h = readJSONFile(dataFile("health.json"));
  if (!h.is_object() || !h.contains("problems")) return "";
  for (const auto& p : h["problems"]) {
    if (p.is_string() && p.get<std::string>().rfind("Since ", 0) == 0) return p.get<std::string>();
  }
  return "";
}

std::string healthAt() {
  JsonValue h = readJSONFile(dataFile("health.json"));
  return h.is_object() && h.contains("at") ? h["at"].get<std::string>() : "";
}

class ProtectionTimeline : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velmo::testing::privateNetwork()) GTEST_SKIP() << "needs root and network namespaces";
    mac_.emplace();
    cloud_.emplace();
    doh_.emplace();
    mac_->setServices({{"Wi-Fi", true, {}, {}, "en0"}, {"Ethernet", true, {}, {}, "en1"}});
    Json cfg = velmo::testing::loopbackConfig(doh_->url());
    cfg["block"] = Json::array({"blocked.example"});
    cloud_->config(cfg);
    fs::create_directories(dataDir());
    writeAll(dataFile("config.json"), writeJSON(cfg));
    writeAll(clockShift_.file("shift"), "0");
  }
  void TearDown() override {
    if (mac_) mac_->stopJobs();
  }

  std::map<std::string, std::string> env() const {
    auto e = velmo::testing::installerEnv(*mac_, cloud_->baseURL(), doh_->url());
    e["VELMO_GUARD_TEST_ENFORCE_MS"] = std::to_string(std::chrono::milliseconds(kEnforce).count());
    e["VELMO_GUARD_TEST_CLOCK_SHIFT_FILE"] = clockShift_.file("shift");
    return e;
  }

  std::pair<int, std::string> velmo(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {velmo::testing::binaryPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, env());
    int code = p.wait(120s);
    return {code, p.output()};
  }

  std::pair<int, std::string> launchctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {mac_->path("/bin/launchctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, mac_->env());
    int code = p.wait(30s);
    return {code, p.output()};
  }

  // The timeline begun anew, under its lock, and the health file without
  // the problem any more.
  void clearTimeline() {
    const std::string path = dataFile("protection-events.json");
    int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    fs::remove(path);
    ::close(fd);
    ASSERT_TRUE(eventually([] { return protectionProblem().empty(); }, kWithinPasses)) << protectionProblem();
  }

  // Waits until the health file has been written `n` more times.
  bool healthWrites(int n) {
    std::string seen = healthAt();
    for (int i = 0; i < n; ++i) {
      if (!eventually([&] { return healthAt() != seen && !healthAt().empty(); }, kWithinPasses)) return false;
      seen = healthAt();
    }
    return true;
  }

  // Stops the service as `launchctl bootout` does, leaves its last heartbeat
  // `ago` old, makes the Mac's boot time `bootAgo` old and starts it again.
  void stopAndStartAgain(std::chrono::seconds ago, std::chrono::seconds bootAgo) {
    auto [code, out] = launchctl({"bootout", "system/org.velmo.guard"});
    ASSERT_EQ(code, 0) << out;
    ASSERT_TRUE(eventually([&] { return !mac_->job(); }, 30s));
    JsonValue h = readJSONFile(dataFile("health.json"));
    ASSERT_TRUE(h.is_object());
    const Time now = systemNow();
    heartbeat_ = formatRFC3339(now - ago);
    h["at"] = heartbeat_;
    writeAll(dataFile("health.json"), h.dump());
    mac_->setBootTime(std::chrono::duration<double>((now - bootAgo).time_since_epoch()).count());
    std::tie(code, out) = launchctl({"bootstrap", "system", launchdPlistPath()});
    ASSERT_EQ(code, 0) << out;
  }

  std::optional<FakeMac> mac_;
  std::optional<FakeCloud> cloud_;
  std::optional<FakeDoH> doh_;
  TempDir clockShift_;
  std::string heartbeat_;
};

TEST_F(ProtectionTimeline, EachFaultIsOneEventAndTheProblemSaysIt) {
  auto [code, out] = velmo({"install", "--code", "AB12C-3DE45"});
  ASSERT_EQ(code, 0) << out << readAll(mac_->path("/.fakemac/launchd-org.velmo.guard.log"));
  // Set up by the first passes: nothing of that is an event.
  ASSERT_TRUE(eventually([&] { return mac_->dnsOf("Ethernet") == std::vector<std::string>{"127.0.0.1", "::1"}; },
                         kWithinPasses));
  ASSERT_TRUE(eventually([] { return fs::exists(policyFile(kChromeDomain)); }, kWithinPasses));
  ASSERT_TRUE(healthWrites(2));
  EXPECT_TRUE(storedEvents().empty()) << storedEvents().dump();
  EXPECT_EQ(protectionProblem(), "");

  {
    SCOPED_TRACE("putting the DNS back keeps failing: one open event, closed once put back");
    mac_->fault("/usr/sbin/networksetup", {.args = {"-setdnsservers", "Wi-Fi"}, .status = 4,
                                           .output = "** Error: The parameters were not valid."});
    mac_->setDNS("Wi-Fi", {"8.8.8.8"});
    ASSERT_TRUE(eventually([] { return protectionProblem().find("DNS changed by hand, not yet put back") !=
                                       std::string::npos; },
                           kWithinPasses))
        << protectionProblem();
    ASSERT_TRUE(healthWrites(2));  // more failing passes
    JsonValue events = storedEvents();
    ASSERT_EQ(events.size(), 1u) << events.dump();
    EXPECT_EQ(events[0]["kind"], "dnsChanged");
    EXPECT_EQ(events[0]["open"], true);
    EXPECT_EQ(events[0]["count"], 1);
    mac_->clearFaults();
    ASSERT_TRUE(eventually([] { return protectionProblem().find("DNS changed by hand and put back") !=
                                       std::string::npos; },
                           kWithinPasses))
        << protectionProblem();
    events = storedEvents();
    ASSERT_EQ(events.size(), 1u) << events.dump();
    EXPECT_FALSE(events[0].contains("open")) << events.dump();
    EXPECT_TRUE(events[0].contains("until")) << events.dump();
    EXPECT_EQ(events[0]["count"], 1);
    std::cerr << "DNS put back after failing passes: \"" << events[0]["message"].get<std::string>() << "\"\n";
  }

  struct Row {
    const char* name;
    std::function<void()> fault;
    const char* kind;         // the one event expected; nullptr: none
    std::string detail;       // its detail, when it has one to check
    std::string phrase;       // what the "protection" problem says
  };
  const std::vector<Row> rows = {
      {"DNS changed on one service", [&] { mac_->setDNS("Wi-Fi", {"8.8.8.8"}); }, "dnsChanged", "Wi-Fi to 8.8.8.8",
       "DNS changed by hand and put back"},
      {"DNS changed on all services",
       [&] {
         mac_->setDNS("Wi-Fi", {"1.1.1.1"});
         mac_->setDNS("Ethernet", {});
       },
       "dnsChanged", "Wi-Fi to 1.1.1.1; Ethernet to none", "DNS changed by hand and put back"},
      {"anchor flushed", [&] { mac_->setAnchorRules(kAnchor, {}); }, "firewallChanged", "rules removed",
       "packet filter changed and put back"},
      {"packet filter disabled", [&] { mac_->setPfEnabled(false); }, "firewallChanged", "turned off",
       "packet filter changed and put back"},
      {"browser policy deleted", [&] { fs::remove(policyFile(kChromeDomain)); }, "browserSettingsChanged",
       kChromeDomain, "browser settings changed and put back"},
      {"service killed, restarted by launchd",
       [&] {
         auto job = mac_->job();
         ASSERT_TRUE(job);
         ASSERT_EQ(::kill(job->pid, SIGKILL), 0);
       },
       "serviceNotRunning", "", "Velmō Guard wasn't running "},
      {"service stopped for 10 minutes with the Mac on", [&] { stopAndStartAgain(600s, 3600s); },
       "serviceNotRunning", "", "Velmō Guard wasn't running "},
      {"Mac restarted after the last heartbeat", [&] { stopAndStartAgain(600s, 60s); }, nullptr, "", ""},
      {"installed again by the parents",
       [&] {
         auto [c, o] = velmo({"install", "--code", "AB12C-3DE45"});
         ASSERT_EQ(c, 0) << o;
       },
       nullptr, "", ""},
      {"wrong passcode",
       [&] {
         TempDir tmp;
         writeAll(tmp.file("passcode"), "1111\n");
         auto [c, o] = velmo({"uninstall", "--passcode-file", tmp.file("passcode")});
         EXPECT_EQ(c, 1) << o;
       },
       "wrongPasscode", "wrong_passcode", "a wrong passcode to turn Velmō Guard off"},
      {"clock set back an hour", [&] { writeAll(clockShift_.file("shift"), "-3600"); }, "clockChanged", "back 1 h",
       "clock set back 1 h"},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    clearTimeline();
    row.fault();
    if (!row.kind) {
      // Started again, a full pass after its first: still nothing.
      ASSERT_TRUE(eventually([&] { return mac_->job() && mac_->job()->state == "running"; }, 30s));
      ASSERT_TRUE(healthWrites(3));
      EXPECT_TRUE(storedEvents().empty()) << storedEvents().dump();
      EXPECT_EQ(protectionProblem(), "");
      std::cerr << row.name << ": no event\n";
      continue;
    }
    ASSERT_TRUE(eventually([&] { return protectionProblem().find(row.phrase) != std::string::npos; }, kWithinPasses))
        << "problem: " << protectionProblem() << "\nevents: " << storedEvents().dump();
    // A pass more, so that a second event would show.
    ASSERT_TRUE(healthWrites(2));
    JsonValue events = storedEvents();
    ASSERT_EQ(events.size(), 1u) << events.dump();
    EXPECT_EQ(events[0]["kind"], row.kind) << events.dump();
    EXPECT_EQ(events[0]["count"], 1) << events.dump();
    EXPECT_FALSE(events[0].contains("open")) << events.dump();
    if (!row.detail.empty()) {
      EXPECT_EQ(events[0].value("detail", ""), row.detail) << events.dump();
    }
    if (std::string(row.name) == "service stopped for 10 minutes with the Mac on") {
      // From the last heartbeat to the start.
      EXPECT_EQ(events[0]["at"], heartbeat_);
      EXPECT_TRUE(events[0].contains("until"));
    }
    std::cerr << row.name << ": " << events[0]["kind"].get<std::string>() << " \""
              << events[0]["message"].get<std::string>() << "\"; problem \"" << protectionProblem() << "\"\n";
  }

  // Status lists the timeline, newest first, and the problem among the problems.
  auto [sc, so] = velmo({"status"});
  ASSERT_EQ(sc, 0) << so;
  auto status = parseJSON(so);
  ASSERT_TRUE(status) << so;
  ASSERT_TRUE((*status).contains("protectionEvents")) << so;
  EXPECT_EQ((*status)["protectionEvents"][0]["kind"], "clockChanged") << so;
  bool listed = false;
  for (const auto& p : (*status)["problems"]) listed = listed || p.get<std::string>().rfind("Since ", 0) == 0;
  EXPECT_TRUE(listed) << so;
  struct stat st{};
  ASSERT_EQ(::stat(dataFile("protection-events.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ProtectionTimelineApps, ABlockedAppStarted30TimesIsOneEventCounted) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs root and unshare";
  FakeMac mac;
  velmo::testing::MacApps apps(mac);
  apps.app("/Applications/Fortnite.app", "Fortnite", "Fortnite");

  TempDir data;
  const std::string nowhere = "https://127.0.0.1:9/";
  Json cfg = velmo::testing::loopbackConfig(nowhere + "dns-query");
  cfg["browser"]["blockedPrograms"] = Json::array({"Fortnite"});
  writeAll(data.file("config.json"), writeJSON(cfg));
  auto env = velmo::testing::loopbackEnv(data.path(), nowhere + "dns-query", nowhere + "functions/v1/");
  for (const auto& [k, v] : mac.env()) env[k] = v;
  env["VELMO_GUARD_TEST_ENFORCE_MS"] = std::to_string(std::chrono::milliseconds(kEnforce).count());
  env["TZ"] = "UTC";

  // Inside the namespaces: the service, then the app started 30 times; each
  // start is ended; then a health write or two.
  std::string script =
      "ip link set lo up || exit 97\n"
      "\"$0\" run -listen 127.0.0.1:5300 & service=$!\n"
      "sleep 1\n"
      "app=\"$1/Applications/Fortnite.app/Contents/MacOS/Fortnite\"\n"
      "pids=''\n"
      "for i in $(seq 30); do \"$app\" & pids=\"$pids $!\"; done\n"
      "ended=0\n"
      "for p in $pids; do wait $p; [ $? -eq 137 ] && ended=$((ended+1)); done\n"
      "echo \"ended $ended\"\n"
      "while ! grep -q 'Fortnite closed 30 times' \"$2/health.json\" 2>/dev/null; do sleep 0.2; done\n"
      "echo 'reported'\n"
      "kill -TERM $service; wait $service; echo \"service ended with status $?\"\n";
  Process p({"/usr/bin/unshare", "-n", "-p", "--kill-child", "--mount-proc", "/bin/sh", "-c", script,
             velmo::testing::binaryPath(), mac.root(), data.path()},
            env);
  ASSERT_TRUE(p.waitFor("ended 30", 60s)) << p.output();
  ASSERT_TRUE(p.waitFor("reported", kWithinPasses)) << p.output();
  ASSERT_TRUE(p.waitFor("service ended with status 0", 20s)) << p.output();

  JsonValue stored = readJSONFile(data.file("protection-events.json"));
  ASSERT_TRUE(stored.is_object()) << p.output();
  const JsonValue& events = stored["events"];
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(events[0]["kind"], "appClosed");
  EXPECT_EQ(events[0]["detail"], "Fortnite");
  EXPECT_EQ(events[0]["count"], 30);
  EXPECT_EQ(events[0]["message"], "Fortnite was closed 30 times");
  JsonValue health = readJSONFile(data.file("health.json"));
  bool said = false;
  for (const auto& pr : health["problems"]) said = said || pr.get<std::string>().find("Fortnite closed 30 times") != std::string::npos;
  EXPECT_TRUE(said) << health.dump();
  std::cerr << "blocked app started 30 times: " << events[0]["message"].get<std::string>() << "\n";
}

}  // namespace
}  // namespace velmo
