// The network's own DNS servers as the Mac's tools give them, and the pass
// rule of the firewall anchor that lets only the service reach them.
#include "system/network_dns.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/fakemac.h"
#include "system/firewall.h"

namespace velmo {
namespace {

using velmo::testing::FakeMac;
using Args = std::vector<std::string>;

TEST(NetworkDNS, ParsesTheServiceOrderAndTheDhcpPacket) {
  EXPECT_EQ(parseServiceOrder("An asterisk (*) denotes that a network service is disabled.\n"
                              "(1) USB 10/100/1000 LAN\n(Hardware Port: USB 10/100/1000 LAN, Device: en7)\n\n"
                              "(*) Bluetooth PAN\n(Hardware Port: Bluetooth PAN, Device: en3)\n\n"
                              "(2) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n\n"
                              "(3) Thunderbolt Bridge\n(Hardware Port: Thunderbolt Bridge, Device: )\n"),
            (Args{"en7", "en0"}));
  EXPECT_EQ(parseDhcpDNS("yiaddr = 192.0.2.10\noptions:\nrouter (ip_mult): {192.0.2.1}\n"
                         "domain_name_server (ip_mult): {192.0.2.53, 127.0.0.1, 198.51.100.53, 192.0.2.53}\n"
                         "end (none): \n"),
            (Args{"192.0.2.53", "198.51.100.53"}));
  EXPECT_TRUE(parseDhcpDNS("router (ip_mult): {192.0.2.1}\n").empty());
  EXPECT_TRUE(parseDhcpDNS("domain_name_server (ip_mult): {0.0.0.0, ::1, nonsense}\n").empty());
}

TEST(NetworkDNS, ReadsWhatDhcpGaveNotTheFilterEnforcementSet) {
  FakeMac mac;
  mac.setServices({{.name = "Wi-Fi", .dns = {"127.0.0.1", "::1"}, .dhcp = {"192.0.2.53", "192.0.2.54"}, .device = "en0"},
                   {.name = "Bluetooth PAN", .enabled = false, .dhcp = {"198.51.100.9"}, .device = "en3"},
                   {.name = "Thunderbolt Bridge", .dns = {"127.0.0.1"}, .device = "bridge0"},
                   {.name = "USB LAN", .dhcp = {"192.0.2.54", "198.51.100.53"}, .device = "en7"}});
  EXPECT_EQ(networkDNSServers(), (Args{"192.0.2.53", "192.0.2.54", "198.51.100.53"}));
  // Airplane mode: no lease anywhere.
  mac.setServices({{.name = "Wi-Fi", .dns = {"127.0.0.1", "::1"}, .device = "en0"}});
  EXPECT_TRUE(networkDNSServers().empty());
  mac.fault("/usr/sbin/networksetup", {.args = {"-listnetworkserviceorder"}, .status = 1});
  EXPECT_TRUE(networkDNSServers().empty());
}

TEST(NetworkDNS, IPv6ServersFromTheRouterAdvertisementAndDhcpv6) {
  // What ipconfig getra and getv6packet print.
  EXPECT_EQ(parseRouterAdvertisementDNS(
                "RA Received 12/18/2026 09:14:02.517 from fe80::1, length 88, hop limit 64, lifetime 1800s\n"
                "\tsource link-address option (1), length 8 (1): 02:00:5e:10:00:01\n"
                "\tprefix info option (3), length 32 (4):  2001:db8:1::/64, Flags [ onlink, auto ]\n"
                "\trdnss option (25), length 40 (5):  lifetime 3600s, addr: 2001:db8::53, addr: fe80::53, "
                "addr: 2001:db8::54\n"),
            (Args{"2001:db8::53", "2001:db8::54"}));  // a link-local server needs its interface: left out
  EXPECT_TRUE(parseRouterAdvertisementDNS("\tprefix info option (3), length 32 (4):  2001:db8:1::/64\n").empty());
  EXPECT_EQ(parseDhcpv6DNS("DHCPv6 REPLY (7) Transaction ID 0x5c1e2d Length 70\nOptions[3] = {\n"
                           "  CLIENTID (1) Length 14: DUID LLT HW 1 Time 702345678 Addr a4:83:e7:12:34:56\n"
                           "  DNS_SERVERS (23) Length 32: 2001:db8::53, ::1\n}\n"),
            (Args{"2001:db8::53"}));

  FakeMac mac;
  mac.setServices({{.name = "Wi-Fi", .dns = {"127.0.0.1", "::1"}, .device = "en0", .ra = {"2001:db8::53"},
                    .dhcpv6 = {"2001:db8::54", "2001:db8::53"}},
                   {.name = "USB LAN", .dhcp = {"192.0.2.53"}, .device = "en7"}});
  EXPECT_EQ(networkDNSServers(), (Args{"2001:db8::53", "2001:db8::54", "192.0.2.53"}));
}

struct NetworkServersGuard {
  ~NetworkServersGuard() { setFirewallNetworkDNS({}); }
};

TEST(FirewallNetworkDNS, PassRuleForRootToExactlyTheNetworksServersComesFirst) {
  NetworkServersGuard guard;
  const std::string blocks = firewallRules({});
  EXPECT_EQ(firewallRules({"192.0.2.53", "2001:db8::53"}),
            "pass out quick on ! lo0 proto { tcp udp } to { 192.0.2.53 2001:db8::53 } port 53 user 0\n" + blocks);

  FakeMac mac;
  mac.setPfEnabled(true);
  setFirewallNetworkDNS({"192.0.2.53", "2001:db8::53"});
  ASSERT_TRUE(enforceFirewall().ok());
  const Args rules = mac.anchorRules();
  ASSERT_EQ(rules.size(), 54u);
  EXPECT_EQ(rules[0], "pass out quick on ! lo0 inet proto tcp from any to 192.0.2.53 port = 53 user = 0 flags S/SA keep state");
  EXPECT_EQ(rules[3], "pass out quick on ! lo0 inet6 proto udp from any to 2001:db8::53 port = 53 user = 0 keep state");
  EXPECT_EQ(rules[4], "block drop out quick on ! lo0 proto tcp from any to any port = 53");

  struct Step {
    const char* what;
    Args servers;
    bool loads;
  } steps[] = {
      {"same servers: only read", {"192.0.2.53", "2001:db8::53"}, false},
      {"a server fewer", {"192.0.2.53"}, true},
      {"another network", {"198.51.100.53"}, true},
      {"no servers: the pass rule goes", {}, true},
      {"still none", {}, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    setFirewallNetworkDNS(s.servers);
    mac.clearCalls();
    LogCapture log;
    ASSERT_TRUE(enforceFirewall().ok());
    EXPECT_EQ(log.count("firewall rules put back"), s.loads ? 1u : 0u);
    EXPECT_EQ(mac.anchorRules().size(), 50u + 2 * s.servers.size());
    if (s.loads) {
      EXPECT_EQ(mac.calls()[1].stdinText, firewallRules(s.servers));
    }
  }
}

}  // namespace
}  // namespace velmo
