#include "base/timefmt.h"

#include <fmt/format.h>

#include <ctime>

namespace velmo {

namespace {

using namespace std::chrono;

// Seconds east of UTC of the local zone at the given second.
long localOffset(std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm.tm_gmtoff;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

constexpr int64_t kNanos = 1'000'000'000;

// Whole seconds (rounded down) and the nanoseconds past them, without
// converting whole seconds back to nanoseconds (which overflows near the ends
// of the representable range).
void split(Time t, int64_t& secs, int64_t& nanos) {
  int64_t ns = t.time_since_epoch().count();
  secs = ns / kNanos;
  nanos = ns % kNanos;
  if (nanos < 0) {
    nanos += kNanos;
    --secs;
  }
}

// secs + nanos (0 <= nanos < 1e9) as a Time, clamped to the representable
// range (about the years 1677 to 2262) instead of wrapping.
Time clampedTime(int64_t secs, int64_t nanos) {
  int64_t maxS, maxN, minS, minN;
  split(Time::max(), maxS, maxN);
  split(Time::min(), minS, minN);
  if (secs > maxS || (secs == maxS && nanos > maxN)) return Time::max();
  if (secs < minS || (secs == minS && nanos < minN)) return Time::min();
  // For the lowest second, secs * 1e9 alone would overflow: go through secs + 1.
  if (secs < 0) return Time{nanoseconds{(secs + 1) * kNanos + (nanos - kNanos)}};
  return Time{nanoseconds{secs * kNanos + nanos}};
}

Error badTime(std::string_view text) {
  return Error::New(fmt::format("parsing time \"{}\": not RFC 3339", text));
}

}  // namespace

std::string formatRFC3339(Time t) {
  int64_t whole, nanos;
  split(t, whole, nanos);
  sys_seconds secs{seconds{whole}};
  std::time_t tt = whole;
  long off = localOffset(tt);
  auto local = secs + seconds(off);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss hms{local - day};

  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a / 60) % 60);
  }
  return out;
}

Result<Time> parseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return badTime(s);
  }
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return badTime(s);

  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int scale = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++scale;
      }
      ++pos;
    }
    if (pos == start) return badTime(s);
    for (; scale < 9; ++scale) nanos *= 10;
  }
  long off = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return badTime(s);
    }
    off = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return badTime(s);
  }
  if (pos != s.size()) return badTime(s);

  // Whole seconds cannot overflow for four-digit years; the conversion to
  // nanoseconds can, so it is clamped.
  auto secs = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - seconds{off};
  return clampedTime(secs.time_since_epoch().count(), nanos);
}

}  // namespace velmo
