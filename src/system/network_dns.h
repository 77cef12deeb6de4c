// The DNS servers the network itself gives (DHCP), read with the Mac's own
// tools. Enforcement sets every network service's DNS servers to the filter
// (127.0.0.1), and the resolver configuration ("scutil --dns", main and scoped
// alike) shows that manual setting, so it cannot tell what the network offers.
// The IPConfiguration agent keeps the last DHCP packet of each interface as it
// came, untouched by the manual setting: "ipconfig getpacket <device>" prints
// it, with the network's servers in its "domain_name_server" option.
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
// The network's DNS servers over every enabled service, in service order,
// each once; loopback addresses are never among them. Empty when the tools
// fail or no interface has a DHCP lease.
std::vector<std::string> networkDNSServers();

}  // namespace velmo
