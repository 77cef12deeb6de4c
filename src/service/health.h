// The health file "health.json" and the start-error report.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/stop.h"
#include "service/protection_events.h"

namespace velmo {

struct Health {
  Time At{};                              // "at"
  std::string Version;                    // "version"
  std::vector<std::string> Listen;        // "listen", left out when empty
  bool Protecting = false;                // "protecting", always written
  std::vector<std::string> SystemDNS;     // "systemDNS", left out when empty
  std::map<std::string, int64_t> Lists;   // "lists", left out when empty
  std::vector<std::string> Problems;      // "problems", left out when empty
  std::string StartError;                 // "startError", left out when empty
  std::optional<Time> CheckedIn;          // "checkedIn", left out when absent
  // How allowed queries travel ("DoH", "network DNS", "none") and since when;
  // left out when empty (a failed start).
  std::string Forwarding;                 // "forwarding"
  std::optional<Time> ForwardingSince;    // "forwardingSince"
  // Where the running filter's control socket is; left out when it has none.
  std::string ControlSocket;              // "controlSocket"
  // The protection timeline's newest events, newest first; left out when none.
  std::vector<ProtectionEvent> ProtectionEvents;  // "protectionEvents"
};

Json toJSON(const Health& h);
Error fromJSON(const JsonValue& v, Health& h);

std::string healthPath();
// Writes "health.json" (mode 0644 whatever the file-creation mask). Reports
// nothing: a failed write leaves the previous file.
void writeHealth(const Health& h);
// The file's record and whether it could be read and parsed.
std::pair<Health, bool> readHealth();

// How long a health file counts as current.
inline constexpr std::chrono::seconds kHealthCurrentFor{180};

// Adds the status keys to `status`: "running" always; "protecting" when the
// file could be read; "problems", "startError" (only while not running),
// "checkedIn", "systemDNS", "forwarding" and "forwardingSince" (only while
// running) and "protectionEvents" when the file has them. Running means the file
// is under 180 seconds old and one of its listen addresses answers `probe`
// (tried in order, stopping at the first that answers).
using HealthProbe = bool (*)(const std::string& addr);
void statusFromHealth(Json& status, HealthProbe probe = nullptr);

struct Filter;
// Gathers the running service's health and writes "health.json".
// `protecting` is whether enforcement just succeeded; a reading of the
// computer's DNS servers replaces it. Sets or clears the problems "dns" and
// "lists". A stop during the second look at the DNS servers ends it without
// writing.
void writeHealth(Filter& f, bool protecting, StopToken stop = {});

// The problem register: short parent-readable messages by topic.
class Problems {
 public:
  static constexpr size_t kMaxMessage = 300;
  // Records a problem (cut to kMaxMessage bytes, on a character boundary), or
  // clears it when `message` is empty.
  void set(const std::string& id, const std::string& message);
  // The messages, sorted.
  std::vector<std::string> list() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> byID_;
};

}  // namespace velmo
