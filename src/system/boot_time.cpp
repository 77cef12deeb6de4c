#include "system/boot_time.h"

#include <cstdint>

#include "base/run.h"
#include "system/dns_settings.h"

namespace velmo {

namespace {

// Reads the digits at the front of `s` into `out` (at most `maxDigits`).
bool takeNumber(std::string_view& s, int64_t& out, size_t maxDigits) {
  size_t n = 0;
  out = 0;
  while (n < s.size() && n < maxDigits && s[n] >= '0' && s[n] <= '9') out = out * 10 + (s[n++] - '0');
  if (n == 0 || (n < s.size() && s[n] >= '0' && s[n] <= '9')) return false;
  s.remove_prefix(n);
  return true;
}

bool take(std::string_view& s, std::string_view word) {
  if (s.substr(0, word.size()) != word) return false;
  s.remove_prefix(word.size());
  return true;
}

}  // namespace

Result<Time> parseBootTime(std::string_view out) {
  std::string_view s = out;
  int64_t sec = 0, usec = 0;
  // Twelve digits of seconds reach past the year 33000: more is not a boot time.
  if (!take(s, "{ sec = ") || !takeNumber(s, sec, 12) || !take(s, ", usec = ") || !takeNumber(s, usec, 6) ||
      !take(s, " }") || usec >= 1000000) {
    return Error::New("kern.boottime: can't read \"" + quoteOutput(out) + "\"");
  }
  return Time{std::chrono::seconds(sec) + std::chrono::microseconds(usec)};
}

Result<Time> bootTime() {
  auto r = runStdout("/usr/sbin/sysctl", {"-n", "kern.boottime"}, std::chrono::seconds(10));
  if (r.err) return Error::Wrap(r.err.text() + " (" + quoteOutput(r.output) + ")", r.err);
  return parseBootTime(r.output);
}

}  // namespace velmo
