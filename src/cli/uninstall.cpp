#include "cli/uninstall.h"

#include <unistd.h>

#include <filesystem>

#include "api/api.h"
#include "base/settings.h"
#include "base/state.h"
#include "cli/command_lock.h"
#include "cli/fail_safe.h"
#include "cli/launchd.h"
#include "cli/direct_client.h"
#include "dns/server.h"
#include "service/protection_events.h"
#include "system/dns_settings.h"

namespace velmo {

namespace {

constexpr const char* kNeedsAdmin =
    "Turning off the filter needs a Mac administrator. Type an administrator's password when the Mac asks.";
constexpr const char* kWrongPasscode = "That passcode isn't right.";

}  // namespace

std::pair<ResultTable, Error> uninstall(const std::string& passcode, const DaemonWaits& waits) {
  if (::geteuid() != 0) return {{}, Error::New(kNeedsAdmin)};
  // One install or uninstall at a time, for the whole run: an install
  // started meanwhile must not have its new daemon's files deleted.
  auto lock = takeCommandLock(waits.lockWait);
  if (!lock) return {{}, lock.error()};

  // A paired computer is only let go when the service accepts the passcode.
  if (auto state = loadState(); state) {
    DisconnectResult res;
    {
      dns::IoRunner io(1);
      auto client = directClient(io.context().get_executor());
      API api(apiBaseURL(), state->DeviceToken, client);
      Call call;
      call.timeout = std::chrono::seconds(30);
      auto r = api.Disconnect(call, passcode);
      if (!r) return {{}, r.error()};
      res = std::move(r.value());
    }
    if (!res.OK) {
      // The parents see that someone tried.
      ProtectionEvents().record({.kind = event_kind::wrongPasscode, .detail = res.Reason});
      ResultTable fields = ResultTable::object();
      fields["reason"] = res.Reason;
      return {fields, Error::New(res.Error.empty() ? kWrongPasscode : res.Error)};
    }
  }

  // The daemon goes first, so that it cannot put back what is undone next, and
  // it must really be gone: a daemon still running would put the DNS back on
  // itself, and after a restart nothing would start it. Told to stand down, it
  // gives the DNS back on its way out even if this command is killed now.
  (void)requestStandDown();
  stopDaemon();
  if (Error e = confirmDaemonStopped(waits)) {
    return {{}, keepMacSafe(Error::Wrap("couldn't turn off Velmō Guard: " + e.text() + ". Nothing was removed", e),
                            waits)};
  }
  // The property list stays until the DNS is cleared: it is what starts the
  // filter again if that fails.
  if (Error e = restoreSystem()) {
    return {{}, keepMacSafe(Error::Wrap("couldn't clear the Mac's DNS settings (" + e.text() + ")", e), waits)};
  }
  ::unlink(launchdPlistPath().c_str());
  // "removed" only when launchd really has no job left: one it had would run
  // on, and at the next start point the DNS at a filter that is gone.
  if (daemonKnown()) {
    stopDaemon();
    Error e = confirmDaemonStopped(waits);
    (void)restoreSystem();
    if (e) return {{}, Error::Wrap("couldn't turn off Velmō Guard: " + e.text(), e)};
  }
  // The whole product directory; a data directory elsewhere stays.
  std::error_code ec;
  std::filesystem::remove_all(productDir(), ec);

  ResultTable fields = ResultTable::object();
  fields["removed"] = true;
  return {fields, {}};
}

}  // namespace velmo
