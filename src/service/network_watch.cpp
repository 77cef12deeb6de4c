#include "service/network_watch.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/file.h"
#include "base/log.h"
#include "service/enforce.h"
#include "service/every.h"
#include "service/filter.h"
#include "service/network_events.h"
#include "system/firewall.h"
#include "system/network_dns.h"

namespace velmo {

namespace {

void openFirewallTo(Filter& f, const std::vector<std::string>& servers) {
  if (!f.actsOnComputer) return;
  setFirewallNetworkDNS(servers);
  // Only what was gone after enforcement had set the Mac up is an event: at
  // the start both find the anchor empty.
  const bool setUp = f.enforcedOnce.load();
  FirewallFindings found;
  if (auto err = enforceFirewall(&found)) logf("firewall: {}", err.text());
  if (setUp) noteFirewallFindings(f, found);
}

// What the computer's links look like: every interface but the loopback,
// whether it is up and running, and its IPv4 and IPv6 addresses. Read from
// the kernel (no tool), so it costs nothing to look every few seconds.
std::string linkState() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<std::string> parts;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name || (i->ifa_flags & IFF_LOOPBACK)) continue;
    std::string p = i->ifa_name;
    p += (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING) ? "+" : "-";
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      p.append(reinterpret_cast<const char*>(&a->sin_addr), sizeof a->sin_addr);
    } else if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      p.append(reinterpret_cast<const char*>(&a->sin6_addr), sizeof a->sin6_addr);
    }
    parts.push_back(std::move(p));
  }
  ::freeifaddrs(list);
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) out += p + '\n';
  return out;
}

// The Mac's steady clock stops while it sleeps and the wall clock does not:
// between two runs a few seconds apart, wall time far ahead of steady time
// means the computer slept (and woke, perhaps on another network).
constexpr std::chrono::seconds kSleepGap{10};

// A clock that goes on while the Mac sleeps and that nobody sets: beside it,
// the wall clock moves only as much as it, unless someone set the time.
std::chrono::nanoseconds awakeOrAsleepNow() {
  timespec ts{};
#if defined(__APPLE__)
  ::clock_gettime(CLOCK_MONOTONIC, &ts);  // counts sleep on the Mac
#elif defined(CLOCK_BOOTTIME)
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
#else
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Test-only: VELMO_GUARD_TEST_CLOCK_SHIFT_FILE names a file holding seconds
// added to the wall clock as the watch reads it, so a test sets the clock of
// its service back or forward without touching the machine's. Null when unset.
const char* clockShiftFile() {
  static const char* file = [] {
    const char* f = std::getenv("VELMO_GUARD_TEST_CLOCK_SHIFT_FILE");
    return f && *f ? f : nullptr;
  }();
  return file;
}

// The wall clock as the watch reads it.
Time watchedWallNow() {
  const char* shiftFile = clockShiftFile();
  Time now = systemNow();
  if (!shiftFile) return now;
  auto text = readFile(shiftFile, 64);
  if (!text) return now;
  try {
    return now + std::chrono::seconds(std::stoll(*text));
  } catch (const std::exception&) {
    return now;
  }
}

// A wall clock moved by more than this beyond the clock that counts sleep was set.
constexpr std::chrono::seconds kClockStep{60};

// Notes the wall clock set back or forward since the last run.
void noteClockStep(Filter& f, Time wall, std::chrono::nanoseconds awakeOrAsleep) {
  const auto step = std::chrono::round<std::chrono::seconds>((wall - f.networkWatchedWall) -
                                                             (awakeOrAsleep - f.networkWatchedAwakeOrAsleep));
  if (step > -kClockStep && step < kClockStep) return;
  const std::string detail = (step < decltype(step)::zero() ? "back " : "forward ") +
                             durationText(step < decltype(step)::zero() ? -step : step);
  logf("the clock was set {}", detail);
  f.events.record({.kind = event_kind::clockChanged, .detail = detail});
}

}  // namespace

void watchNetwork(Filter& f) {
  auto selector = f.currentSelector();
  if (!selector) return;

  const auto now = std::chrono::steady_clock::now();
  const auto wall = watchedWallNow();
  const auto awakeOrAsleep = awakeOrAsleepNow();
  std::string links = linkState();
  const bool first = f.networkWatchedAt == std::chrono::steady_clock::time_point{};
  const bool woke = f.networkWatchedAt != std::chrono::steady_clock::time_point{} &&
                    (wall - f.networkWatchedWall) - (now - f.networkWatchedAt) > kSleepGap;
  const bool linksChanged = f.networkWatchedAt != std::chrono::steady_clock::time_point{} && links != f.networkLinks;
  if (!first) noteClockStep(f, wall, awakeOrAsleep);
  f.networkWatchedAt = now;
  f.networkWatchedWall = wall;
  f.networkWatchedAwakeOrAsleep = awakeOrAsleep;
  f.networkLinks = std::move(links);
  if (woke || linksChanged) {
    // No pooled connection survives that for sure; a dead one would hold
    // the first queries until their deadline.
    selector->networkChanged();
    f.networkReadAt = {};  // and the network's servers are read again
  }
  if (first || woke || linksChanged) {
    // The network's servers are known on every network, not only once DoH
    // fails: ipv4only.arpa is always theirs to answer, on an IPv6-only
    // network their DNS64 gives the NAT64 prefix DoH may need, and the moment
    // DoH goes dark the selector asks them at once. So the anchor lets the
    // service (and only it) reach exactly those servers from the start.
    auto servers = networkDNSServers();
    f.networkReadAt = now;
    if (selector->setNetworkServers(servers)) logf("network DNS servers: {}", listText(servers));
    openFirewallTo(f, servers);
  }

  const auto st = selector->status();
  const bool away = st.dohFailing || st.path != dns::Path::doh;
  if (!away) {
    f.networkAway = false;
    return;
  }
  if (f.networkAway && f.networkReadAt != std::chrono::steady_clock::time_point{} &&
      now - f.networkReadAt < f.timings.networkReread) {
    return;
  }
  f.networkAway = true;
  f.networkReadAt = now;
  auto servers = networkDNSServers();
  const bool changed = selector->setNetworkServers(servers);
  if (changed) logf("network DNS servers: {}", listText(servers));
  // Every read also checks the anchor: an enforcement pass that ran with the
  // servers of a moment ago may have loaded those.
  openFirewallTo(f, servers);
  if (changed) selector->networkChanged();
}

void networkWatchLoop(Filter& f, StopToken stop) {
  // Shared with the selector's hook, which may still be running on another
  // thread as this task ends.
  auto events = std::make_shared<NetworkEvents>();
  // A test's shifted wall clock sends no system event: look at it as often
  // as where the system tells of nothing.
  const bool hears = events->hearsNetwork() && !clockShiftFile();
  const auto poll = hears ? f.timings.networkPoll : f.timings.networkWatch;
  std::shared_ptr<dns::UpstreamSelector> hooked;
  while (!stop.stop_requested()) {
    // The selector is made at start; hooked again should it be replaced.
    if (auto sel = f.currentSelector(); sel && sel != hooked) {
      sel->onChange([events] { events->nudge(); });
      if (hooked) hooked->onChange(nullptr);
      hooked = std::move(sel);
    }
    guarded([&] { watchNetwork(f); });
    auto wait = poll;
    if (f.networkAway) {
      // The next read of the network's servers is due networkReread after
      // the last one.
      const auto due = f.networkReadAt + f.timings.networkReread - std::chrono::steady_clock::now();
      wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(due) + std::chrono::milliseconds(5),
                        std::chrono::milliseconds(5), f.timings.networkReread);
    }
    events->wait(stop, wait);
  }
  if (hooked) hooked->onChange(nullptr);
}

}  // namespace velmo
