/*
 * Holds one process-wide logger behind a mutex and replaces it whole when the destination changes.
 * logLine takes a shared reference under the lock and writes after releasing it, so a message
 * under way during a swap finishes on the old logger. LogCapture swaps in a sink that keeps
 * messages in memory, and its destructor goes back to standard error whatever was in use before.
 */
#include "base/log.h"

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace velmo {

namespace {

constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S %v";

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> snapshot() {
    // This is the mutex base_sink holds while it calls sink_it_, so the copy never sees a
    // half-added line; calling this from sink_it_ would deadlock.
    std::lock_guard g(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is only a view of the caller's text, so it must be copied to outlast the call.
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

struct LoggerState {
  std::mutex mu;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<CaptureSink> capture;
};

LoggerState& state() {
  // Built on first use, so code that logs during static initialisation finds it ready.
  static LoggerState s;
  return s;
}

std::shared_ptr<spdlog::logger> makeLogger(spdlog::sink_ptr sink) {
  auto l = std::make_shared<spdlog::logger>("velmo", std::move(sink));
  l->set_pattern(kPattern, spdlog::pattern_time_type::local);
  l->set_level(spdlog::level::trace);
  // Flushing at the lowest level pushes out each line as it is logged, so a crash later does not
  // lose it in a buffer.
  l->flush_on(spdlog::level::trace);
  return l;
}

std::shared_ptr<spdlog::logger> current() {
  auto& s = state();
  std::lock_guard g(s.mu);
  if (!s.logger) s.logger = makeLogger(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  return s.logger;
}

}  // namespace

void logLine(std::string_view message) {
  auto l = current();
  // Passed as an argument, not as the format, so braces in the message are printed as they stand.
  l->info("{}", message);
}

void logToStderr() {
  auto& s = state();
  auto l = makeLogger(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  std::lock_guard g(s.mu);
  s.logger = l;
}

bool logToFile(const std::string& path) {
  // Creates the file with mode 0600 before the sink opens it, as the sink takes no mode. A file
  // that already exists keeps its own.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  try {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
    auto l = makeLogger(sink);
    auto& s = state();
    std::lock_guard g(s.mu);
    s.logger = l;
    return true;
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
}

// There is one capture slot, so captures must not overlap: a second takes the first one's place,
// and the end of either clears it.
LogCapture::LogCapture() {
  auto& s = state();
  auto sink = std::make_shared<CaptureSink>();
  auto l = makeLogger(sink);
  std::lock_guard g(s.mu);
  s.capture = sink;
  s.logger = l;
}

LogCapture::~LogCapture() {
  auto& s = state();
  auto l = makeLogger(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  std::lock_guard g(s.mu);
  s.capture.reset();
  s.logger = l;
}

std::vector<std::string> LogCapture::lines() const {
  std::shared_ptr<CaptureSink> c;
  {
    auto& s = state();
    std::lock_guard g(s.mu);
    // The shared pointer keeps the sink alive once the lock is released, even if the slot is reset
    // meanwhile.
    c = s.capture;
  }
  return c ? c->snapshot() : std::vector<std::string>{};
}

bool LogCapture::contains(std::string_view fragment) const { return count(fragment) > 0; }

size_t LogCapture::count(std::string_view fragment) const {
  auto ls = lines();
  return size_t(std::count_if(ls.begin(), ls.end(),
                              [&](const std::string& l) { return l.find(fragment) != std::string::npos; }));
}

}  // namespace velmo
