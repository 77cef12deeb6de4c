#include "service/filter.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <asio/io_context.hpp>
#include <exception>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "base/run.h"
#include "base/settings.h"
#include "base/state.h"
#include "base/version.h"
#include "upstream/forward_failures.h"
#include "dns/listen.h"
#include "dns/server.h"
#include "policy/usage.h"
#include "service/apps.h"
#include "service/checks.h"
#include "service/config_loop.h"
#include "service/control.h"
#include "service/enforce.h"
#include "service/every.h"
#include "service/lists.h"
#include "service/network_watch.h"
#include "system/boot_time.h"

namespace velmo {

namespace {

constexpr std::chrono::seconds kStartErrorSpacing{600};

constexpr const char* kNotAMac =
    "This computer is not a Mac: DNS filtering goes on, but nothing of the computer is set up and no app is closed";

bool markerIsRecent(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  auto mtime = std::chrono::system_clock::from_time_t(st.st_mtime);
  return std::chrono::system_clock::now() - mtime < kStartErrorSpacing;
}

// launchd starts a job with a soft limit of 256 open files, fewer than the
// TCP connections the listeners take (256 each) plus everything else the
// service keeps open. Raise it as far as the hard limit allows, to a number
// that is enough (and that the Mac accepts: it refuses more than OPEN_MAX or
// its per-process maximum, and an unlimited request).
constexpr rlim_t kWantedOpenFiles = 4096;

void raiseOpenFileLimit() {
  struct rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return;
  rlim_t want = kWantedOpenFiles;
#ifdef OPEN_MAX
  want = std::min<rlim_t>(want, OPEN_MAX);
#endif
  if (rl.rlim_max != RLIM_INFINITY) want = std::min(want, rl.rlim_max);
  if (rl.rlim_cur >= want) return;
  struct rlimit raised = rl;
  raised.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    logf("can't raise the open-file limit from {} to {}: {}", uint64_t(rl.rlim_cur), uint64_t(want),
         errnoError("setrlimit", "RLIMIT_NOFILE", errno).text());
  }
}

// The service's last heartbeat (the health file's "at", written every
// minute) against the Mac's boot time: a Mac started since then was switched
// off or restarted; otherwise the service was not running, while the Mac was
// on, from that heartbeat until now, unless the installer stopped it.
void noteTimeNotRunning(Filter& f) {
  auto [last, readable] = readHealth();
  // The installer replacing the service is no event either.
  if (takeInstallerStop(last.At) || !readable) return;
  const Time now = systemNow();
  auto boot = bootTime();
  if (!boot) {
    logf("can't tell when the Mac started: {}", boot.error().text());
    return;
  }
  if (*boot >= last.At || last.At > now) return;
  f.events.record({.kind = event_kind::serviceNotRunning, .began = last.At}, now);
}

}  // namespace

std::string listText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  return out + "]";
}

void Filter::noLongerPaired() {
  paired.store(false);
  engine->setSiteChecks(false);
}

void Filter::setUpstream(const std::string& url, const std::vector<std::string>& bootstrap) {
  std::lock_guard g(mu);
  if (doh && upURL == url) return;
  // A configured server that cannot be built (a URL that does not parse, no
  // bootstrap address) would leave only the fallback: keep the working one.
  if (doh) {
    if (auto usable = dns::newDoHServer(io->get_executor(), url, bootstrap); !usable) {
      logf("upstream: {}", usable.error().text());
      return;
    }
  }
  doh = dns::DoH::newDoH(io->get_executor(), url, bootstrap);
  upURL = url;
  if (selector) {
    selector->setDoH(doh);
  } else {
    dns::UpstreamSelectorOptions o;
    o.switchAfter = timings.dohSwitchAfter;
    o.probeEvery = timings.dohProbe;
    selector = dns::UpstreamSelector::create(io->get_executor(), doh, o);
  }
  if (handler) handler->SetUpstream(selector);
}

std::shared_ptr<dns::UpstreamSelector> Filter::currentSelector() {
  std::lock_guard g(mu);
  return selector;
}

std::shared_ptr<dns::DoH> Filter::currentDoH() {
  std::lock_guard g(mu);
  return doh;
}

void Filter::reportStartError(StopToken stop, const std::vector<std::string>& addrs,
                              const std::string& problem) {
  Health h;
  h.At = systemNow();
  h.Version = kVersion;
  h.Listen = addrs;
  h.StartError = problem;
  writeHealth(h);
  if (!api) return;
  std::string marker = dataFile("start-error-reported");
  if (markerIsRecent(marker)) return;
  // The marker goes first, so a report that fails is not repeated within ten minutes either.
  (void)writeFileAtomic(marker, "", 0644, /*exactMode=*/true);
  Stats st;
  st.Version = kVersion;
  st.StartError = problem;
  auto [cfg, err] = api->Config(Call{timings.startErrorDeadline, stop}, st);
  if (err) logf("couldn't report the start error: {}", err.text());
}

namespace {

Error runFilterGuarded(StopToken stop, const std::vector<std::string>& requested,
                       const ServiceTimings& timings, const std::function<void()>& whileStillAnswering) {
  // One filter per data directory: a second one leaves everything of the
  // first (its socket, its files, its health) alone.
  auto runLock = RunLock::take();
  if (!runLock) return runLock.error();
  raiseOpenFileLimit();

  // 2. Starting configuration and the engine.
  ServerConfig cfg = loadCachedConfig();
  Engine engine(cfg);

  // 3-4. The record of the service.
  Filter f;
  f.engine = &engine;
  f.listen = requested;
  f.started = systemNow();
  f.timings = timings;
  f.actsOnComputer = onMac();
  if (!f.actsOnComputer) {
    // Said once: in the log now, in every health file as a problem.
    logf("{}", kNotAMac);
    f.problems.set("mac", kNotAMac);
  }

  // The handler outlives the loop below, whose coroutines use it.
  dns::Handler handler(engine, timings.queryDeadline);

  // The loop that serves DNS and HTTP for the whole run. On one thread a
  // forwarded query is faster, but a stall of that thread (a TLS handshake, a
  // busy computer) lets a burst overflow the UDP socket: on several threads
  // the socket keeps being read.
  dns::IoRunner io;
  f.io = &io.context();

  // HTTP clients must go before the loop they run on: drop the service's
  // references on every way out (queries still in flight hold their own).
  struct ReleaseClients {
    Filter& f;
    dns::Handler& h;
    ~ReleaseClients() {
      h.SetUpstream(nullptr);
      std::lock_guard g(f.mu);
      f.handler = nullptr;
      f.api.reset();
      // Requests still under way end now, while the loop runs: their
      // coroutines hold the upstream and would otherwise never let it go.
      if (f.doh) f.doh->shutdown(std::chrono::seconds(2));
      f.doh.reset();
      if (f.selector) f.selector->stop();
      f.selector.reset();
      // Failed forwards counted since the last line are not lost with the service.
      dns::forwardFailures().logRest();
    }
  } release{f, handler};

  // 5-8. What is stored: usage, the time block, verdicts, lists.
  engine.setUsage(loadUsage(usagePath()));
  engine.UpdateTimeBlock();
  engine.loadVerdicts(verdictsPath());
  loadListsFromDisk(engine, cfg);

  // 9-10. The upstream and the handler.
  f.setUpstream(cfg.Upstream.URL, cfg.Upstream.Bootstrap);
  {
    std::lock_guard g(f.mu);
    f.handler = &handler;
    handler.SetUpstream(f.selector);
  }

  // 11. The pairing state and the cloud service client.
  if (auto state = loadState(); !state) {
    logf("not paired ({}): filtering with the built-in settings", state.error().text());
  } else {
    auto client = f.currentDoH()->httpClient(timings.serviceRequestTimeout);
    f.api = std::make_shared<API>(apiBaseURL(), state->DeviceToken, client);
    f.paired.store(true);
  }
  // Sites are noted for a verdict only while something will take them.
  engine.setSiteChecks(f.paired.load());

  // 12-13. Listen, falling back to other loopback addresses when port 53 is taken.
  std::vector<std::string> addrs = requested;
  auto servers = dns::listenDNS(io.context(), handler, addrs);
  if (!servers) {
    Error last = servers.error();
    for (const auto& alt : dns::fallbackListen(last)) {
      logf("can't listen on {} ({}); trying {}", listText(requested), last.text(), listText(alt));
      servers = dns::listenDNS(io.context(), handler, alt);
      if (servers) {
        addrs = alt;
        break;
      }
      last = servers.error();
    }
    // 14. The failure path.
    if (!servers) {
      std::string problem = dns::startProblem(last);
      logf("can't start: {}", problem);
      f.reportStartError(stop, requested, problem);
      sleepFor(stop, timings.failedStartWait);
      return Error::New("can't start the DNS filter: " + problem);
    }
  }

  // 15. Listening.
  f.listen = addrs;
  setListenAddrs(addrs);
  logf("Velmō Guard {} filtering on {}", kVersion, listText(addrs));

  // The command line's questions about the filter's current state. The
  // filter works without it.
  std::unique_ptr<ControlSocket> control;
  if (auto c = ControlSocket::open(controlSocketPath(), handler, io.context()); c) {
    control = std::move(c).value();
    f.controlSocket = controlSocketPath();
  } else {
    logf("can't open the control socket: {}", c.error().text());
  }

  // Before the first health write replaces the last heartbeat.
  noteTimeNotRunning(f);

  // 16. The schedule, one task each.
  // Each task's thread carries its name. A task that can have nothing to do
  // for the whole run is not started, so it costs no wake-ups: app closing
  // and the app scan where the service does not act on the computer. The
  // pending-site check runs below, on its own timing.
  struct Task {
    const char* name;
    std::chrono::milliseconds interval;
    std::function<void(StopToken)> action;
    bool wanted = true;
  };
  std::vector<Task> schedule = {
      // Enforce, then report health with protecting = enforcement succeeded.
      // Failed forwards of the last minute that no failure since has logged.
      {"enforce", timings.enforce,
       [&](StopToken s) {
         writeHealth(f, enforceAndReport(f), s);
         dns::forwardFailures().flush();
       }},
      {"app-close", timings.appClose, [&](StopToken) { closePrograms(f); }, f.actsOnComputer},
      {"app-scan", timings.appScan, [&](StopToken) { scanApps(f); }, f.actsOnComputer},
      {"time-check", timings.timeCheck, [&](StopToken) { checkTime(f); }},
      {"save", timings.save,
       [&](StopToken) {
         engine.saveVerdicts(verdictsPath());
         engine.usage()->save(usagePath());
       }},
      {"list-refresh", timings.listRefresh, [&](StopToken s) { refreshLists(f, s, false); }},
  };
  // Every way out of here, a stop or an exception unwinding, stops the tasks:
  // each is asked to stop, tools still running are ended (a hung tool must
  // not hold up the stop), and every thread is waited for.
  TaskGroup tasks(endRunningTools);
  for (auto& t : schedule) {
    if (t.wanted) tasks.start(t.interval, t.action, t.name);
  }
  // 8. The configuration loop keeps its own timing, and so does the network
  // watch, woken by the system's notifications.
  tasks.run([&f](StopToken token) { configLoop(f, token); }, "config");
  // The pending-site check sleeps until a site is noted; it is not started
  // when the computer is not paired (pairing only ever happens before the
  // service starts).
  if (f.paired.load()) tasks.run([&f](StopToken token) { pendingCheckLoop(f, token); }, "pending-check");
  tasks.run([&f](StopToken token) { networkWatchLoop(f, token); }, "network-watch");

  // 17. Run until told to stop.
  sleepUntil(stop, std::chrono::steady_clock::time_point::max());

  // Shutdown. The tasks end first, so that no periodic save of an older copy
  // can land after the stop's saves: these are the last writes.
  tasks.stop();
  engine.saveVerdicts(verdictsPath());
  engine.usage()->save(usagePath());
  if (whileStillAnswering) whileStillAnswering();
  for (auto& s : *servers) s->Shutdown();
  return {};
}

}  // namespace

Error runFilter(StopToken stop, const std::vector<std::string>& listen, const ServiceTimings& timings,
                const std::function<void()>& whileStillAnswering) {
  try {
    return runFilterGuarded(stop, listen, timings, whileStillAnswering);
  } catch (const std::exception& e) {
    // The crash guard: leave the reason where status and the installer look.
    Health h;
    h.At = systemNow();
    h.Version = kVersion;
    h.StartError = std::string("crashed while starting: ") + e.what();
    writeHealth(h);
    throw;
  }
}

}  // namespace velmo
