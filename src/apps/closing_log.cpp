#include "apps/closing_log.h"

#include "base/log.h"

namespace velmo {

namespace {

void writeLine(const std::string& name, const char* reason, uint64_t more) {
  if (more == 0) {
    logf("closed {}: {}", name, reason);
  } else {
    logf("closed {}: {} ({} more times since the last line)", name, reason, more);
  }
}

}  // namespace

void ClosingLog::startMinute(Clock::time_point now) {
  if (now - minute_ < kClosingLogInterval) return;
  if (overCap_ > 0) logf("closed {} more programs in the last minute", overCap_);
  minute_ = now;
  linesThisMinute_ = 0;
  overCap_ = 0;
}

void ClosingLog::closed(const std::string& name, const char* reason, Clock::time_point now) {
  std::lock_guard g(mu_);
  startMinute(now);
  std::string key = std::string(reason) + '\n' + name;
  auto it = entries_.find(key);
  if (it != entries_.end() && now - it->second.last < kClosingLogInterval) {
    ++it->second.unwritten;
    return;
  }
  if (linesThisMinute_ >= kClosingLinesPerMinute) {
    ++overCap_;
    return;
  }
  uint64_t more = it == entries_.end() ? 0 : it->second.unwritten;
  writeLine(name, reason, more);
  ++linesThisMinute_;
  entries_.insert_or_assign(std::move(key), Entry{name, reason, now, 0});
}

void ClosingLog::flush(Clock::time_point now) {
  std::lock_guard g(mu_);
  startMinute(now);
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    if (now - e.last < kClosingLogInterval) {
      ++it;
      continue;
    }
    if (e.unwritten == 0) {
      it = entries_.erase(it);  // quiet for a minute: forgotten
      continue;
    }
    if (linesThisMinute_ >= kClosingLinesPerMinute) {
      ++it;
      continue;
    }
    writeLine(e.name, e.reason, e.unwritten);
    ++linesThisMinute_;
    e.last = now;
    e.unwritten = 0;
    ++it;
  }
}

void ClosingLog::forget() {
  std::lock_guard g(mu_);
  entries_.clear();
  minute_ = {};
  linesThisMinute_ = 0;
  overCap_ = 0;
}

ClosingLog& closingLog() {
  static ClosingLog* l = new ClosingLog;  // lives as long as the process
  return *l;
}

}  // namespace velmo
