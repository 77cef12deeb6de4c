// The simulated Mac's tools print what the Mac's tools print and keep state.
#include "support/fakemac.h"

#include <gtest/gtest.h>

#include "base/run.h"

namespace velmo {
namespace {

using velmo::testing::FakeMac;

TEST(FakeMac, NetworkServicesAndTheirServers) {
  FakeMac mac;
  mac.setServices({{"Wi-Fi", true, {}, {"192.168.1.1"}}, {"Bluetooth PAN", false, {}, {}}, {"USB LAN", true, {"9.9.9.9"}, {}}});
  auto r = run("/usr/sbin/networksetup", {"-listallnetworkservices"});
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.output, "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Bluetooth PAN\nUSB LAN");
  EXPECT_EQ(run("/usr/sbin/networksetup", {"-getdnsservers", "Wi-Fi"}).output,
            "There aren't any DNS Servers set on Wi-Fi.");
  EXPECT_TRUE(run("/usr/sbin/networksetup", {"-setdnsservers", "Wi-Fi", "127.0.0.1", "::1"}).err.ok());
  EXPECT_EQ(run("/usr/sbin/networksetup", {"-getdnsservers", "Wi-Fi"}).output, "127.0.0.1\n::1");
  EXPECT_EQ(mac.dnsOf("Wi-Fi"), (std::vector<std::string>{"127.0.0.1", "::1"}));
  run("/usr/sbin/networksetup", {"-setdnsservers", "Wi-Fi", "Empty"});
  EXPECT_TRUE(mac.dnsOf("Wi-Fi").empty());

  auto bad = run("/usr/sbin/networksetup", {"-getdnsservers", "Wi-Fix"});
  EXPECT_EQ(bad.err.text(), "exit status 4");
  EXPECT_EQ(bad.output, "Wi-Fix is not a recognized network service.\n** Error: The parameters were not valid.");
  EXPECT_FALSE(run("/usr/sbin/networksetup", {"-setdnsservers", "Wi-Fi", "not-an-ip"}).err.ok());
  EXPECT_EQ(mac.callsOf("/usr/sbin/networksetup").size(), 7u);
}

TEST(FakeMac, ScutilShowsThePrimaryServiceAndScopedResolvers) {
  FakeMac mac;
  mac.setServices({{"Ethernet", false, {}, {"10.0.0.1"}}, {"Wi-Fi", true, {"127.0.0.1", "::1"}, {"192.168.1.1"}},
                   {"iPhone USB", true, {}, {"172.20.10.1"}}});
  std::string out = run("/usr/sbin/scutil", {"--dns"}).output;
  EXPECT_EQ(out.rfind("DNS configuration\n\nresolver #1\n  nameserver[0] : 127.0.0.1\n  nameserver[1] : ::1\n", 0),
            0u)
      << out;
  const size_t scoped = out.find("DNS configuration (for scoped queries)");
  ASSERT_NE(scoped, std::string::npos);
  EXPECT_NE(out.find("resolver #2\n  domain   : local"), std::string::npos);
  EXPECT_NE(out.find("nameserver[0] : 172.20.10.1", scoped), std::string::npos);
  EXPECT_EQ(out.find("10.0.0.1"), std::string::npos);  // disabled service
}

TEST(FakeMac, PfctlKeepsTheAnchorExpandedAndTheSwitch) {
  FakeMac mac;
  auto load = runWithInput("/sbin/pfctl", {"-a", "a/b", "-f", "-"},
                           "block drop out quick on ! lo0 proto { tcp udp } to { 1.1.1.1 2606:4700:4700::1111 } port 443\n");
  ASSERT_TRUE(load.err.ok()) << load.output;
  EXPECT_EQ(mac.anchorRules("a/b"),
            (std::vector<std::string>{"block drop out quick on ! lo0 inet proto tcp from any to 1.1.1.1 port = 443",
                                      "block drop out quick on ! lo0 inet6 proto tcp from any to 2606:4700:4700::1111 port = 443",
                                      "block drop out quick on ! lo0 inet proto udp from any to 1.1.1.1 port = 443",
                                      "block drop out quick on ! lo0 inet6 proto udp from any to 2606:4700:4700::1111 port = 443"}));
  EXPECT_EQ(mac.calls().back().stdinText.value_or(""),
            "block drop out quick on ! lo0 proto { tcp udp } to { 1.1.1.1 2606:4700:4700::1111 } port 443\n");
  auto syntax = runWithInput("/sbin/pfctl", {"-a", "a/b", "-f", "-"}, "block drop out quick proto { tcp\n");
  EXPECT_FALSE(syntax.err.ok());
  EXPECT_NE(syntax.output.find("stdin:1: syntax error"), std::string::npos);
  EXPECT_EQ(mac.anchorRules("a/b").size(), 4u);  // not replaced

  EXPECT_NE(run("/sbin/pfctl", {"-s", "info"}).output.find("Status: Disabled"), std::string::npos);
  auto e = run("/sbin/pfctl", {"-E"});
  EXPECT_TRUE(e.err.ok());
  EXPECT_NE(e.output.find("pf enabled"), std::string::npos);
  EXPECT_NE(run("/sbin/pfctl", {"-s", "info"}).output.find("Status: Enabled"), std::string::npos);
  EXPECT_EQ(run("/sbin/pfctl", {"-e"}).output.find("pfctl: pf already enabled") == std::string::npos, false);
  run("/sbin/pfctl", {"-a", "a/b", "-F", "all"});
  EXPECT_TRUE(mac.anchorRules("a/b").empty());
}

TEST(FakeMac, FaultsAndMissingTools) {
  FakeMac mac;
  mac.fault("/usr/sbin/networksetup", {.args = {"-setdnsservers", "Wi-Fi"}, .status = 6, .output = "nope", .times = 1});
  auto r = run("/usr/sbin/networksetup", {"-setdnsservers", "Wi-Fi", "127.0.0.1"});
  EXPECT_EQ(r.err.text(), "exit status 6");
  EXPECT_EQ(r.output, "nope");
  EXPECT_TRUE(mac.dnsOf("Wi-Fi").empty());
  EXPECT_TRUE(run("/usr/sbin/networksetup", {"-setdnsservers", "Wi-Fi", "127.0.0.1"}).err.ok());  // used up

  mac.fault("/usr/sbin/scutil", {.mode = FakeMac::Mode::Huge, .status = 0, .bytes = 3u << 20});
  EXPECT_GE(run("/usr/sbin/scutil", {"--dns"}).output.size(), (3u << 20) - 1);
  mac.fault("/sbin/pfctl", {.mode = FakeMac::Mode::Garbage, .status = 0});
  EXPECT_NE(run("/sbin/pfctl", {"-s", "info"}).output.find('\xff'), std::string::npos);
  mac.clearFaults();

  mac.removeTool("/usr/bin/killall");
  EXPECT_FALSE(run("/usr/bin/killall", {"cfprefsd"}).err.ok());
  EXPECT_TRUE(run("/usr/bin/dscacheutil", {"-flushcache"}).err.ok());
  EXPECT_EQ(mac.cacheFlushes(), 1);
}

TEST(FakeMac, ProcessesForKillallLsofAndPs) {
  FakeMac mac;
  EXPECT_TRUE(run("/usr/bin/killall", {"-HUP", "mDNSResponder"}).err.ok());
  EXPECT_EQ(mac.signalsTo("mDNSResponder"), std::vector<std::string>{"HUP"});
  EXPECT_TRUE(run("/usr/bin/killall", {"cfprefsd"}).err.ok());
  EXPECT_EQ(run("/usr/bin/killall", {"Safari"}).output, "No matching processes were found");

  mac.setProcesses({{412, "/usr/local/sbin/dnsmasq", "/usr/local/sbin/dnsmasq --keep-in-foreground", "root",
                     {"UDP 127.0.0.1:53", "TCP 127.0.0.1:53 (LISTEN)", "UDP 127.0.0.1:5353"}}});
  auto l = run("/usr/sbin/lsof", {"-nP", "-iUDP:53", "-iTCP:53"});
  EXPECT_TRUE(l.err.ok());
  EXPECT_EQ(std::count(l.output.begin(), l.output.end(), '\n'), 2) << l.output;
  EXPECT_EQ(l.output.find("5353"), std::string::npos);
  EXPECT_EQ(run("/bin/ps", {"-o", "command=", "-p", "412"}).output, "/usr/local/sbin/dnsmasq --keep-in-foreground");
  EXPECT_FALSE(run("/bin/ps", {"-o", "command=", "-p", "9"}).err.ok());
  // The process list shows real processes only (those running from under the
  // root): a record's PID is not a process of the test, and listing it would
  // let code that ends what it finds signal whatever holds that PID here.
  EXPECT_EQ(run("/bin/ps", {"-axo", "pid=,comm="}).output, "");
}

}  // namespace
}  // namespace velmo
