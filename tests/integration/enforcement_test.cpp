// The built program keeps the simulated Mac enforced: a DNS server changed by
// hand and a flushed anchor are put back by the next pass.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "support/test_support.h"
#include "support/fakemac.h"
#include "support/process.h"
#include "support/service_env.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FakeMac;
using velmo::testing::Process;
using velmo::testing::TempDir;
using Args = std::vector<std::string>;

constexpr auto kInterval = 2s;

using velmo::testing::eventually;

TEST(Enforcement, PutsBackWhatWasChangedByHand) {
  FakeMac mac;
  mac.setServices({{"Wi-Fi", true, {}, {"192.168.1.1"}}, {"Thunderbolt Bridge", true, {"9.9.9.9"}, {}}});
  TempDir data;
  velmo::testing::writeAll(data.file("config.json"),
                           velmo::testing::loopbackConfig("https://127.0.0.1:9/dns-query").dump());
  auto env = velmo::testing::loopbackEnv(data.path(), "https://127.0.0.1:9/dns-query");
  env["VELMO_GUARD_SYSTEM_ROOT"] = mac.root();
  env["VELMO_GUARD_TEST_ENFORCE_MS"] = std::to_string(std::chrono::milliseconds(kInterval).count());
  const int port = velmo::testing::freePort();
  Process p({velmo::testing::binaryPath(), "run", "-listen", "127.0.0.1:" + std::to_string(port)}, env);
  ASSERT_TRUE(p.waitFor("filtering on", 20s)) << p.output();

  // The first pass: both services on the filter's one listen address.
  ASSERT_TRUE(p.waitFor("browser settings put back", 30s)) << p.output();
  EXPECT_EQ(mac.dnsOf("Wi-Fi"), Args{"127.0.0.1"});
  EXPECT_EQ(mac.dnsOf("Thunderbolt Bridge"), Args{"127.0.0.1"});
  // 50 blocking rules, and the pass rule (TCP and UDP) that lets only the
  // service reach the network's own server, 192.168.1.1: the network watch
  // reads that server beside the first pass (through slow scripted tools on a
  // busy machine), so it may come a moment after.
  EXPECT_TRUE(eventually([&] { return mac.anchorRules().size() == 52u; }, 20s)) << mac.anchorRules().size();
  EXPECT_TRUE(mac.pfEnabled());
  EXPECT_NE(p.output().find("DNS put back on 2 network services"), std::string::npos) << p.output();

  // Someone sets a server by hand and flushes the anchor.
  mac.setDNS("Wi-Fi", {"8.8.8.8"});
  mac.setAnchorRules("com.apple/velmo.guard", {});
  const auto changed = std::chrono::steady_clock::now();
  // One interval, plus the time one pass of the (slow, scripted) tools takes.
  ASSERT_TRUE(eventually([&] { return mac.dnsOf("Wi-Fi") == Args{"127.0.0.1"} && mac.anchorRules().size() == 52u; },
                         kInterval + 20s))
      << p.output();
  std::cerr << "put back after " << std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - changed).count() << " ms\n";
  EXPECT_TRUE(p.waitFor("DNS put back on 1 network services", 5s)) << p.output();

  // A failing pass is logged; the one after it recovers.
  mac.fault("/sbin/pfctl", {.args = {"-a", "com.apple/velmo.guard", "-f"}, .status = 1,
                            .output = "pfctl: DIOCADDRULE: Operation not permitted", .times = 1});
  mac.setAnchorRules("com.apple/velmo.guard", {});
  ASSERT_TRUE(p.waitFor("enforce: firewall: exit status 1 (pfctl: DIOCADDRULE: Operation not permitted)", 30s))
      << p.output();
  EXPECT_TRUE(eventually([&] { return mac.anchorRules().size() == 52u; }, kInterval + 20s)) << p.output();

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(20s), 0) << p.output();
  // Stopping leaves the settings in place.
  EXPECT_EQ(mac.dnsOf("Wi-Fi"), Args{"127.0.0.1"});
}

}  // namespace
}  // namespace velmo
