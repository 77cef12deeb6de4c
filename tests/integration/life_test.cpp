// The product's whole life on the simulated Mac, in a network namespace of its
// own so that the installed service owns 127.0.0.1:53 and [::1]:53: install
// with a pairing code, the service kept running by launchd, status, a refused
// and an accepted uninstall. The cloud service and the DoH upstream are
// servers on loopback inside the namespace.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/settings.h"
#include "cli/launchd.h"
#include "dns/listen.h"
#include "support/test_support.h"
#include "support/fake_cloud.h"
#include "support/doh_servers.h"
#include "support/fake_doh.h"
#include "support/fakemac.h"
#include "support/process.h"
#include "support/service_env.h"
#include "system/browser_policies.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FakeCloud;
using velmo::testing::FakeDoH;
using velmo::testing::FakeMac;
using velmo::testing::Process;
using velmo::testing::readAll;
using velmo::testing::ScopedEnv;
using velmo::testing::writeAll;
namespace fs = std::filesystem;

using velmo::testing::eventually;

struct Outcome {
  int code;
  std::string out;
  JsonValue json;
};

class Life : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velmo::testing::privateNetwork()) GTEST_SKIP() << "needs root and network namespaces";
    mac_.emplace();
    cloud_.emplace();
    doh_.emplace();
    cloud_->account = "Mum & Dad <family>";
    doh_->set("allowed.example", {"192.0.2.7"});
    Json cfg = velmo::testing::loopbackConfig(doh_->url());
    cfg["block"] = Json::array({"blocked.example"});
    cloud_->config(cfg);
    // The service's first configuration, before it has pulled one: all loopback.
    fs::create_directories(dataDir());
    writeAll(dataFile("config.json"), writeJSON(cfg));
    // Readable by the user that asks for status.
    ::chmod(mac_->root().c_str(), 0755);
  }
  void TearDown() override {
    if (mac_) mac_->stopJobs();
  }

  std::map<std::string, std::string> env() const {
    return velmo::testing::installerEnv(*mac_, cloud_->baseURL(), doh_->url());
  }

  // Runs the program (or `program`) with `args`; `asUser` runs it as nobody.
  Outcome velmo(std::vector<std::string> args, bool asUser = false, const std::string& program = "") {
    std::vector<std::string> argv;
    if (asUser) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.push_back(program.empty() ? velmo::testing::binaryPath() : program);
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, env());
    Outcome o{p.wait(120s), p.output(), {}};
    auto parsed = parseJSON(o.out);
    if (parsed) o.json = *parsed;
    return o;
  }

  // A DNS question to the installed filter on 127.0.0.1:53.
  velmo::testing::DigAnswer ask(const std::string& name) {
    ScopedEnv noRoot("VELMO_GUARD_SYSTEM_ROOT", "");  // dig is this machine's own
    return velmo::testing::dig(53, name, "A");
  }

  std::optional<FakeMac> mac_;
  std::optional<FakeCloud> cloud_;
  std::optional<FakeDoH> doh_;
};

TEST_F(Life, InstallStatusRestartAndUninstall) {
  // ---- install ----
  Outcome in = velmo({"install", "--code", " ab12c-3de45 "});
  ASSERT_EQ(in.code, 0) << in.out << readAll(mac_->path("/.fakemac/launchd-org.velmo.guard.log"));
  EXPECT_EQ(in.out, "{\"account\":\"Mum \\u0026 Dad \\u003cfamily\\u003e\",\"ok\":true}\n");
  ASSERT_EQ(cloud_->requests("").size(), 1u);
  EXPECT_EQ(cloud_->requests("")[0].body["code"], "AB12C-3DE45");

  EXPECT_EQ(readAll(installedExecutable()), readAll(velmo::testing::binaryPath()));
  // The daemon gets only its property list's environment: the installer's
  // loopback settings travel there.
  EXPECT_EQ(readAll(launchdPlistPath()),
            launchdPlist({{"VELMO_GUARD_API_URL", cloud_->baseURL()},
                          {"VELMO_GUARD_CA_FILE", velmo::testing::TestCA::shared().pemFile()},
                          {"VELMO_GUARD_FALLBACK_URL", doh_->url()},
                          {"VELMO_GUARD_FALLBACK_BOOTSTRAP", "127.0.0.1"}}));
  ASSERT_TRUE(mac_->job());
  EXPECT_EQ(mac_->job()->state, "running");
  EXPECT_TRUE(dns::answeringOn("127.0.0.1:53"));
  EXPECT_TRUE(dns::answeringOn("[::1]:53"));
  EXPECT_EQ(ask("blocked.example").answers, std::vector<std::string>{"blocked.example. 60 IN A 0.0.0.0"});
  EXPECT_EQ(ask("allowed.example").answers.size(), 1u);
  struct stat st{};
  ASSERT_EQ(::stat(dataFile("status.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(statePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // ---- status, as root and as a normal user ----
  // The service points the Mac's DNS at itself in its first pass.
  ASSERT_TRUE(eventually([&] { return mac_->dnsOf("Wi-Fi") == std::vector<std::string>{"127.0.0.1", "::1"}; }, 20s));
  for (bool asUser : {false, true}) {
    Outcome s;
    ASSERT_TRUE(eventually([&] {
      s = velmo({"status"}, asUser);
      return s.json.value("protecting", false);
    }, 90s)) << s.out;
    EXPECT_EQ(s.code, 0);
    EXPECT_EQ(s.json["ok"], true);
    EXPECT_EQ(s.json["installed"], true);
    EXPECT_EQ(s.json["running"], true);
    EXPECT_EQ(s.json["account"], cloud_->account);
    EXPECT_TRUE(s.json["pairedAt"].is_string());
    EXPECT_EQ(s.json["platform"], "mac");
    EXPECT_EQ(s.json["version"], "0.5.2");
    EXPECT_FALSE(s.json.contains("daemon"));
  }

  // ---- installed again, from the installed executable itself: nothing copied ----
  ASSERT_EQ(::stat(installedExecutable().c_str(), &st), 0);
  ino_t inode = st.st_ino;
  Outcome again = velmo({"install", "-code", "AB12C3DE45"}, false, installedExecutable());
  // The fake service knows one code only; this one is turned down at pairing.
  EXPECT_EQ(again.code, 1) << again.out;
  EXPECT_EQ(again.json["error"], "That code is not valid");
  cloud_->code = "AB12C3DE45";
  again = velmo({"install", "-code", "AB12C3DE45"}, false, installedExecutable());
  ASSERT_EQ(again.code, 0) << again.out;
  ASSERT_EQ(::stat(installedExecutable().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);

  // ---- the service killed: launchd starts it again ----
  int pid = mac_->job()->pid;
  int runs = mac_->job()->runs;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return mac_->job()->runs == runs + 1 && dns::answeringOn("127.0.0.1:53"); }, 30s));
  EXPECT_NE(mac_->job()->pid, pid);
  EXPECT_EQ(velmo({"status"}).json["running"], true);

  // ---- a wrong passcode: refused, nothing removed, the file deleted ----
  velmo::testing::TempDir tmp;
  writeAll(tmp.file("passcode"), "1111\n");
  Outcome no = velmo({"uninstall", "--passcode-file", tmp.file("passcode"), "-result", tmp.file("result")});
  EXPECT_EQ(no.code, 1);
  EXPECT_EQ(no.out, "{\"error\":\"That passcode isn't right.\",\"ok\":false,\"reason\":\"wrong_passcode\"}\n");
  EXPECT_EQ(readAll(tmp.file("result")) + "\n", no.out);
  EXPECT_FALSE(fs::exists(tmp.file("passcode")));
  EXPECT_TRUE(dns::answeringOn("127.0.0.1:53"));
  EXPECT_TRUE(fs::exists(launchdPlistPath()));
  EXPECT_TRUE(fs::exists(installedExecutable()));

  // ---- the right passcode: everything goes ----
  ASSERT_TRUE(eventually([&] { return fs::exists(policyFile(kChromeDomain)); }, 10s));
  writeAll(policyFile("com.apple.Safari"), "<plist>the parent's own</plist>");
  writeAll(tmp.file("passcode"), "  2468\n");
  Outcome yes = velmo({"uninstall", "--passcode-file", tmp.file("passcode")});
  EXPECT_EQ(yes.code, 0) << yes.out;
  EXPECT_EQ(yes.out, "{\"ok\":true,\"removed\":true}\n");
  EXPECT_FALSE(fs::exists(tmp.file("passcode")));
  EXPECT_FALSE(mac_->job());
  EXPECT_FALSE(dns::answeringOn("127.0.0.1:53"));
  EXPECT_TRUE(mac_->dnsOf("Wi-Fi").empty());
  EXPECT_TRUE(mac_->anchorRules().empty());
  EXPECT_FALSE(fs::exists(policyFile(kChromeDomain)));
  EXPECT_FALSE(fs::exists(policyFile(kEdgeDomain)));
  EXPECT_TRUE(fs::exists(policyFile("com.apple.Safari")));
  EXPECT_FALSE(fs::exists(productDir()));
  EXPECT_FALSE(fs::exists(launchdPlistPath()));

  Outcome after = velmo({"status"});
  EXPECT_EQ(after.out, "{\"installed\":false,\"ok\":true,\"platform\":\"mac\",\"version\":\"0.5.2\"}\n");
}

TEST_F(Life, RegistrationAndLoadBothRefused) {
  mac_->fault(kLaunchctl, {{"bootstrap"}, FakeMac::Mode::Fail, 5, "Bootstrap failed: 5: Input/output error\n"});
  mac_->fault(kLaunchctl, {{"load"}, FakeMac::Mode::Fail, 5, "Load failed: 5: Input/output error\n"});
  Outcome o = velmo({"install", "--code", "AB12C-3DE45"});
  EXPECT_EQ(o.code, 1);
  // Nothing could be started, so the DNS settings were given back.
  EXPECT_EQ(o.json["error"],
            "couldn't start Velmō Guard: exit status 5 (Bootstrap failed: 5: Input/output error; Load failed: 5: "
            "Input/output error). The Mac's DNS settings were cleared, so this Mac isn't filtered now.");
  int bootstraps = 0;
  for (const auto& c : mac_->callsOf(kLaunchctl)) bootstraps += c[0] == "bootstrap";
  EXPECT_EQ(bootstraps, 10);  // five to register, five more to start it again
  EXPECT_TRUE(mac_->dnsOf("Wi-Fi").empty());
  EXPECT_FALSE(mac_->job());
}

TEST_F(Life, RegistrationRefusedWhileAFilterAlreadyAnswersSkipsTheLoad) {
  // A filter of this system (with data of its own) starts answering on
  // 127.0.0.1:53 once the install registers its daemon, after the install
  // has made sure the earlier one is gone.
  velmo::testing::TempDir otherData;
  writeAll(otherData.file("config.json"), writeJSON(velmo::testing::loopbackConfig(doh_->url())));
  auto e = env();
  e["VELMO_GUARD_DIR"] = otherData.path();
  const std::string calls = mac_->path("/.fakemac/calls.jsonl");
  Process other({"/bin/sh", "-c",
                 "until grep -q '\"bootstrap\"' '" + calls + "' 2>/dev/null; do sleep 0.05; done; exec \"$0\" run -listen 127.0.0.1:53",
                 velmo::testing::binaryPath()},
                e);

  mac_->fault(kLaunchctl, {{"bootstrap"}, FakeMac::Mode::Fail, 5, "Bootstrap failed: 5: Input/output error\n"});
  Outcome o = velmo({"install", "--code", "AB12C-3DE45"});
  EXPECT_EQ(o.code, 1);
  // No fresh health file of the new service ever came, and launchd knows no
  // job; the filter that answers keeps the Mac filtered.
  EXPECT_EQ(o.json["error"],
            "Velmō Guard was installed but isn't running (it hasn't started). Restart the Mac, then press Filter this "
            "computer again. The filter still answers, so this Mac stays filtered.");
  std::vector<std::string> verbs;
  for (const auto& c : mac_->callsOf(kLaunchctl)) verbs.push_back(c[0]);
  EXPECT_EQ(verbs, (std::vector<std::string>{"bootout", "unload", "print", "bootstrap", "bootstrap", "bootstrap",
                                             "bootstrap", "bootstrap", "enable", "kickstart", "print"}));
  EXPECT_TRUE(dns::answeringOn("127.0.0.1:53"));
}

TEST_F(Life, StartErrorOfTheNewServiceFailsTheInstallAtOnce) {
  // Something that is no filter holds port 53 on every address.
  std::string script =
      "import socket, time\n"
      "held = []\n"
      "for fam, addr in ((socket.AF_INET, '0.0.0.0'), (socket.AF_INET6, '::')):\n"
      "    for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):\n"
      "        s = socket.socket(fam, kind)\n"
      "        if fam == socket.AF_INET6: s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)\n"
      "        s.bind((addr, 53))\n"
      "        if kind == socket.SOCK_STREAM: s.listen()\n"
      "        held.append(s)\n"
      "print('held', flush=True)\n"
      "time.sleep(120)\n";
  Process blocker({"/usr/bin/python3", "-c", script}, {});
  ASSERT_TRUE(blocker.waitFor("held", 10s)) << blocker.output();

  auto t0 = std::chrono::steady_clock::now();
  Outcome o = velmo({"install", "--code", "AB12C-3DE45"});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(o.code, 1);
  std::string err = o.json.value("error", "");
  EXPECT_EQ(err.rfind("Velmō Guard couldn't start: ", 0), 0u) << o.out;
  // A daemon that cannot listen is stopped, and the DNS given back.
  const std::string cleared = "The Mac's DNS settings were cleared, so this Mac isn't filtered now.";
  EXPECT_EQ(err.substr(err.size() - std::min(err.size(), cleared.size())), cleared) << err;
  EXPECT_FALSE(mac_->job());
  EXPECT_TRUE(mac_->dnsOf("Wi-Fi").empty());
}

}  // namespace
}  // namespace velmo
