#include "policy/usage.h"

#include <date/tz.h>

#include <cstdio>

#include "base/file.h"
#include "base/settings.h"
#include "base/state.h"

namespace velmo {

namespace {

date::local_seconds localTime(Time t, const date::time_zone* zone) {
  date::sys_seconds sys{std::chrono::floor<std::chrono::seconds>(t).time_since_epoch()};
  if (!zone) return date::local_seconds{sys.time_since_epoch()};
  try {
    return zone->to_local(sys);
  } catch (const std::exception&) {
    return date::local_seconds{sys.time_since_epoch()};
  }
}

const date::time_zone* computerZone() {
  try {
    return date::current_zone();
  } catch (const std::exception&) {
  }
  try {
    return date::locate_zone("UTC");
  } catch (const std::exception&) {
  }
  return nullptr;
}

}  // namespace

std::string dayIn(Time t, const date::time_zone* zone) {
  auto lt = localTime(t, zone);
  date::year_month_day ymd{date::floor<date::days>(lt)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

int minuteOfDayIn(Time t, const date::time_zone* zone) {
  auto lt = localTime(t, zone);
  auto sinceMidnight = lt - date::floor<date::days>(lt);
  return static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(sinceMidnight).count());
}

// ---- TimeRules ----

const date::time_zone* TimeRules::location() const {
  if (!TimeZone.empty()) {
    try {
      return date::locate_zone(TimeZone);
    } catch (const std::exception&) {
      // An unknown name falls back to the computer's zone without a message.
    }
  }
  return computerZone();
}

bool TimeRules::offlineAt(Time t) const { return offlineAt(t, location()); }

bool TimeRules::offlineAt(Time t, const date::time_zone* zone) const {
  auto [from, okFrom] = parseHM(OfflineFrom);
  auto [to, okTo] = parseHM(OfflineTo);
  if (!okFrom || !okTo || from == to) return false;
  int m = minuteOfDayIn(t, zone);
  if (from < to) return from <= m && m < to;
  return m >= from || m < to;
}

// ---- Usage ----

void Usage::roll(Time t, const date::time_zone* zone) {
  std::string d = dayIn(t, zone);
  if (d != Day) {
    Day = std::move(d);
    Minutes = 0;
    dirty = true;
  }
}

void Usage::Mark(Time t, const date::time_zone* zone) {
  std::lock_guard lock(mu);
  roll(t, zone);
  int64_t k = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count() / 60;
  if (k != LastMinute) {
    LastMinute = k;
    ++Minutes;
    dirty = true;
  }
}

int64_t Usage::Today(Time t, const date::time_zone* zone) {
  std::lock_guard lock(mu);
  roll(t, zone);
  return Minutes;
}

void Usage::save(const std::string& path) {
  Json copy;
  {
    std::lock_guard lock(mu);
    if (!dirty) return;
    copy = toJSON(*this);
    dirty = false;
  }
  // As with verdicts: a failed write is not reported, and the next save tries again.
  if (saveJSON(path, copy)) {
    std::lock_guard lock(mu);
    dirty = true;
  }
}

Json toJSON(const Usage& u) {
  Json o = Json::object();
  o["day"] = u.Day;
  o["minutes"] = u.Minutes;
  o["lastMinute"] = u.LastMinute;
  return o;
}

Error fromJSON(const JsonValue& j, Usage& u) {
  return ObjectReader(j).get("day", u.Day).get("minutes", u.Minutes).get("lastMinute", u.LastMinute).error();
}

std::string usagePath() { return dataFile("usage.json"); }

std::shared_ptr<Usage> loadUsage(const std::string& path) {
  auto u = std::make_shared<Usage>();
  auto text = readFile(path, size_t(1) << 20);
  if (!text) return u;
  auto j = parseJSON(*text);
  if (!j) return u;
  (void)fromJSON(*j, *u);
  u->dirty = false;
  return u;
}

std::string timeBlockReason(const TimeRules& rules, Usage* usage, Time t) {
  return timeBlockReason(rules, usage, t, rules.location());
}

std::string timeBlockReason(const TimeRules& rules, Usage* usage, Time t, const date::time_zone* zone) {
  if (rules.offlineAt(t, zone)) return kReasonOffline;
  if (rules.DailyMinutes > 0 && usage && usage->Today(t, zone) >= rules.DailyMinutes) return kReasonTimeUsedUp;
  return {};
}

}  // namespace velmo
