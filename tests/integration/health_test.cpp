// The built program on the simulated Mac: "health.json" as the status command
// reads it.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/json.h"
#include "base/version.h"
#include "service/health.h"
#include "support/fake_doh.h"
#include "support/fakemac.h"
#include "support/process.h"
#include "support/service_env.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FakeDoH;
using velmo::testing::FakeMac;
using velmo::testing::Process;
using velmo::testing::ScopedEnv;
using velmo::testing::TempDir;

class HealthFileTest : public ::testing::Test {
 protected:
  HealthFileTest() {
    Json lists = Json::array();
    for (const char* cat : {"adult", "bypass"}) {
      lists.push_back(Json{{"category", cat}, {"url", "https://lists.test/" + std::string(cat) + ".txt"}});
    }
    velmo::testing::writeAll(data_.file("config.json"), velmo::testing::loopbackConfig(doh_.url(), lists).dump());
    port_ = velmo::testing::freePort();
    addr_ = "127.0.0.1:" + std::to_string(port_);
  }

  std::unique_ptr<Process> start() {
    auto env = velmo::testing::loopbackEnv(data_.path(), doh_.url());
    for (auto& [k, v] : mac_.env()) env[k] = v;
    auto p = std::make_unique<Process>(std::vector<std::string>{velmo::testing::binaryPath(), "run", "-listen", addr_},
                                       env);
    EXPECT_TRUE(p->waitFor("filtering on", 10s)) << p->output();
    return p;
  }
  // Waits for a health file written since `since` and returns the status the
  // command line would show.
  Json statusAfter(Time since) {
    for (int i = 0; i < 200; ++i) {
      auto [h, ok] = readHealth();
      if (ok && h.At >= since) {
        Json st = Json::object();
        statusFromHealth(st);
        return st;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no health file written";
    return Json::object();
  }

  TempDir data_;
  ScopedEnv dir_{"VELMO_GUARD_DIR", data_.path()};
  FakeMac mac_;
  FakeDoH doh_;
  int port_ = 0;
  std::string addr_;
};

TEST_F(HealthFileTest, ProtectingFollowsTheComputersDNS) {
  // A health file left by a failed start is replaced by a good start.
  Health failed;
  failed.At = systemNow() - 30s;
  failed.Version = kVersion;
  failed.Listen = {addr_};
  failed.StartError = "Port 53 is in use.";
  writeHealth(failed);

  Time begun = systemNow();
  auto p = start();
  Json st = statusAfter(begun);
  EXPECT_EQ(st["running"], true) << st.dump();
  EXPECT_EQ(st["protecting"], true) << st.dump();
  EXPECT_EQ(st["systemDNS"], "127.0.0.1") << st.dump();
  EXPECT_FALSE(st.contains("startError")) << st.dump();
  EXPECT_FALSE(st.contains("problems")) << st.dump();
  EXPECT_TRUE(readHealth().first.StartError.empty());
  p->signal(SIGTERM);
  ASSERT_EQ(p->wait(10s), 0) << p->output();
  EXPECT_EQ(mac_.dnsOf("Wi-Fi"), std::vector<std::string>{"127.0.0.1"});  // left in place on stop

  // Someone sets the servers by hand, and enforcement cannot put them back.
  mac_.setDNS("Wi-Fi", {"192.168.1.1"});
  mac_.fault("/usr/sbin/networksetup", FakeMac::Fault{.args = {"-setdnsservers"}, .status = 4});
  begun = systemNow();
  p = start();
  st = statusAfter(begun);
  EXPECT_EQ(st["running"], true) << st.dump();
  EXPECT_EQ(st["protecting"], false) << st.dump();
  EXPECT_EQ(st["systemDNS"], "192.168.1.1") << st.dump();
  auto problems = st["problems"];
  EXPECT_NE(std::find(problems.begin(), problems.end(), "This computer's DNS is 192.168.1.1, not the filter"),
            problems.end())
      << st.dump();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0) << p->output();

  // Once the service has stopped, status no longer shows it running.
  st = Json::object();
  statusFromHealth(st);
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["protecting"], false);
}

}  // namespace
}  // namespace velmo
