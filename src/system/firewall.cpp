#include "system/firewall.h"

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

}  // namespace

std::string firewallRules() {
  std::string rules = "block drop out quick on ! lo0 proto { tcp udp } to any port { 53 853 }\n";
  rules += "block drop out quick on ! lo0 proto { tcp udp } to {";
  for (const char* addr : kResolverAddrs) {
    rules += ' ';
    rules += addr;
  }
  rules += " } port 443\n";
  return rules;
}

Error enforceFirewall() {
  // A failing listing simply lacks the marker.
  auto listing = run(kPfctl, {"-a", kAnchor, "-s", "rules"});
  if (countMarkers(listing.output) < 2) {
    auto load = runWithInput(kPfctl, {"-a", kAnchor, "-f", "-"}, firewallRules());
    if (load.err) return Error::Wrap(load.err.text() + " (" + quoteOutput(load.output) + ")", load.err);
    logf("firewall rules put back");
  }
  auto info = run(kPfctl, {"-s", "info"});
  if (info.output.find("Status: Enabled") == std::string::npos) {
    auto enable = run(kPfctl, {"-E"});
    if (enable.err && enable.output.find("already enabled") == std::string::npos) {
      return Error::Wrap(enable.err.text() + " (" + quoteOutput(enable.output) + ")", enable.err);
    }
  }
  return {};
}

}  // namespace velmo
