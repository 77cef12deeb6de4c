// The cost of one app-closing pass, the task that runs every 3 seconds for
// the life of the computer: 500 or 3 000 processes listed, most of them
// inside app bundles, in approved-only mode with the built-in blocked browsers. Nothing
// is ended (every app is allowed and no browser runs), so each iteration is
// the steady state. Reported: this process's CPU time per pass (the tools'
// own time apart), tool runs per pass, the tools' CPU time per pass and the
// ownership walks per pass (none once every executable was walked). And
// the cost of judging a program by its code: a pass with 200 MB executables.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <utility>

#include "apps/bundle.h"
#include "apps/closing.h"
#include "apps/code_digest.h"
#include "apps/places.h"
#include "apps/signing.h"
#include "apps/processes.h"
#include "policy/config.h"
#include "support/fakemac.h"
#include "support/mac_apps.h"

namespace {

using velmo::testing::FakeMac;
using velmo::testing::MacApps;

double childrenCPU() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_AppClosingPass(benchmark::State& state) {
  FakeMac mac;
  MacApps apps(mac);
  std::unordered_set<std::string> allowed;
  // N apps with 4 processes each (the main executable twice, a helper and an
  // agent), plus N command-line programs under the root: 5 N processes.
  const int n = int(state.range(0));
  for (int i = 0; i < n; ++i) {
    std::string n = "App" + std::to_string(i);
    apps.app("/Applications/" + n + ".app", n, n);
    apps.program("/Applications/" + n + ".app/Contents/MacOS/" + n + " Helper");
    apps.app("/Applications/" + n + ".app/Contents/Library/LoginItems/Agent.app", "Agent", "Agent",
             {{"LSUIElement", "<true/>"}});
    apps.program("/usr/local/bin/tool" + std::to_string(i));
    allowed.insert("app" + std::to_string(i));
    for (const std::string& p :
         {"/Applications/" + n + ".app/Contents/MacOS/" + n, "/Applications/" + n + ".app/Contents/MacOS/" + n,
          "/Applications/" + n + ".app/Contents/MacOS/" + n + " Helper",
          "/Applications/" + n + ".app/Contents/Library/LoginItems/Agent.app/Contents/MacOS/Agent",
          "/usr/local/bin/tool" + std::to_string(i)}) {
      apps.start(p);
    }
  }
  const std::vector<std::string> blocked = velmo::Defaults().Browser.BlockedPrograms;
  velmo::AppInventory inv;
  velmo::clearBundleCache();
  // The first passes read every bundle once (as many as each pass's tool
  // budget allows); the figures are for the passes after them.
  for (size_t read = size_t(-1); read != mac.callsOf("/usr/bin/plutil").size();) {
    read = mac.callsOf("/usr/bin/plutil").size();
    velmo::closeBlockedPrograms(blocked);
    velmo::closeUnallowedApps(allowed, inv);
  }
  size_t calls0 = mac.calls().size();
  size_t plutil0 = mac.callsOf("/usr/bin/plutil").size();
  uint64_t walks0 = velmo::adminPlaceWalks();
  double child0 = childrenCPU();
  for (auto _ : state) {
    velmo::closeBlockedPrograms(blocked);
    velmo::closeUnallowedApps(allowed, inv);
  }
  double passes = double(state.iterations());
  state.counters["tool_runs_per_pass"] = double(mac.calls().size() - calls0) / passes;
  state.counters["plutil_runs_per_pass"] = double(mac.callsOf("/usr/bin/plutil").size() - plutil0) / passes;
  state.counters["tool_cpu_ms_per_pass"] = (childrenCPU() - child0) * 1e3 / passes;
  // Ownership walks of executables' paths: none while nothing changed.
  state.counters["place_walks_per_pass"] = double(velmo::adminPlaceWalks() - walks0) / passes;
  auto listed = velmo::listProcesses();
  state.counters["processes_listed"] = listed ? double(listed->size()) : -1;
  state.counters["plutil_runs_total"] = double(mac.callsOf("/usr/bin/plutil").size());
}
BENCHMARK(BM_AppClosingPass)->Unit(benchmark::kMillisecond)->Iterations(20)->Arg(100)->Arg(600);

// Block mode with a blocked browser an administrator installed whose
// executable is 200 MB, and a 200 MB ad-hoc program of the child's running
// (not the browser's code, so it keeps running): the child's program is
// judged by its code, the digest of each file computed once. Reported: the
// first pass (both files read, and the simulated kernel and codesign reading
// them too), then each later pass (the digests remembered), the digests
// computed in all, and the time of one digest alone.
void BM_BlockedCodeDigest200MB(benchmark::State& state) {
  FakeMac mac;
  MacApps apps(mac);
  const std::string firefox = "/Applications/Firefox.app/Contents/MacOS/firefox";
  const std::string mine = "/Users/kid/bin/big";
  const std::string padding(200u << 20, 'x');
  apps.app("/Applications/Firefox.app", "firefox", "Firefox");
  apps.program(mine);
  for (const auto& [path, tag] : {std::pair{firefox, "browser"}, std::pair{mine, "the child's"}}) {
    std::string f = mac.path(path);
    velmo::testing::writeAll(f, velmo::testing::readAll(f) + "\n#" + tag + padding);
  }
  apps.sign(firefox, MacApps::Signer::Developer, "org.mozilla.firefox", "MOZTEAM001");
  apps.sign(mine, MacApps::Signer::AdHoc, "com.kid.big");
  pid_t big = apps.start(mine);
  const std::vector<std::string> blocked = {"firefox.exe"};
  velmo::clearCodeDigestCache();
  velmo::clearSignatureCache();
  auto first = std::chrono::steady_clock::now();
  velmo::closeBlockedPrograms(blocked);
  double firstMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first).count();
  for (auto _ : state) velmo::closeBlockedPrograms(blocked);
  state.counters["first_pass_ms"] = firstMs;
  state.counters["digests_computed"] = double(velmo::codeDigestsComputed());
  // Reading one of the files alone, as the first pass did for each.
  velmo::clearCodeDigestCache();
  auto one = std::chrono::steady_clock::now();
  (void)velmo::codeDigest(mine, nullptr);
  state.counters["one_digest_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - one).count();
  state.counters["still_running"] = apps.running(big) ? 1 : 0;
}
BENCHMARK(BM_BlockedCodeDigest200MB)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
