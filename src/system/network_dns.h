// The DNS servers the network itself gives (DHCP), read with the Mac's own
// tools. Enforcement sets every network service's DNS servers to the filter
// (127.0.0.1), and the resolver configuration ("scutil --dns", main and scoped
// alike) shows that manual setting, so it cannot tell what the network offers.
// The IPConfiguration agent keeps the last DHCP packet of each interface as it
// came, untouched by the manual setting: "ipconfig getpacket <device>" prints
// it, with the network's servers in its "domain_name_server" option.
// IPv6 servers come the same way, from the same agent: "ipconfig getra
// <device>" prints the last router advertisement with its RDNSS option (what
// an IPv6-only network usually gives, with no DHCPv6 at all), and
// "ipconfig getv6packet <device>" the last DHCPv6 reply with its DNS_SERVERS
// option. (The resolver configuration would show them only until the manual
// setting hides them, and the system configuration store's per-service keys
// are the agent's state under names that change between macOS releases.)
// The devices are those of the enabled network services, in service order
// ("networksetup -listnetworkserviceorder").
#pragma once

#include <string>
#include <vector>

namespace velmo {

// The devices ("en0") of the enabled services, in service order.
std::vector<std::string> parseServiceOrder(const std::string& text);
// The servers of the "domain_name_server" option of an "ipconfig getpacket" output.
std::vector<std::string> parseDhcpDNS(const std::string& text);
// The IPv6 servers of the RDNSS option of an "ipconfig getra" output.
std::vector<std::string> parseRouterAdvertisementDNS(const std::string& text);
// The servers of the DNS_SERVERS option of an "ipconfig getv6packet" output.
std::vector<std::string> parseDhcpv6DNS(const std::string& text);
// The network's DNS servers over every enabled service, in service order
// (per service: DHCP, then the router advertisement, then DHCPv6), each once;
// loopback, unspecified and link-local addresses are never among them. Empty
// when the tools fail or no interface has any.
std::vector<std::string> networkDNSServers();

}  // namespace velmo
