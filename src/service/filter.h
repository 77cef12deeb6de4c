// The long-running filter: start-up from what is stored, the DNS listeners,
// the schedule of periodic tasks, and shutdown.
#pragma once

#include <atomic>
#include <climits>
#include <functional>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include "base/stop.h"
#include <string>
#include <vector>

#include "api/api.h"
#include "apps/inventory.h"
#include "base/clock.h"
#include "base/error.h"
#include "upstream/doh.h"
#include "dns/handler.h"
#include "upstream/upstream_selector.h"
#include "dns/listen_addrs.h"
#include "policy/engine.h"
#include "service/health.h"
#include "service/lists.h"
#include "service/protection_events.h"

namespace asio {
class io_context;
}

namespace velmo {

using namespace std::chrono_literals;

// The service's intervals and waits. Tests shrink them; nothing else changes them.
struct ServiceTimings {
  std::chrono::milliseconds enforce = 60s;
  std::chrono::milliseconds appClose = 3s;
  std::chrono::milliseconds appScan = 1h;
  std::chrono::milliseconds timeCheck = 15s;
  std::chrono::milliseconds pendingCheck = 3s;
  std::chrono::milliseconds save = 60s;
  std::chrono::milliseconds listRefresh = 1h;
  std::chrono::milliseconds failedStartWait = 30s;
  std::chrono::milliseconds queryDeadline = 8s;
  std::chrono::milliseconds checkDeadline = 45s;
  std::chrono::milliseconds startErrorDeadline = 20s;
  std::chrono::milliseconds serviceRequestTimeout = 30s;
  std::chrono::milliseconds listRequestTimeout = 300s;
  std::chrono::seconds listFreshFor = 24h;
  // Enforcement and the health file.
  std::chrono::milliseconds dnsSecondLook = 2s;
  std::chrono::milliseconds listsGrace = 600s;
  // The configuration loop: one second of the configured RefreshSeconds, the
  // deadline of one fetch and the longest wait after a failed one.
  std::chrono::milliseconds configSecond = 1s;
  std::chrono::milliseconds configDeadline = 30s;
  std::chrono::milliseconds configFailedWait = 120s;
  // Away from DoH: how long every DoH server must be unreachable before the
  // network's own DNS servers are used, how often DoH is probed meanwhile, how
  // often the network watch looks at the links without the system's word of a
  // change (networkPoll, a safety net, where the system tells of changes;
  // networkWatch where it does not), how often the network's servers are read
  // while DoH fails, and how long a state away from DoH lasts before it is a
  // problem.
  std::chrono::milliseconds dohSwitchAfter = 2s;
  std::chrono::milliseconds dohProbe = 1s;
  std::chrono::milliseconds networkPoll = 60s;
  std::chrono::milliseconds networkWatch = 2s;
  std::chrono::milliseconds networkReread = 10s;
  std::chrono::milliseconds forwardingProblem = 180s;
};

// The record of the running service.
struct Filter {
  Engine* engine = nullptr;
  dns::Handler* handler = nullptr;

  std::mutex mu;  // guards doh, upURL and selector
  std::shared_ptr<dns::DoH> doh;
  std::string upURL;
  // The handler's upstream: DoH, or the network's own DNS while no DoH
  // server can be reached. Holds the current doh.
  std::shared_ptr<dns::UpstreamSelector> selector;
  std::shared_ptr<dns::UpstreamSelector> currentSelector();
  // The network watch's own: whether DoH was away at its last run, and when
  // it last read the network's DNS servers.
  bool networkAway = false;
  std::chrono::steady_clock::time_point networkReadAt{};
  // ... and what the links looked like at its last run, and when.
  std::string networkLinks;
  std::chrono::steady_clock::time_point networkWatchedAt{};
  Time networkWatchedWall{};
  // ... and a clock that also counts the time the Mac slept, at that run:
  // the wall clock moving otherwise than it was set by hand.
  std::chrono::nanoseconds networkWatchedAwakeOrAsleep{};

  // The protection timeline ("protection-events.json").
  ProtectionEvents events;
  // Enforcement's own: whether a pass has run (the first one of a start sets
  // the computer up: what it puts back is not an event), and the network
  // services it has seen (a service new since then, a network plugged in, is
  // set up, not put back).
  std::atomic<bool> enforcedOnce{false};
  std::set<std::string> knownServices;

  std::shared_ptr<const API> api;  // set at start when paired; never replaced
  std::atomic<bool> paired{false};

  std::mutex timeMu;  // guards lastTimeBlock
  std::string lastTimeBlock;

  // Whether the service acts on this computer (onMac, read once at start):
  // off it, enforcement, the firewall anchor, the DNS cache flush and app
  // closing stay off, and DNS is answered as everywhere.
  bool actsOnComputer = true;

  Problems problems;
  AppInventory apps;  // installed and running apps, reported with the statistics
  std::vector<std::string> listen;
  std::string controlSocket;  // its path once open, for the health file
  Time started{};
  ServiceTimings timings;
  asio::io_context* io = nullptr;

  // The last successful configuration fetch as nanoseconds since the epoch,
  // kNeverCheckedIn until the first one. One atomic word: the configuration
  // loop replaces it, the health write reads it.
  static constexpr int64_t kNeverCheckedIn = INT64_MIN;
  std::atomic<int64_t> checkedInNs{kNeverCheckedIn};
  void setCheckedIn(Time t) { checkedInNs.store(t.time_since_epoch().count()); }
  std::optional<Time> checkedIn() const {
    int64_t ns = checkedInNs.load();
    if (ns == kNeverCheckedIn) return std::nullopt;
    return Time{std::chrono::nanoseconds(ns)};
  }

  // The engine runs a configuration from the cloud service that is not yet
  // in "config.json"; only the configuration loop uses it.
  std::atomic<bool> configUnsaved{false};

  // How overlapping list refreshes (the hourly task and the configuration
  // loop) share the work; no download holds a lock.
  ListRefreshes listRefreshes;

  // The cloud service answered that this computer is no longer paired: no
  // further calls to it until the process restarts, and no sites are noted
  // for checks that will never come. Filtering goes on.
  void noLongerPaired();

  // Makes the given DNS-over-HTTPS upstream current; a change of bootstrap
  // addresses alone does not rebuild it.
  void setUpstream(const std::string& url, const std::vector<std::string>& bootstrap);
  std::shared_ptr<dns::DoH> currentDoH();

  // Writes the health file of a failed start and reports it to the cloud
  // service, at most once every ten minutes.
  void reportStartError(StopToken stop, const std::vector<std::string>& listen, const std::string& problem);
};

// Runs the filter until `stop` is requested. No error after a clean stop;
// "can't start the DNS filter: %s" when it could not listen. On a stop,
// `whileStillAnswering` runs after every periodic task has ended and before
// the listeners close, so what it does (giving the DNS back) happens while
// the filter still answers.
Error runFilter(StopToken stop, const std::vector<std::string>& listen, const ServiceTimings& timings = {},
                const std::function<void()>& whileStillAnswering = {});


// "[a b c]": a list as the log prints it.
std::string listText(const std::vector<std::string>& v);

}  // namespace velmo
