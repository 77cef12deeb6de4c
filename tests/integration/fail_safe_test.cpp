// Failing safe over the whole life on the simulated Mac. For every step of
// install and of uninstall that runs a tool, once with the tool failing for
// good and once with the command line killed at that step, the Mac must end
// protected (the filter answers on 127.0.0.1:53, every enabled network service
// points at it, and launchd has the daemon) or restored (no network service,
// disabled ones included, points at 127.0.0.1 or ::1), within a few seconds,
// and stay so. A command that reports success must also have done its job.
//
// Each row starts from an installed, protecting filter, so that a reinstall
// and an uninstall both have a running daemon to stop. The Mac has a disabled
// service that an earlier installation pointed at the filter.
#include <gtest/gtest.h>
#include <sched.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/run.h"
#include "base/settings.h"
#include "cli/launchd.h"
#include "dns/listen.h"
#include "support/fake_cloud.h"
#include "support/doh_servers.h"
#include "support/fake_doh.h"
#include "support/fakemac.h"
#include "support/process.h"
#include "support/service_env.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FakeCloud;
using velmo::testing::FakeDoH;
using velmo::testing::FakeMac;
using velmo::testing::Process;
using velmo::testing::writeAll;
namespace fs = std::filesystem;

constexpr const char* kNS = "/usr/sbin/networksetup";

enum class Command { Install, Uninstall };
enum class Fate { Fail, Kill };

// One step: the tool calls that make it (a fault is set on each), and for a
// failure the status and output the real tool gives.
struct Step {
  const char* name;
  Command command;
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  int status;
  const char* output;
};

const Step kSteps[] = {
    {"InstallBootout", Command::Install, {{kLaunchctl, {"bootout"}}}, 5, "Boot-out failed: 5: Input/output error\n"},
    {"InstallBootoutAndUnload", Command::Install, {{kLaunchctl, {"bootout"}}, {kLaunchctl, {"unload"}}}, 5,
     "Boot-out failed: 5: Input/output error\n"},
    {"InstallPrint", Command::Install, {{kLaunchctl, {"print"}}}, 5, "Bad request.\n"},
    {"InstallBootstrap", Command::Install, {{kLaunchctl, {"bootstrap"}}}, 5, "Bootstrap failed: 5: Input/output error\n"},
    {"InstallBootstrapAndLoad", Command::Install, {{kLaunchctl, {"bootstrap"}}, {kLaunchctl, {"load"}}}, 5,
     "Load failed: 5: Input/output error\n"},
    {"InstallEnable", Command::Install, {{kLaunchctl, {"enable"}}}, 1, "Could not enable service\n"},
    {"InstallKickstart", Command::Install, {{kLaunchctl, {"kickstart"}}}, 1, "Could not kickstart service\n"},
    {"UninstallBootout", Command::Uninstall, {{kLaunchctl, {"bootout"}}}, 5, "Boot-out failed: 5: Input/output error\n"},
    {"UninstallBootoutAndUnload", Command::Uninstall, {{kLaunchctl, {"bootout"}}, {kLaunchctl, {"unload"}}}, 5,
     "Boot-out failed: 5: Input/output error\n"},
    {"UninstallPrint", Command::Uninstall, {{kLaunchctl, {"print"}}}, 5, "Bad request.\n"},
    {"UninstallAnchorFlush", Command::Uninstall, {{"/sbin/pfctl", {"-a"}}}, 1, "pfctl: Operation not permitted\n"},
    {"UninstallListServices", Command::Uninstall, {{kNS, {"-listallnetworkservices"}}}, 1,
     "** Error: The parameters were not valid.\n"},
    {"UninstallClearDNS", Command::Uninstall, {{kNS, {"-setdnsservers", "Wi-Fi", "Empty"}}}, 4,
     "** Error: The parameters were not valid.\n"},
    {"UninstallClearDisabledDNS", Command::Uninstall, {{kNS, {"-setdnsservers", "Ethernet", "Empty"}}}, 4,
     "** Error: The parameters were not valid.\n"},
    {"UninstallFlushCache", Command::Uninstall, {{"/usr/bin/dscacheutil", {"-flushcache"}}}, 1, "\n"},
    {"UninstallPolicies", Command::Uninstall, {{"/usr/bin/killall", {"cfprefsd"}}}, 1,
     "No matching processes were found\n"},
};

enum class Verdict { Protected, Restored, Between };

const char* verdictName(Verdict v) {
  return v == Verdict::Protected ? "protected" : v == Verdict::Restored ? "restored" : "in between";
}

// The simulated Mac with the loopback cloud service and DoH server, and the
// built program run on it as the parents' installer runs it.
class MacLife : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velmo::testing::privateNetwork()) GTEST_SKIP() << "needs root and network namespaces";
    mac_.emplace();
    cloud_.emplace();
    doh_.emplace();
    doh_->set("allowed.example", {"192.0.2.7"});
    Json cfg = velmo::testing::loopbackConfig(doh_->url());
    cloud_->config(cfg);
    fs::create_directories(dataDir());
    writeAll(dataFile("config.json"), writeJSON(cfg));
    mac_->setServices({{"Wi-Fi", true, {}, {"192.168.1.1"}, "en0"}, {"Ethernet", false, {"127.0.0.1"}, {}, "en1"}});
  }
  void TearDown() override {
    if (mac_) mac_->stopJobs();
  }

  std::map<std::string, std::string> env() const {
    return velmo::testing::installerEnv(*mac_, cloud_->baseURL(), doh_->url());
  }

  // Starts a command, with `extra` added to the installer's environment.
  std::unique_ptr<Process> start(Command c, const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> argv = {velmo::testing::binaryPath()};
    if (c == Command::Install) {
      argv.insert(argv.end(), {"install", "--code", cloud_->code});
    } else {
      // A file of its own for each command: the command deletes it.
      const std::string file = passcode_.file("passcode" + std::to_string(++passcodes_));
      writeAll(file, cloud_->passcode);
      argv.insert(argv.end(), {"uninstall", "--passcode-file", file});
    }
    auto e = env();
    for (const auto& [k, v] : extra) e[k] = v;
    return std::make_unique<Process>(argv, e);
  }

  // Runs a command to its end: {exit code, output}; -1 when killed.
  std::pair<int, std::string> velmo(Command c, const std::map<std::string, std::string>& extra = {}) {
    auto p = start(c, extra);
    int code = p->wait(300s);
    return {code, p->output()};
  }

  // What the Mac looks like, for failure messages.
  std::string describe() const {
    std::string s;
    for (const auto& svc : mac_->services()) {
      s += svc.name + (svc.enabled ? "" : " (disabled)") + ":";
      for (const auto& a : svc.dns) s += " " + a;
      s += "; ";
    }
    return s + (mac_->job() ? "job known; " : "no job; ") +
           (dns::answeringOn("127.0.0.1:53") ? "answering" : "not answering");
  }

  Verdict look() const {
    bool onLoopback = false, enabledOnFilter = true;
    for (const auto& s : mac_->services()) {
      for (const auto& a : s.dns) onLoopback = onLoopback || a == "127.0.0.1" || a == "::1";
      if (s.enabled && s.dns != std::vector<std::string>{"127.0.0.1", "::1"}) enabledOnFilter = false;
    }
    if (!onLoopback) return Verdict::Restored;
    if (enabledOnFilter && mac_->job() && dns::answeringOn("127.0.0.1:53")) return Verdict::Protected;
    return Verdict::Between;
  }

  // The verdict once the Mac has settled: protected or restored, and held for
  // `hold`. A change from one to the other passes through "in between" (the
  // DNS being cleared service by service); Between comes back when that lasts
  // longer than `longest` at a time, or nothing holds within `limit`.
  Verdict settled(std::chrono::milliseconds limit = 40s, std::chrono::milliseconds longest = 10s,
                  std::chrono::milliseconds hold = 3s) const {
    const auto start = std::chrono::steady_clock::now();
    auto since = start;  // when the current verdict began
    Verdict v = look();
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (v == Verdict::Between && now - since > longest) return v;
      if (v != Verdict::Between && now - since >= hold) return v;
      if (now - start > limit) return Verdict::Between;
      std::this_thread::sleep_for(200ms);
      Verdict next = look();
      if (next != v) since = std::chrono::steady_clock::now();
      v = next;
    }
  }

  std::optional<FakeMac> mac_;
  std::optional<FakeCloud> cloud_;
  std::optional<FakeDoH> doh_;
  velmo::testing::TempDir passcode_;
  int passcodes_ = 0;
};

class FailSafe : public MacLife, public ::testing::WithParamInterface<std::tuple<Step, Fate>> {};

TEST_P(FailSafe, TheMacEndsProtectedOrRestored) {
  const auto& [step, fate] = GetParam();

  // An installed filter, protecting.
  auto [code, out] = velmo(Command::Install);
  ASSERT_EQ(code, 0) << out;
  ASSERT_EQ(settled(), Verdict::Protected) << "after the first install";

  for (const auto& [tool, args] : step.calls) {
    FakeMac::Fault f;
    f.args = args;
    if (fate == Fate::Fail) {
      f.mode = FakeMac::Mode::Fail;
      f.status = step.status;
      f.output = step.output;
    } else {
      f.mode = FakeMac::Mode::Kill;
      f.times = 1;
      f.caller = step.command == Command::Install ? "install" : "uninstall";
    }
    mac_->fault(tool, f);
  }
  std::tie(code, out) = velmo(step.command);
  if (fate == Fate::Kill) {
    // Killed at the step, unless the command line never had that step to do
    // (the daemon, standing down, had already given the DNS back).
    size_t unused = 0;
    for (const auto& [tool, args] : step.calls) unused += mac_->faultsLeft(tool);
    if (unused == 0) {
      EXPECT_NE(code, 0) << "the command line should have been killed: " << out;
    }
  }

  const Verdict v = settled();
  EXPECT_NE(v, Verdict::Between) << "services: " << describe() << "\noutput: " << out << "\nservice log:\n"
                                 << velmo::testing::readAll(dataFile("guard.log"));

  if (code == 0) {
    // Success is only reported for a job done.
    const Verdict want = step.command == Command::Install ? Verdict::Protected : Verdict::Restored;
    EXPECT_EQ(v, want) << "the command reported success but the Mac is " << verdictName(v) << ": " << out;
    if (step.command == Command::Uninstall) {
      EXPECT_FALSE(mac_->job());
      EXPECT_FALSE(fs::exists(launchdPlistPath()));
    }
  } else if (v == Verdict::Protected) {
    // Whatever failed, what keeps the filter running at the next start stays.
    EXPECT_TRUE(fs::exists(launchdPlistPath()));
    EXPECT_TRUE(fs::exists(installedExecutable()));
  }
  if (code != 0 && fate == Fate::Fail) {
    // A failure says so in the one result line, naming what became of the Mac.
    auto parsed = parseJSON(out);
    ASSERT_TRUE(parsed) << out;
    EXPECT_EQ((*parsed)["ok"], false) << out;
    const std::string err = (*parsed).value("error", "");
    const char* told = v == Verdict::Protected ? "so this Mac stays filtered." : "so this Mac isn't filtered now.";
    EXPECT_NE(err.find(told), std::string::npos) << "the Mac is " << verdictName(v) << ": " << err;
  }
}

std::string rowName(const ::testing::TestParamInfo<std::tuple<Step, Fate>>& info) {
  return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == Fate::Fail ? "Fails" : "Killed");
}

INSTANTIATE_TEST_SUITE_P(EveryStep, FailSafe,
                         ::testing::Combine(::testing::ValuesIn(kSteps), ::testing::Values(Fate::Fail, Fate::Kill)),
                         rowName);

// ---- the rest of the table: concurrent commands, the owner's own DNS, a
// stepped clock, slow tools, a setting the property list cannot hold ----

using Servers = std::vector<std::string>;

// A family DNS set by hand on Wi-Fi, nothing on Ethernet, and a disabled
// service with its own server.
const std::vector<FakeMac::Service> kOwnServices = {
    {"Wi-Fi", true, {"1.1.1.3", "1.0.0.3"}, {"192.168.1.1"}, "en0"},
    {"Ethernet", true, {}, {"10.0.0.1"}, "en1"},
    {"Thunderbolt Bridge", false, {"9.9.9.9"}, {}, "bridge0"},
};

class OwnDNS : public MacLife {
 protected:
  void SetUp() override {
    MacLife::SetUp();
    if (IsSkipped()) return;
    mac_->setServices(kOwnServices);
  }

  // Every service holds what its owner had set.
  void expectOwnServers() const {
    for (const auto& want : kOwnServices) EXPECT_EQ(mac_->dnsOf(want.name), want.dns) << want.name;
  }

  void install() {
    auto [code, out] = velmo(Command::Install);
    ASSERT_EQ(code, 0) << out;
    ASSERT_EQ(settled(), Verdict::Protected) << describe();
  }
};

TEST_F(OwnDNS, KeptThroughAFailedFirstInstallAndPutBackByUninstall) {
  // launchd refuses the daemon for good: the install fails after its stop.
  mac_->fault(kLaunchctl, {{"bootstrap"}, FakeMac::Mode::Fail, 5, "Bootstrap failed: 5: Input/output error\n"});
  mac_->fault(kLaunchctl, {{"load"}, FakeMac::Mode::Fail, 5, "Load failed: 5: Input/output error\n"});
  auto [code, out] = velmo(Command::Install);
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("so this Mac isn't filtered now."), std::string::npos) << out;
  EXPECT_EQ(settled(), Verdict::Restored) << describe();
  expectOwnServers();

  mac_->clearFaults();
  install();
  EXPECT_EQ(mac_->dnsOf("Thunderbolt Bridge"), (Servers{"9.9.9.9"}));  // disabled: never the filter's
  std::tie(code, out) = velmo(Command::Uninstall);
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(settled(), Verdict::Restored) << describe();
  expectOwnServers();
}

// The owner's servers follow the service's ID: renamed between install and
// uninstall, the service still gets them back.
TEST_F(OwnDNS, ARenamedServiceGetsItsOwnersServersBack) {
  install();
  mac_->renameService("Wi-Fi", "Home Wi-Fi");
  auto [code, out] = velmo(Command::Uninstall);
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(settled(), Verdict::Restored) << describe();
  EXPECT_EQ(mac_->dnsOf("Home Wi-Fi"), (Servers{"1.1.1.3", "1.0.0.3"}));
  EXPECT_EQ(mac_->dnsOf("Ethernet"), Servers{});
}

// At the first install the owner's servers must be read: a read that fails
// once is made again and the install goes on; one that keeps failing stops
// the install before anything changes (no pairing, no daemon, DNS untouched).
TEST_F(OwnDNS, UnreadableAtTheFirstInstallIsReadAgainOrStopsTheInstall) {
  mac_->fault(kNS, {{"-getdnsservers", "Wi-Fi"}, FakeMac::Mode::Fail, 1, "busy\n", 4u << 20, -1, "install"});
  auto [code, out] = velmo(Command::Install);
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("couldn't read the Mac's own DNS settings, so nothing was changed: couldn't read the DNS "
                     "servers set on the network service \\\"Wi-Fi\\\""),
            std::string::npos)
      << out;
  EXPECT_FALSE(std::filesystem::exists(launchdPlistPath()));
  EXPECT_FALSE(std::filesystem::exists(statePath()));
  expectOwnServers();

  mac_->clearFaults();
  mac_->fault(kNS, {{"-getdnsservers", "Wi-Fi"}, FakeMac::Mode::Fail, 1, "busy\n", 4u << 20, 1, "install"});
  install();
  std::tie(code, out) = velmo(Command::Uninstall);
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(settled(), Verdict::Restored) << describe();
  expectOwnServers();
}

TEST_F(OwnDNS, TwoCommandsAtOnceEndAsTheLaterOneSays) {
  struct Case {
    Command first, second;
    Verdict want;
  } cases[] = {
      {Command::Install, Command::Uninstall, Verdict::Restored},  // "turn off" pressed while an update runs
      {Command::Uninstall, Command::Install, Verdict::Protected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(verdictName(c.want));
    mac_->clearFaults();
    if (!mac_->job()) install();
    // Slow tools keep the first command running when the second starts.
    FakeMac::Fault slow;
    slow.mode = FakeMac::Mode::Slow;
    slow.seconds = 0.3;
    mac_->fault(kNS, slow);
    auto a = start(c.first);
    std::this_thread::sleep_for(1s);
    auto b = start(c.second);
    EXPECT_EQ(a->wait(300s), 0) << a->output();
    EXPECT_EQ(b->wait(300s), 0) << b->output();
    EXPECT_EQ(settled(), c.want) << describe();
    // What the next start of the Mac needs is there, or nothing is.
    EXPECT_EQ(fs::exists(launchdPlistPath()), c.want == Verdict::Protected);
    EXPECT_EQ(fs::exists(installedExecutable()), c.want == Verdict::Protected);
    EXPECT_EQ(mac_->job().has_value(), c.want == Verdict::Protected);
    if (c.want == Verdict::Restored) expectOwnServers();
  }
}

TEST_F(OwnDNS, AClockSteppedBackDoesNotKeepTheDaemonFromGivingTheDNSBack) {
  install();
  // An installer killed right after its stop, with the Mac's clock stepped
  // back since the daemon started: its marker is dated before that start.
  ASSERT_FALSE(requestStandDown());
  struct timespec times[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, standDownPath().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  RunResult r = run(kLaunchctl, {"bootout", kLaunchdTarget});
  ASSERT_FALSE(r.err) << r.output;
  EXPECT_EQ(settled(), Verdict::Restored) << describe();
  expectOwnServers();
}

TEST_F(OwnDNS, ASettingThePropertyListCannotHoldStopsNothing) {
  install();
  const int pid = mac_->job()->pid;
  const size_t pairings = cloud_->requests("").size();
  auto [code, out] = velmo(Command::Install, {{"VELMO_GUARD_API_KEY", "key\x01"}});
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("couldn't add Velmō Guard to the Mac's startup: the setting VELMO_GUARD_API_KEY holds a "
                     "character a property list can't hold"),
            std::string::npos)
      << out;
  EXPECT_EQ(cloud_->requests("").size(), pairings);
  ASSERT_TRUE(mac_->job());
  EXPECT_EQ(mac_->job()->pid, pid);  // never stopped
  EXPECT_EQ(settled(), Verdict::Protected) << describe();
}

// The longest stretch in which an enabled service pointed at the filter and
// nothing answered on 127.0.0.1:53, while `work` runs.
template <class F>
std::chrono::milliseconds longestWithoutDNS(const FakeMac& mac, F&& work) {
  std::atomic<bool> done{false};
  std::chrono::steady_clock::duration longest{};
  std::thread sampler([&] {
    std::optional<std::chrono::steady_clock::time_point> since;
    while (!done.load()) {
      bool onFilter = false;
      for (const auto& s : mac.services()) {
        for (const auto& a : s.dns) onFilter = onFilter || (s.enabled && (a == "127.0.0.1" || a == "::1"));
      }
      const bool silent = onFilter && !dns::answeringOn("127.0.0.1:53");
      const auto now = std::chrono::steady_clock::now();
      if (silent && !since) since = now;
      if (!silent && since) {
        longest = std::max(longest, now - *since);
        since.reset();
      }
      std::this_thread::sleep_for(10ms);
    }
    if (since) longest = std::max(longest, std::chrono::steady_clock::now() - *since);
  });
  work();
  done = true;
  sampler.join();
  return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

class SlowTools : public OwnDNS, public ::testing::WithParamInterface<double> {};

// Each networksetup call takes the given time. A reinstall and an uninstall
// still succeed and end protected and restored; the longest time without DNS
// is printed (the figure to reach is under half a second).
TEST_P(SlowTools, ReinstallAndUninstallSucceedAndPrintTheLongestTimeWithoutDNS) {
  const double seconds = GetParam();
  install();
  FakeMac::Fault slow;
  slow.mode = FakeMac::Mode::Slow;
  slow.seconds = seconds;
  mac_->fault(kNS, slow);

  std::pair<int, std::string> result;
  auto reinstall = longestWithoutDNS(*mac_, [&] { result = velmo(Command::Install); });
  EXPECT_EQ(result.first, 0) << result.second;
  EXPECT_EQ(settled(60s), Verdict::Protected) << describe();
  auto removal = longestWithoutDNS(*mac_, [&] { result = velmo(Command::Uninstall); });
  EXPECT_EQ(result.first, 0) << result.second;
  EXPECT_EQ(settled(60s), Verdict::Restored) << describe();
  expectOwnServers();
  std::printf("networksetup %.1f s a call, 3 services: longest without DNS %lld ms (reinstall), %lld ms (uninstall)\n",
              seconds, static_cast<long long>(reinstall.count()), static_cast<long long>(removal.count()));
  RecordProperty("reinstall_ms", static_cast<int>(reinstall.count()));
  RecordProperty("uninstall_ms", static_cast<int>(removal.count()));
}

INSTANTIATE_TEST_SUITE_P(PerCall, SlowTools, ::testing::Values(0.1, 0.6, 2.5), [](const auto& info) {
  return "Ms" + std::to_string(static_cast<int>(info.param * 1000));
});

}  // namespace
}  // namespace velmo
