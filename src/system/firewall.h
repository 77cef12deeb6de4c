// The packet-filter anchor that drops DNS, DNS-over-TLS and DNS-over-HTTPS to
// known public resolvers on every interface but the loopback, and the packet
// filter kept switched on.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmo {

// The filter's own anchor; the main packet-filter configuration is never edited.
inline constexpr const char* kAnchor = "com.apple/velmo.guard";
// Text every loaded rule of the anchor begins with; two of them mean "loaded".
inline constexpr const char* kRuleMarker = "block drop out quick";

// Public DNS-over-HTTPS resolvers blocked on port 443, by owner: Google (2+2),
// Cloudflare (2+2), Cloudflare malware blocking (2), Quad9 (2+2), OpenDNS (2),
// AdGuard (2), Control D (2), NextDNS (2), Mullvad (1). None of the filter's own
// upstream or fallback servers is among them.
inline constexpr std::array<const char*, 23> kResolverAddrs = {
    "8.8.8.8",        "8.8.4.4",         "2001:4860:4860::8888", "2001:4860:4860::8844",
    "1.1.1.1",        "1.0.0.1",         "2606:4700:4700::1111", "2606:4700:4700::1001",
    "1.1.1.2",        "1.0.0.2",         "9.9.9.9",              "149.112.112.112",
    "2620:fe::fe",    "2620:fe::9",      "208.67.222.222",       "208.67.220.220",
    "94.140.14.14",   "94.140.15.15",    "76.76.2.0",            "76.76.10.0",
    "45.90.28.0",     "45.90.30.0",      "194.242.2.2",
};

// The network's own DNS servers that the service may ask on port 53 while no
// DNS-over-HTTPS server can be reached. The packet filter tells programs
// apart only by the user that owns the socket: the pass rule holds for user 0
// (root), which a standard account can never be, so the child's programs stay
// blocked while the service (a root daemon) gets through, to these servers
// only. Empty (the start): no pass rule.
void setFirewallNetworkDNS(std::vector<std::string> servers);
std::vector<std::string> firewallNetworkDNS();

// The anchor's rules, each ending in a line feed: with network servers a pass
// rule for them first, then the two block rules.
std::string firewallRules(const std::vector<std::string>& networkDNS);
std::string firewallRules();

// What enforceFirewall found: the block rules gone (fewer than two markers;
// a pass rule for other network servers alone is the network changing, not
// this), the packet filter switched off, and whether putting either back failed.
struct FirewallFindings {
  bool rulesMissing = false;
  bool disabled = false;
  bool failed = false;
};

// Loads the rules when the anchor's listing holds fewer than two markers, or
// its pass rules are not exactly those for the current network servers
// (logging "firewall rules put back"), then switches the packet filter on
// unless it reports "Status: Enabled". Error "%v (%s)" of a failed load or
// enable. With `found`, says what it found and put back.
Error enforceFirewall(FirewallFindings* found = nullptr);

}  // namespace velmo
