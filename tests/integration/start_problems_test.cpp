// How the program starts when it cannot listen where it was asked to: other
// loopback addresses when the port is taken, the start problem otherwise.
// Port 53 is only ever used inside a private network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json.h"
#include "support/fakemac.h"
#include "support/process.h"
#include "support/test_support.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::Process;
using velmo::testing::TempDir;

class StartTest : public ::testing::Test {
 protected:
  StartTest() {
    // Nothing may reach a public server: every server named is on loopback.
    velmo::testing::writeAll(data_.file("config.json"),
                             R"({"lists":[{"category":"adult","url":"https://127.0.0.1:9/a.txt"},)"
                             R"({"category":"bypass","url":"https://127.0.0.1:9/b.txt"}],)"
                             R"("upstream":{"url":"https://127.0.0.1:9/dns-query","bootstrap":["127.0.0.1"]}})");
  }

  std::map<std::string, std::string> env() const {
    return {{"VELMO_GUARD_DIR", data_.path()},
            {"VELMO_GUARD_SYSTEM_ROOT", mac_.root()},
            {"VELMO_GUARD_FALLBACK_URL", "https://127.0.0.1:9/dns-query"},
            {"VELMO_GUARD_FALLBACK_BOOTSTRAP", "127.0.0.1"},
            {"VELMO_GUARD_API_URL", "https://127.0.0.1:9/functions/v1/"}};
  }

  TempDir data_;
  velmo::testing::FakeMac mac_{false};
};

TEST_F(StartTest, TakenPortFallsBackToTheLoopbackAlternatives) {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs root and unshare";
  // In a network namespace of its own: something holds the requested port, so
  // the filter moves to 127.0.0.1:53.
  std::string script =
      "ip link set lo up || exit 97\n"
      "/usr/bin/python3 -c 'import socket,time; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
      "s.bind((\"127.0.0.1\", 5300)); time.sleep(15)' &\n"
      "sleep 0.5\n"
      "exec \"$0\" run -listen 127.0.0.1:5300\n";
  Process p({"/usr/bin/unshare", "-n", "/bin/sh", "-c", script, velmo::testing::binaryPath()}, env());
  ASSERT_TRUE(p.waitFor("filtering on", 20s)) << p.output();
  std::string out = p.output();
  EXPECT_NE(out.find("can't listen on [127.0.0.1:5300] (listen udp 127.0.0.1:5300: bind: Address already in use); "
                     "trying [127.0.0.1:53]"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Velmō Guard 0.5.2 filtering on [127.0.0.1:53]"), std::string::npos) << out;
  EXPECT_EQ(mac_.callsOf("/sbin/ifconfig"), (std::vector<std::vector<std::string>>{{"lo0", "alias", "127.0.0.54", "up"}}));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0) << p.output();
}

TEST_F(StartTest, OtherListenFailuresEndTheStartWithItsProblem) {
  // 192.0.2.1 is not an address of this machine: binding fails at once and
  // nothing is sent anywhere.
  Process p({velmo::testing::binaryPath(), "run", "-listen", "192.0.2.1:5300"}, env());
  ASSERT_TRUE(p.waitFor("can't start: ", 10s)) << p.output();
  // The 30-second wait after a failed start is cut short by a stop.
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 1) << p.output();
  std::string out = p.output();
  EXPECT_EQ(out.find("can't listen on"), std::string::npos) << out;  // no alternatives for this error
  EXPECT_NE(out.find("can't start the DNS filter: listen udp 192.0.2.1:5300: bind: "), std::string::npos) << out;
  auto health = parseJSON(velmo::testing::readAll(data_.file("health.json")));
  ASSERT_TRUE(health.ok());
  EXPECT_NE((*health)["startError"].get<std::string>().find("192.0.2.1:5300"), std::string::npos);
  EXPECT_EQ((*health)["listen"], JsonValue::array({"192.0.2.1:5300"}));
  EXPECT_FALSE((*health)["protecting"].get<bool>());
}

}  // namespace
}  // namespace velmo
