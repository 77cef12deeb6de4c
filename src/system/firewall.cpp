#include "system/firewall.h"

#include <mutex>
#include <string_view>

#include "base/log.h"
#include "base/run.h"
#include "system/dns_settings.h"

namespace velmo {

namespace {

constexpr const char* kPfctl = "/sbin/pfctl";

size_t countMarkers(std::string_view text) {
  const std::string_view marker = kRuleMarker;
  size_t n = 0;
  for (size_t pos = text.find(marker); pos != std::string_view::npos; pos = text.find(marker, pos + marker.size())) {
    ++n;
  }
  return n;
}

// Each pass rule comes back from the listing expanded per protocol and
// server, "pass out quick on ! lo0 inet proto udp from any to 192.0.2.53 port = 53 user = 0 keep state".
bool passRulesMatch(std::string_view listing, const std::vector<std::string>& servers) {
  size_t passes = 0;
  size_t matched = 0;
  while (!listing.empty()) {
    size_t nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    if (line.starts_with("pass ")) {
      ++passes;
      for (const auto& s : servers) {
        if (line.find(" to " + s + " port = 53 user = 0") != std::string_view::npos) {
          ++matched;
          break;
        }
      }
    }
    if (nl == std::string_view::npos) break;
    listing.remove_prefix(nl + 1);
  }
  return passes == matched && matched == 2 * servers.size();
}

std::mutex networkDNSMu;
std::vector<std::string> networkDNS;  // guarded by networkDNSMu

}  // namespace

void setFirewallNetworkDNS(std::vector<std::string> servers) {
  std::lock_guard g(networkDNSMu);
  networkDNS = std::move(servers);
}

std::vector<std::string> firewallNetworkDNS() {
  std::lock_guard g(networkDNSMu);
  return networkDNS;
}

std::string firewallRules() { return firewallRules(firewallNetworkDNS()); }

std::string firewallRules(const std::vector<std::string>& servers) {
  std::string rules;
  if (!servers.empty()) {
    rules = "pass out quick on ! lo0 proto { tcp udp } to {";
    for (const auto& s : servers) rules += ' ' + s;
    rules += " } port 53 user 0\n";
  }
  rules += "block drop out quick on ! lo0 proto { tcp udp } to any port { 53 853 }\n";
  rules += "block drop out quick on ! lo0 proto { tcp udp } to {";
  for (const char* addr : kResolverAddrs) {
    rules += ' ';
    rules += addr;
  }
  rules += " } port 443\n";
  return rules;
}

Error enforceFirewall(FirewallFindings* found) {
  FirewallFindings ignored;
  FirewallFindings& f = found ? *found : ignored;
  // A failing listing simply lacks the marker.
  const auto servers = firewallNetworkDNS();
  auto listing = run(kPfctl, {"-a", kAnchor, "-s", "rules"});
  const bool missing = countMarkers(listing.output) < 2;
  f.rulesMissing = missing && !listing.err;
  if (missing || !passRulesMatch(listing.output, servers)) {
    auto load = runWithInput(kPfctl, {"-a", kAnchor, "-f", "-"}, firewallRules(servers));
    if (load.err) {
      f.failed = true;
      return Error::Wrap(load.err.text() + " (" + quoteOutput(load.output) + ")", load.err);
    }
    logf("firewall rules put back");
  }
  auto info = run(kPfctl, {"-s", "info"});
  if (info.output.find("Status: Enabled") == std::string::npos) {
    f.disabled = !info.err;
    auto enable = run(kPfctl, {"-E"});
    if (enable.err && enable.output.find("already enabled") == std::string::npos) {
      f.failed = true;
      return Error::Wrap(enable.err.text() + " (" + quoteOutput(enable.output) + ")", enable.err);
    }
  }
  return {};
}

}  // namespace velmo
