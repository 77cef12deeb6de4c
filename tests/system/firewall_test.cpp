// The firewall anchor against the simulated Mac's packet filter.
#include "system/firewall.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/fakemac.h"

namespace velmo {
namespace {

using velmo::testing::FakeMac;
using Args = std::vector<std::string>;

const char* kPf = "/sbin/pfctl";

TEST(FirewallRules, ByteForByte) {
  EXPECT_EQ(firewallRules(),
            "block drop out quick on ! lo0 proto { tcp udp } to any port { 53 853 }\n"
            "block drop out quick on ! lo0 proto { tcp udp } to { 8.8.8.8 8.8.4.4 2001:4860:4860::8888 "
            "2001:4860:4860::8844 1.1.1.1 1.0.0.1 2606:4700:4700::1111 2606:4700:4700::1001 1.1.1.2 1.0.0.2 "
            "9.9.9.9 149.112.112.112 2620:fe::fe 2620:fe::9 208.67.222.222 208.67.220.220 94.140.14.14 "
            "94.140.15.15 76.76.2.0 76.76.10.0 45.90.28.0 45.90.30.0 194.242.2.2 } port 443\n");
  // None of the filter's own upstream or fallback servers.
  for (const char* own : {"1.1.1.3", "1.0.0.3", "2606:4700:4700::1113", "2606:4700:4700::1003", "185.228.168.168",
                          "185.228.169.168", "2a0d:2a00:1::", "2a0d:2a00:2::"}) {
    EXPECT_EQ(firewallRules().find(std::string(" ") + own + " "), std::string::npos) << own;
  }
}

TEST(EnforceFirewall, LoadsOnlyWithoutTwoMarkers) {
  struct Case {
    const char* what;
    Args listing;  // the anchor's rules before the pass
    bool loads;
  } cases[] = {
      {"empty", {}, true},
      {"one marker", {"block drop out quick on ! lo0 proto tcp from any to any port = 53"}, true},
      {"other rules", {"pass out quick on ! lo0 proto tcp from any to any port = 53"}, true},
      {"two markers",
       {"block drop out quick on ! lo0 proto tcp from any to any port = 53",
        "block drop out quick on ! lo0 proto udp from any to any port = 53"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMac mac;
    mac.setPfEnabled(true);
    mac.setAnchorRules("com.apple/velmo.guard", c.listing);
    LogCapture log;
    ASSERT_TRUE(enforceFirewall().ok());
    std::vector<Args> want = {{"-a", "com.apple/velmo.guard", "-s", "rules"}, {"-s", "info"}};
    if (c.loads) want.insert(want.begin() + 1, {"-a", "com.apple/velmo.guard", "-f", "-"});
    EXPECT_EQ(mac.callsOf(kPf), want);  // pf reports "Status: Enabled": no -E
    EXPECT_EQ(log.count("firewall rules put back"), c.loads ? 1u : 0u);
    if (c.loads) {
      EXPECT_EQ(mac.anchorRules().size(), 50u);
    }
  }
}

TEST(EnforceFirewall, FullPassLeavesTheExpandedRulesAndPfOn) {
  FakeMac mac;
  ASSERT_TRUE(enforceFirewall().ok());
  const Args rules = mac.anchorRules();
  ASSERT_EQ(rules.size(), 50u);
  EXPECT_EQ(rules[0], "block drop out quick on ! lo0 proto tcp from any to any port = 53");
  EXPECT_EQ(rules[4], "block drop out quick on ! lo0 inet proto tcp from any to 8.8.8.8 port = 443");
  EXPECT_TRUE(mac.pfEnabled());
  EXPECT_EQ(mac.calls()[1].stdinText, firewallRules());
  // The second pass only reads.
  mac.clearCalls();
  ASSERT_TRUE(enforceFirewall().ok());
  EXPECT_EQ(mac.callsOf(kPf), (std::vector<Args>{{"-a", "com.apple/velmo.guard", "-s", "rules"}, {"-s", "info"}}));
}

TEST(EnforceFirewall, ToolFailures) {
  struct Case {
    const char* what;
    std::string tool;
    FakeMac::Fault fault;
    const char* err;  // nullptr: success
    bool enabled;
  } cases[] = {
      {"listing fails: treated as empty",
       kPf, {.args = {"-a", "com.apple/velmo.guard", "-s"}, .status = 1, .output = "pfctl: /dev/pf: Permission denied"},
       nullptr, true},
      {"load complaint",
       kPf, {.args = {"-a", "com.apple/velmo.guard", "-f"}, .status = 1, .output = "  stdin:2: syntax error\n\n"},
       "exit status 1 (stdin:2: syntax error)", false},
      {"enable says already enabled",
       kPf, {.args = {"-E"}, .status = 1, .output = "pfctl: pf already enabled"}, nullptr, false},
      {"enable fails",
       kPf, {.args = {"-E"}, .status = 1, .output = "pfctl: DIOCSTARTREF: Operation not permitted"},
       "exit status 1 (pfctl: DIOCSTARTREF: Operation not permitted)", false},
      {"info fails: enable is tried", kPf, {.args = {"-s", "info"}, .status = 1}, nullptr, true},
      {"info is garbage", kPf, {.args = {"-s", "info"}, .mode = FakeMac::Mode::Garbage, .status = 0}, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMac mac;
    mac.fault(c.tool, c.fault);
    Error err = enforceFirewall();
    EXPECT_EQ(err.text(), c.err ? c.err : "");
    EXPECT_EQ(mac.pfEnabled(), c.enabled);
  }
  FakeMac mac;
  mac.removeTool(kPf);
  EXPECT_EQ(enforceFirewall().text().rfind("fork/exec ", 0), 0u);
}

}  // namespace
}  // namespace velmo
