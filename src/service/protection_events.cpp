#include "service/protection_events.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/file.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/timefmt.h"

namespace velmo {

namespace ek = event_kind;

Json toJSON(const ProtectionEvent& e) {
  Json o = Json::object();
  o["kind"] = e.kind;
  o["at"] = toJSON(e.at);
  if (e.until) o["until"] = toJSON(*e.until);
  o["last"] = toJSON(e.last);
  o["count"] = e.count;
  if (e.open) o["open"] = true;
  if (!e.detail.empty()) o["detail"] = e.detail;
  o["message"] = e.message;
  return o;
}

Error fromJSON(const JsonValue& v, ProtectionEvent& e) {
  if (!v.is_object()) return Error::New("json: cannot read " + std::string(v.type_name()) + " as an event");
  Time until{};
  const bool hasUntil = v.contains("until") && !v["until"].is_null();
  Error err = ObjectReader(v)
                  .get("kind", e.kind)
                  .get("at", e.at)
                  .get("until", until)
                  .get("last", e.last)
                  .get("count", e.count)
                  .get("open", e.open)
                  .get("detail", e.detail)
                  .get("message", e.message)
                  .error();
  if (err) return err;
  if (e.kind.empty()) return Error::New("an event without a kind");
  if (e.count < 1) return Error::New("an event counted " + std::to_string(e.count) + " times");
  if (hasUntil) e.until = until;
  return {};
}

namespace {

std::tm localParts(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

bool sameLocalDay(Time a, Time b) {
  std::tm x = localParts(a), y = localParts(b);
  return x.tm_year == y.tm_year && x.tm_yday == y.tm_yday;
}

std::string timesText(int64_t n) {
  if (n <= 1) return "";
  if (n == 2) return " twice";
  return " " + std::to_string(n) + " times";
}

std::string span(const ProtectionEvent& e) { return clockText(e.at) + "–" + clockText(e.until.value_or(e.last)); }

// The short form of an event in the summary.
std::string phrase(const ProtectionEvent& e) {
  const std::string& k = e.kind;
  const std::string n = timesText(e.count);
  if (k == ek::dnsChanged) return e.open ? "DNS changed by hand, not yet put back" : "DNS changed by hand and put back" + n;
  if (k == ek::firewallChanged)
    return e.open ? "packet filter changed, not yet put back" : "packet filter changed and put back" + n;
  if (k == ek::browserSettingsChanged)
    return e.open ? "browser settings changed, not yet put back" : "browser settings changed and put back" + n;
  if (k == ek::serviceNotRunning) {
    std::string p = "Velmō Guard wasn't running " + span(e);
    if (e.count > 1) p += " (" + std::to_string(e.count) + " times)";
    return p;
  }
  if (k == ek::clockChanged) return "clock set " + e.detail + n;
  if (k == ek::wrongPasscode) return "a wrong passcode to turn Velmō Guard off" + n;
  if (k == ek::networkDNS) {
    return e.open ? "the network's own DNS used since " + clockText(e.at)
                  : "the network's own DNS used for " + durationText(e.until.value_or(e.last) - e.at);
  }
  if (k == ek::appClosed) return e.detail + " closed" + n;
  return k + n;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  const int64_t secs = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  if (secs < 60) return std::to_string(secs) + " s";
  const int64_t mins = secs / 60;
  if (mins < 60) return std::to_string(mins) + " min";
  std::string out = std::to_string(mins / 60) + " h";
  if (mins % 60) out += " " + std::to_string(mins % 60) + " min";
  return out;
}

std::string clockText(Time t) {
  std::tm tm = localParts(t);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour % 100, tm.tm_min % 100);
  return buf;
}

std::string eventMessage(const ProtectionEvent& e) {
  const std::string& k = e.kind;
  const std::string n = timesText(e.count);
  const std::string what = e.detail.empty() ? "" : " (" + e.detail + ")";
  if (k == ek::dnsChanged) {
    return e.open ? "The DNS settings were changed by hand" + what + " and putting them back keeps failing"
                  : "The DNS settings were changed by hand" + what + " and put back" + n;
  }
  if (k == ek::firewallChanged) {
    return e.open ? "The packet filter was changed" + what + " and putting it back keeps failing"
                  : "The packet filter was changed" + what + " and put back" + n;
  }
  if (k == ek::browserSettingsChanged) {
    return e.open ? "The browser settings were removed or changed" + what + " and putting them back keeps failing"
                  : "The browser settings were removed or changed" + what + " and put back" + n;
  }
  if (k == ek::serviceNotRunning) {
    std::string m = "Velmō Guard wasn't running " + span(e) + " while the Mac was on";
    if (e.count > 1) m += " (" + std::to_string(e.count) + " times)";
    return m;
  }
  if (k == ek::clockChanged) return "The clock was set " + e.detail + n;
  if (k == ek::wrongPasscode) return "Someone tried to turn off Velmō Guard with a wrong passcode" + n;
  if (k == ek::networkDNS) {
    const std::string why = " (no encrypted DNS server could be reached; filtering went on)";
    return e.open ? "Velmō Guard has been using the network's own DNS since " + clockText(e.at) + why
                  : "Velmō Guard used the network's own DNS for " + durationText(e.until.value_or(e.last) - e.at) +
                        " from " + clockText(e.at) + why;
  }
  if (k == ek::appClosed) return e.detail + " was closed" + n;
  return k + what + n;
}

std::string protectionSummary(const std::vector<ProtectionEvent>& events, Time now, size_t limit) {
  std::vector<const ProtectionEvent*> recent;
  for (const auto& e : events) {
    if (e.open || e.last >= now - kEventsSummarised) recent.push_back(&e);
  }
  if (recent.empty()) return {};
  std::stable_sort(recent.begin(), recent.end(), [](auto* a, auto* b) { return a->at < b->at; });
  std::string out = "Since " + clockText(recent.front()->at) + ": ";
  // Room for the count of what did not fit.
  const std::string moreMark = "; and 999 more";
  size_t shown = 0;
  for (const ProtectionEvent* e : recent) {
    std::string p = (shown ? "; " : "") + phrase(*e);
    const bool lastOne = shown + 1 == recent.size();
    if (out.size() + p.size() + (lastOne ? 0 : moreMark.size()) > limit) break;
    out += p;
    ++shown;
  }
  if (shown < recent.size()) out += (shown ? "; and " : "and ") + std::to_string(recent.size() - shown) + " more";
  return out;
}

void Timeline::record(const Occurrence& o, Time now) {
  const bool byApp = o.kind == ek::appClosed;
  const int64_t times = std::max<int64_t>(1, o.times);
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    ProtectionEvent& e = *it;
    if (e.kind != o.kind || (byApp && (e.detail != o.detail || !sameLocalDay(e.at, now)))) continue;
    if (e.open) {
      // The same occurrence going on, or over now.
      e.last = now;
      if (!o.detail.empty()) e.detail = o.detail;
      if (!o.ongoing) {
        e.open = false;
        e.until = now;
      }
      return;
    }
    if (!byApp && now - e.last > kEventMergeWindow) break;
    e.count += times;
    e.last = now;
    if (!o.detail.empty()) e.detail = o.detail;
    if (o.ongoing) {
      e.open = true;
      e.until.reset();
    } else if (e.until) {
      e.until = now;
    }
    return;
  }
  ProtectionEvent e;
  e.kind = o.kind;
  e.at = std::min(o.began.value_or(now), now);
  e.last = now;
  e.count = times;
  e.open = o.ongoing;
  e.detail = o.detail;
  if (o.began && !o.ongoing) e.until = now;
  events.push_back(std::move(e));
}

void Timeline::settle(const std::string& kind, Time now) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->kind != kind) continue;
    if (it->open) {
      it->open = false;
      it->until = now;
    }
    return;
  }
}

void Timeline::trim(Time now) {
  std::erase_if(events, [&](const ProtectionEvent& e) {
    return !e.open && std::max(e.until.value_or(e.last), e.last) < now - kEventsKeptFor;
  });
  if (events.size() > kEventsKept) events.erase(events.begin(), events.end() - kEventsKept);
}

std::vector<ProtectionEvent> Timeline::newest(size_t n) const {
  std::vector<ProtectionEvent> out = events;
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.last > b.last; });
  if (out.size() > n) out.resize(n);
  return out;
}

std::string protectionEventsPath() { return dataFile("protection-events.json"); }

void noteInstallerStop(Time now) {
  if (makeDirs(dataDir(), 0755)) return;
  if (Error e = writeFileAtomic(dataFile("installer-stopped"), formatRFC3339(now), 0600, /*exactMode=*/true)) {
    logf("protection events: {}", e.text());
  }
}

bool takeInstallerStop(Time heartbeat) {
  const std::string path = dataFile("installer-stopped");
  auto text = readFile(path, 64);
  if (!text) return false;
  ::unlink(path.c_str());
  auto at = parseRFC3339(*text);
  return at && *at >= heartbeat;
}

namespace {

constexpr size_t kMaxTimelineFile = size_t(8) << 20;

// Holds "<file>.lock" for the life of the object: the service's tasks and
// the command line change the file in turns.
class FileLock {
 public:
  FileLock(const std::string& path, int how) {
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, how) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

std::string timelineText(const Timeline& t) {
  Json o = Json::object();
  o["events"] = toJSON(t.events);
  return writeJSON(o);
}

}  // namespace

Timeline ProtectionEvents::load() const {
  Timeline t;
  struct stat st{};
  if (::lstat(path_.c_str(), &st) != 0 && errno == ENOENT) return t;
  auto text = readFile(path_, kMaxTimelineFile);
  Error err;
  if (!text) {
    err = text.error();
  } else if (auto v = parseJSON(*text); !v) {
    err = v.error();
  } else if (!v->is_object()) {
    err = Error::New("not a JSON object");
  } else {
    err = ObjectReader(*v).get("events", t.events).error();
  }
  if (err) {
    // Set aside for whoever wants to look, and begin a new timeline.
    const std::string aside = path_ + ".damaged";
    if (::rename(path_.c_str(), aside.c_str()) == 0) {
      logf("protection events: can't read {}: {}; set aside as {}", path_, err.text(), aside);
    } else {
      logf("protection events: can't read {}: {}", path_, err.text());
    }
    t.events.clear();
  }
  return t;
}

void ProtectionEvents::update(const std::function<void(Timeline&)>& change, Time now) {
  if (makeDirs(parentDir(path_), 0755)) return;
  FileLock lock(path_, LOCK_EX);
  Timeline t = load();
  const std::string before = timelineText(t);
  change(t);
  t.trim(now);
  for (auto& e : t.events) e.message = eventMessage(e);
  const std::string after = timelineText(t);
  if (after == before) return;
  if (Error e = writeFileAtomic(path_, after, 0600, /*exactMode=*/true)) logf("protection events: {}", e.text());
}

void ProtectionEvents::record(const Occurrence& o, Time now) {
  update([&](Timeline& t) { t.record(o, now); }, now);
}

Timeline ProtectionEvents::read() const {
  FileLock lock(path_, LOCK_SH);
  return load();
}

}  // namespace velmo
