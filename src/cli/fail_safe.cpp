#include "cli/fail_safe.h"

#include <sys/stat.h>

#include <thread>

#include "base/run.h"
#include "dns/listen.h"
#include "service/health.h"
#include "system/dns_settings.h"

namespace velmo {

namespace {

constexpr const char* kServiceProbe = "127.0.0.1:53";

// What keepMacSafe found or did.
enum class SafeState {
  Running,       // the filter still answered
  StartedAgain,  // the daemon was started again from the property list on disk and answers
  Restored,      // the daemon stopped and the DNS settings cleared
  Unsafe,        // neither could be done (the tools failed)
};

// True once the filter answers within `limit`; false at the deadline, or at
// once when a health file written since `since` reports a start error (the
// daemon cannot listen, so waiting longer is no use).
bool answersWithin(Time since, const DaemonWaits& waits) {
  const auto deadline = std::chrono::steady_clock::now() + waits.restart;
  for (;;) {
    if (dns::answeringOn(kServiceProbe)) return true;
    auto [h, readable] = readHealth();
    if (readable && h.At > since && !h.StartError.empty()) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(waits.look);
  }
}

SafeState makeSafe(const DaemonWaits& waits, Time healthSince, std::string& detail) {
  withdrawStandDown();
  if (dns::answeringOn(kServiceProbe)) return SafeState::Running;

  struct stat st{};
  if (::lstat(launchdPlistPath().c_str(), &st) == 0) {
    const std::string plist = launchdPlistPath();
    // A job launchd still has is not registered again (one attempt, in case
    // "print" was wrong); otherwise the registration's retries apply.
    DaemonWaits once = waits;
    if (daemonKnown()) once.registerAttempts = 1;
    if (bootstrapDaemon(once).err) (void)run(kLaunchctl, {"load", "-w", plist});
    (void)run(kLaunchctl, {"enable", kLaunchdTarget});
    (void)run(kLaunchctl, {"kickstart", kLaunchdTarget});
    // Worth a wait only when launchd has the job.
    if (daemonKnown() && answersWithin(healthSince, waits)) return SafeState::StartedAgain;
  }

  // Nothing answers: a daemon left registered could point the DNS back at
  // itself without answering, so it goes (and is waited for, told to stand
  // down too) before the settings are cleared.
  (void)requestStandDown();
  stopDaemon();
  (void)confirmDaemonStopped(waits);
  Error restored = restoreSystem();
  withdrawStandDown();
  if (restored) {
    detail = restored.text();
    return SafeState::Unsafe;
  }
  return SafeState::Restored;
}

}  // namespace

static std::string safeStateText(SafeState state, const std::string& detail) {
  switch (state) {
    case SafeState::Running:
      return "The filter still answers, so this Mac stays filtered.";
    case SafeState::StartedAgain:
      return "Velmō Guard was started again, so this Mac stays filtered.";
    case SafeState::Restored:
      return "The Mac's DNS settings were cleared, so this Mac isn't filtered now.";
    case SafeState::Unsafe:
      break;
  }
  return "Velmō Guard couldn't be started again and the Mac's DNS settings couldn't be cleared (" + detail +
         "). Restart the Mac.";
}

Error keepMacSafe(const Error& cause, const DaemonWaits& waits, std::optional<Time> healthSince) {
  std::string detail;
  const SafeState state = makeSafe(waits, healthSince.value_or(systemNow()), detail);
  std::string text = cause.text();
  if (!text.empty() && text.back() != '.') text += '.';
  return Error::Wrap(text + " " + safeStateText(state, detail), cause);
}

}  // namespace velmo
