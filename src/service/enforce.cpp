#include "service/enforce.h"

#include "base/log.h"
#include "service/filter.h"
#include "system/dns_settings.h"

namespace velmo {

namespace {

std::string joined(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

std::string firewallDetail(const FirewallFindings& fw) {
  std::vector<std::string> what;
  if (fw.rulesMissing) what.push_back("rules removed");
  if (fw.disabled) what.push_back("turned off");
  return joined(what, ", ");
}

// What the pass found, as occurrences for the timeline; a kind not found
// settles its open event. The first pass of a start sets the computer up
// (after a restart of the Mac the packet filter is off and its rules gone):
// nothing it puts back is an event.
void noteFindings(Filter& f, const EnforceFindings& found) {
  std::vector<std::string> dns;
  bool dnsFailing = false;
  for (const auto& d : found.dns) {
    if (!f.knownServices.contains(d.service)) continue;
    dns.push_back(d.service + " to " + d.was);
    dnsFailing = dnsFailing || !d.putBack;
  }
  f.knownServices.insert(found.services.begin(), found.services.end());
  if (!f.enforcedOnce.exchange(true)) return;

  const Time now = systemNow();
  f.events.update(
      [&](Timeline& t) {
        auto note = [&](const char* kind, bool foundIt, bool failing, std::string detail) {
          if (foundIt) {
            t.record({.kind = kind, .detail = std::move(detail), .ongoing = failing}, now);
          } else {
            t.settle(kind, now);
          }
        };
        const FirewallFindings& fw = found.firewall;
        note(event_kind::dnsChanged, !dns.empty(), dnsFailing, joined(dns, "; "));
        note(event_kind::firewallChanged, fw.rulesMissing || fw.disabled, fw.failed, firewallDetail(fw));
        note(event_kind::browserSettingsChanged, !found.browser.changed.empty(), found.browser.failed,
             joined(found.browser.changed, ", "));
      },
      now);
}

}  // namespace

void noteFirewallFindings(Filter& f, const FirewallFindings& fw) {
  if (!f.enforcedOnce.load() || !(fw.rulesMissing || fw.disabled)) return;
  f.events.record({.kind = event_kind::firewallChanged, .detail = firewallDetail(fw), .ongoing = fw.failed});
}

bool enforceAndReport(Filter& f) {
  if (!f.actsOnComputer) return false;
  EnforceFindings found;
  Error err = enforceSystem(f.engine->Config(), &found);
  noteFindings(f, found);
  if (err) {
    logf("enforce: {}", err.text());
    f.problems.set("enforce", "Couldn't set up this computer: " + err.text());
    return false;
  }
  f.problems.set("enforce", "");
  return true;
}

}  // namespace velmo
