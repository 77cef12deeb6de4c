// The health write of the running service: the computer's DNS servers as it
// really uses them, the adult list, the problems and the last check-in.
#include <algorithm>

#include "base/version.h"
#include "dns/listen.h"
#include "service/every.h"
#include "service/filter.h"
#include "service/health.h"
#include "system/dns_settings.h"

namespace velmo {

namespace {

// True when every server is one of the filter's own addresses (as text).
bool usesFilter(const std::vector<std::string>& servers, const std::vector<std::string>& own) {
  return std::all_of(servers.begin(), servers.end(),
                     [&](const std::string& s) { return std::find(own.begin(), own.end(), s) != own.end(); });
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

void writeHealth(Filter& f, bool protecting, StopToken stop) {
  std::vector<std::string> own = dns::listenIPs(f.listen);
  // Off a Mac the computer's DNS settings are not the filter's: not read.
  auto [servers, found] = f.actsOnComputer ? systemDNSServers() : std::pair<std::vector<std::string>, bool>{};
  // A reading that does not point at the filter may be caught mid-change (a
  // network coming up, enforcement just putting the servers back): look again.
  if (found && !usesFilter(servers, own)) {
    // A stop ends the look and the write: the stop's saves are the last writes.
    if (!sleepFor(stop, f.timings.dnsSecondLook)) return;
    std::tie(servers, found) = systemDNSServers();
  }
  if (found) {
    protecting = usesFilter(servers, own);
    f.problems.set("dns", protecting ? "" : "This computer's DNS is " + joined(servers) + ", not the filter");
  }

  auto sizes = f.engine->ListSizes();
  auto adult = sizes.find("adult");
  bool inGrace = systemNow() - f.started <= f.timings.listsGrace;
  bool haveAdult = adult != sizes.end() && adult->second > 0;
  f.problems.set("lists", inGrace || haveAdult ? "" : "The list of adult sites hasn't downloaded yet");

  // Away from DoH for a while: the parents should know. On the network's own
  // DNS the filtering goes on; with no DNS server at all, nothing loads.
  std::string forwarding;
  std::optional<Time> forwardingSince;
  if (auto sel = f.currentSelector()) {
    const auto st = sel->status();
    forwarding = dns::pathName(st.path);
    forwardingSince = st.since;
    std::string problem;
    if (st.path != dns::Path::doh && systemNow() - st.since >= f.timings.forwardingProblem) {
      problem = st.path == dns::Path::network
                    ? "Velmō can't reach its encrypted DNS servers on this network, so it is using the "
                      "network's own DNS servers; filtering goes on"
                    : "Velmō can't reach any DNS server on this network, so websites won't open";
    }
    f.problems.set("forwarding", problem);
    // On the network's own DNS for as long: an event until DoH is back.
    const Time now = systemNow();
    if (st.path == dns::Path::network && now - st.since >= f.timings.forwardingProblem) {
      f.events.record({.kind = event_kind::networkDNS, .ongoing = true, .began = st.since}, now);
    } else {
      f.events.update([&](Timeline& t) { t.settle(event_kind::networkDNS, now); }, now);
    }
  }

  // The protection timeline: the last day's events as one problem, the
  // newest in the file.
  const Timeline timeline = f.events.read();
  f.problems.set("protection", protectionSummary(timeline.events, systemNow()));

  Health h;
  h.At = systemNow();
  h.Version = kVersion;
  h.Listen = f.listen;
  h.Protecting = protecting;
  if (found) h.SystemDNS = servers;
  h.Lists = f.engine->ListSizes();
  h.Problems = f.problems.list();
  h.CheckedIn = f.checkedIn();
  h.Forwarding = forwarding;
  h.ForwardingSince = forwardingSince;
  h.ControlSocket = f.controlSocket;
  h.ProtectionEvents = timeline.newest(kEventsShown);
  writeHealth(h);
}

}  // namespace velmo
