// The protection timeline: each time protection was weakened (the service not
// running while the Mac was on, the DNS settings, the packet filter or the
// browser policies changed and put back, the clock stepped, a wrong
// passcode, forwarding to the network's own DNS, a blocked app closed),
// kept in "protection-events.json" in the data directory and summarised for
// the parents as problem "protection".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace velmo {

// The kinds of event, as stored in "kind".
namespace event_kind {
inline constexpr const char* serviceNotRunning = "serviceNotRunning";
inline constexpr const char* dnsChanged = "dnsChanged";
inline constexpr const char* firewallChanged = "firewallChanged";
inline constexpr const char* browserSettingsChanged = "browserSettingsChanged";
inline constexpr const char* clockChanged = "clockChanged";
inline constexpr const char* wrongPasscode = "wrongPasscode";
inline constexpr const char* networkDNS = "networkDNS";
inline constexpr const char* appClosed = "appClosed";
}  // namespace event_kind

// Repeats of one kind within this time of the last make one event.
inline constexpr std::chrono::minutes kEventMergeWindow{10};
// What is kept: the newest this many events, none older than kEventsKeptFor.
inline constexpr size_t kEventsKept = 500;
inline constexpr std::chrono::hours kEventsKeptFor{24 * 30};
// What the health file and status list, newest first.
inline constexpr size_t kEventsShown = 20;
// What the "protection" problem summarises.
inline constexpr std::chrono::hours kEventsSummarised{24};

struct ProtectionEvent {
  std::string kind;           // "kind"
  Time at{};                  // "at": when it began
  std::optional<Time> until;  // "until": when it was put back or ended; absent for a moment's event and while open
  Time last{};                // "last": its latest repeat
  int64_t count = 1;          // "count": how many times it happened
  bool open = false;          // "open", written only when true: still lasting, or its repair keeps failing
  std::string detail;         // "detail", left out when empty: what was found (services and servers, the app)
  std::string message;        // "message": the sentence for the parents
};

Json toJSON(const ProtectionEvent& e);
Error fromJSON(const JsonValue& v, ProtectionEvent& e);

// One occurrence handed to Timeline::record.
struct Occurrence {
  std::string kind{};
  std::string detail{};
  // Still lasting (a repair that failed, a state that goes on): the event
  // stays open until a later occurrence that is not, or `settle`.
  bool ongoing = false;
  int64_t times = 1;             // how many times it happened at once
  std::optional<Time> began{};   // when it began, if before now (the service's last heartbeat)
};

// The events in memory, oldest first. Every kind goes through `record`: the
// merging of repeats and the open events are decided here only.
class Timeline {
 public:
  std::vector<ProtectionEvent> events;

  // The newest event of `o.kind` (for "appClosed", of the same app on the
  // same local day) takes the occurrence when it is open or its last repeat
  // is within kEventMergeWindow (for apps: the same day): an open one is the
  // same occurrence going on (no count added) and ends unless `o.ongoing`;
  // otherwise its count grows. Else a new event begins.
  void record(const Occurrence& o, Time now);
  // Nothing of `kind` was found any more: its open event ends now.
  void settle(const std::string& kind, Time now);
  // The newest kEventsKept events, none that ended more than kEventsKeptFor ago.
  void trim(Time now);
  // The newest `n` events, newest first.
  std::vector<ProtectionEvent> newest(size_t n) const;
};

// The parents' sentence for an event, from its kind, detail, count and times.
std::string eventMessage(const ProtectionEvent& e);
// The "protection" problem: the events of the last 24 hours in the order they
// began, "Since 14:00: DNS changed by hand and put back twice; Velmō Guard
// wasn't running 14:02–14:35", within `limit` bytes (whole phrases, the rest
// counted). Empty when there were none.
std::string protectionSummary(const std::vector<ProtectionEvent>& events, Time now, size_t limit = 300);
// "14:02", the local time of day.
std::string clockText(Time t);
// "40 s", "12 min", "1 h", "2 h 5 min" (whole units, rounded down).
std::string durationText(std::chrono::nanoseconds d);

// "protection-events.json" in the data directory.
std::string protectionEventsPath();

// The installer stopped the service to replace it (noted in
// "installer-stopped" in the data directory, after the old service is gone):
// the time until the new one starts is no event.
void noteInstallerStop(Time now = systemNow());
// Whether the installer stopped the service at or after `heartbeat`. The
// note is used once: it is removed either way.
bool takeInstallerStop(Time heartbeat);

// The stored timeline. Every change is a read, change and atomic write under
// a lock ("<file>.lock", flock) that the service and the command line share,
// so an uninstall refused while the service runs loses nothing. A file that
// cannot be read as a timeline is set aside ("<file>.damaged") and a new one
// begun; a file that cannot be written is logged and the change is lost.
class ProtectionEvents {
 public:
  explicit ProtectionEvents(std::string path = protectionEventsPath()) : path_(std::move(path)) {}
  // Lets `change` work on the stored timeline; what it changed is trimmed and written back.
  void update(const std::function<void(Timeline&)>& change, Time now = systemNow());
  void record(const Occurrence& o, Time now = systemNow());
  Timeline read() const;
  const std::string& path() const { return path_; }

 private:
  Timeline load() const;  // under the lock
  std::string path_;
};

}  // namespace velmo
