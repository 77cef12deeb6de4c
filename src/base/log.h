// The process-wide logger: lines "YYYY/MM/DD HH:MM:SS message" in local time,
// to standard error (the default) or to a file. No levels.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace velmo {

void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

void logToStderr();
// Appends to `path`, creating it with mode 0600. False when it cannot be opened
// (logging then stays where it was).
bool logToFile(const std::string& path);

// For tests: collects every message (without the time prefix) while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const;
  bool contains(std::string_view fragment) const;
  size_t count(std::string_view fragment) const;
};

}  // namespace velmo
