// Time rules evaluated against the clock, and the minutes of use counted per
// day ("usage.json").
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "policy/config.h"

namespace velmo {

inline constexpr const char* kReasonOffline = "offline hours";
inline constexpr const char* kReasonTimeUsedUp = "today's time is used up";

// The calendar day of t in the zone (null = UTC) as "YYYY-MM-DD".
std::string dayIn(Time t, const date::time_zone* zone);
// The minute of the day (hour * 60 + minute) of t in the zone (null = UTC).
int minuteOfDayIn(Time t, const date::time_zone* zone);

// Minutes of use of one day. Every operation takes `mu` for its whole work;
// when the engine's lock is also needed it is always taken first.
struct Usage {
  mutable std::mutex mu;
  std::string Day;         // "day": YYYY-MM-DD in the zone of the time rules
  int64_t Minutes = 0;     // "minutes": counted on Day
  int64_t LastMinute = 0;  // "lastMinute": Unix seconds / 60 of the last minute counted
  bool dirty = false;

  // Starts a new day when t falls on another one. `mu` must be held.
  void roll(Time t, const date::time_zone* zone);
  // Counts the minute of t once.
  void Mark(Time t, const date::time_zone* zone);
  // The minutes of use of t's day (starting that day if needed).
  int64_t Today(Time t, const date::time_zone* zone);
  // Writes the file when something changed; a failed write is not reported
  // and is repeated only after the next change.
  void save(const std::string& path);
};

Json toJSON(const Usage& u);  // caller holds u.mu or owns u alone
// Reads the fields in order; stops at the first one of the wrong type, leaving
// the fields read so far.
Error fromJSON(const JsonValue& j, Usage& u);

std::string usagePath();
// Always a record: empty when the file is missing or unreadable, partly
// filled when it is malformed.
std::shared_ptr<Usage> loadUsage(const std::string& path);

// "offline hours", "today's time is used up" or empty. `usage` may be null.
std::string timeBlockReason(const TimeRules& rules, Usage* usage, Time t);
std::string timeBlockReason(const TimeRules& rules, Usage* usage, Time t, const date::time_zone* zone);

}  // namespace velmo
