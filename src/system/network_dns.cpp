#include "system/network_dns.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "base/run.h"

namespace velmo {

namespace {

constexpr const char* kNetworksetup = "/usr/sbin/networksetup";
constexpr const char* kIpconfig = "/usr/sbin/ipconfig";
// Read every few seconds while DoH fails: a hung tool must not hold that up.
constexpr std::chrono::milliseconds kReadLimit{5000};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

template <typename F>
void eachLine(std::string_view text, F f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(trim(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// A usable server address: an IP literal that is not loopback or unspecified.
bool usable(const std::string& a) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) {
    uint32_t h = ntohl(v4.s_addr);
    return (h >> 24) != 127 && h != 0;
  }
  if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
    // A link-local server would need its interface named: not usable as a bare address.
    return !IN6_IS_ADDR_LOOPBACK(&v6) && !IN6_IS_ADDR_UNSPECIFIED(&v6) && !IN6_IS_ADDR_LINKLOCAL(&v6) &&
           !IN6_IS_ADDR_V4MAPPED(&v6);
  }
  return false;
}

bool isIPv6(std::string_view a) {
  in6_addr v6{};
  return ::inet_pton(AF_INET6, std::string(a).c_str(), &v6) == 1;
}

// Every IPv6 address among the words of `text` (split at spaces, tabs and
// commas), each once and usable, appended to `out`.
void addIPv6Words(std::string_view text, std::vector<std::string>& out) {
  while (!text.empty()) {
    size_t end = text.find_first_of(" \t,");
    std::string_view w = text.substr(0, end);
    if (!w.empty() && isIPv6(w)) {
      std::string a(w);
      if (usable(a) && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::vector<std::string> parseServiceOrder(const std::string& text) {
  // "(1) Wi-Fi" then "(Hardware Port: Wi-Fi, Device: en0)"; "(*) Name" marks
  // a disabled service.
  std::vector<std::string> devices;
  bool enabled = false;
  eachLine(text, [&](std::string_view line) {
    if (line.starts_with("(Hardware Port:")) {
      size_t at = line.find("Device: ");
      if (enabled && at != std::string_view::npos) {
        std::string_view dev = line.substr(at + 8);
        if (!dev.empty() && dev.back() == ')') dev.remove_suffix(1);
        dev = trim(dev);
        if (!dev.empty()) devices.emplace_back(dev);
      }
      enabled = false;
    } else if (line.starts_with("(")) {
      enabled = !line.starts_with("(*)");
    }
  });
  return devices;
}

std::vector<std::string> parseDhcpDNS(const std::string& text) {
  std::vector<std::string> out;
  eachLine(text, [&](std::string_view line) {
    if (!line.starts_with("domain_name_server")) return;
    size_t open = line.find('{'), close = line.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return;
    std::string_view list = line.substr(open + 1, close - open - 1);
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string a(trim(list.substr(0, comma)));
      if (usable(a) && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  });
  return out;
}

std::vector<std::string> parseRouterAdvertisementDNS(const std::string& text) {
  // "\trdnss option (25), length 40 (5):  lifetime 3600s, addr: 2001:db8::1, addr: 2001:db8::2"
  std::vector<std::string> out;
  eachLine(text, [&](std::string_view line) {
    if (!line.starts_with("rdnss option")) return;
    size_t colon = line.find("):");
    if (colon != std::string_view::npos) addIPv6Words(line.substr(colon + 2), out);
  });
  return out;
}

std::vector<std::string> parseDhcpv6DNS(const std::string& text) {
  // "  DNS_SERVERS (23) Length 32: 2001:db8::53, 2001:db8::54"
  std::vector<std::string> out;
  eachLine(text, [&](std::string_view line) {
    if (!line.starts_with("DNS_SERVERS")) return;
    size_t length = line.find("Length ");
    if (length == std::string_view::npos) return;
    size_t colon = line.find(':', length);
    if (colon != std::string_view::npos) addIPv6Words(line.substr(colon + 1), out);
  });
  return out;
}

std::vector<std::string> networkDNSServers() {
  auto order = runStdout(kNetworksetup, {"-listnetworkserviceorder"}, kReadLimit);
  if (order.err) return {};
  std::vector<std::string> out;
  for (const auto& dev : parseServiceOrder(order.output)) {
    // Nothing of the kind on the interface: status 1 and nothing printed.
    auto add = [&](std::vector<std::string> found) {
      for (auto& a : found) {
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
      }
    };
    if (auto packet = runStdout(kIpconfig, {"getpacket", dev}, kReadLimit); !packet.err) {
      add(parseDhcpDNS(packet.output));
    }
    if (auto ra = runStdout(kIpconfig, {"getra", dev}, kReadLimit); !ra.err) {
      add(parseRouterAdvertisementDNS(ra.output));
    }
    if (auto v6 = runStdout(kIpconfig, {"getv6packet", dev}, kReadLimit); !v6.err) {
      add(parseDhcpv6DNS(v6.output));
    }
  }
  return out;
}

}  // namespace velmo
