// The configuration record in effect: its JSON form (the cloud service's
// configuration answer and the cached "config.json"), the built-in defaults,
// and the repair operations that make any received record complete and valid.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace date {
class time_zone;
}

namespace velmo {

struct ListSource {
  std::string Category;  // "category": the list's key in the engine and its file name
  std::string URL;       // "url"
  bool operator==(const ListSource&) const = default;
};

struct Upstream {
  std::string URL;                     // "url": DNS-over-HTTPS endpoint, https:// after merge
  std::vector<std::string> Bootstrap;  // "bootstrap": IP addresses of the endpoint's host
  bool operator==(const Upstream&) const = default;
};

struct BrowserPolicy {
  std::vector<std::string> ExtensionIDs;     // "extensionIds"
  std::vector<std::string> BlockedPrograms;  // "blockedPrograms"
  int64_t YouTubeRestrict = 0;               // "youtubeRestrict": 1 moderate, >= 2 strict
  bool operator==(const BrowserPolicy&) const = default;
};

struct BlockedApp {
  std::string Name;                   // "name"
  std::vector<std::string> Programs;  // "programs"
  std::vector<std::string> Domains;   // "domains"
  bool operator==(const BlockedApp&) const = default;
};

struct TimeRules {
  std::string OfflineFrom;   // "offlineFrom", hours:minutes
  std::string OfflineTo;     // "offlineTo"
  int64_t DailyMinutes = 0;  // "dailyMinutes", 0 = no limit
  std::string TimeZone;      // "timeZone", empty = the computer's zone
  bool operator==(const TimeRules&) const = default;

  // The zone named by TimeZone when the time-zone database knows it, else the
  // computer's own zone. Never null unless no zone database exists at all
  // (then callers treat null as UTC).
  const date::time_zone* location() const;
  // Whether t lies in the daily offline window (start minute inside, end
  // minute outside; a window with equal ends or an invalid end never applies).
  bool offlineAt(Time t) const;
  bool offlineAt(Time t, const date::time_zone* zone) const;
};

struct ServerConfig {
  std::string Level;                                // "level"
  std::vector<std::string> Allow;                   // "allow"
  std::vector<std::string> Block;                   // "block"
  std::vector<std::string> Essentials;              // "essentials"
  std::vector<ListSource> Lists;                    // "lists"
  velmo::Upstream Upstream;                         // "upstream"
  std::map<std::string, std::string> SafeSearch;    // "safeSearch": host -> safe-search host
  BrowserPolicy Browser;                            // "browser"
  bool CheckUnknown = false;                        // "checkUnknown"
  std::vector<BlockedApp> Apps;                     // "apps"
  std::string AppMode;                              // "appMode": "block" or "allow"
  std::vector<std::string> AllowedPrograms;         // "allowedPrograms"
  TimeRules Time;                                   // "time"
  int64_t RefreshSeconds = 0;                       // "refreshSeconds"
  bool operator==(const ServerConfig&) const = default;
};

// ---- JSON ----
Json toJSON(const ListSource& v);
Json toJSON(const Upstream& v);
Json toJSON(const BrowserPolicy& v);
Json toJSON(const BlockedApp& v);
Json toJSON(const TimeRules& v);
Json toJSON(const ServerConfig& v);
// Each read starts from an empty record; a value of the wrong type fails the
// whole read.
Error fromJSON(const JsonValue& j, ListSource& v);
Error fromJSON(const JsonValue& j, Upstream& v);
Error fromJSON(const JsonValue& j, BrowserPolicy& v);
Error fromJSON(const JsonValue& j, BlockedApp& v);
Error fromJSON(const JsonValue& j, TimeRules& v);
Error fromJSON(const JsonValue& j, ServerConfig& v);

// ---- built-in values and repair ----
// The built-in configuration; fresh lists and tables on every call.
ServerConfig Defaults();
// A complete, valid record built from `c` (which is not changed). Idempotent.
ServerConfig merge(const ServerConfig& c);
// Repaired time rules: the offline window is two valid texts or two empty
// ones; DailyMinutes is 0 or 15..1439.
TimeRules clean(const TimeRules& t);
// The minute of the day of an hours:minutes text, and whether it was valid
// (minute 0 when it was not).
std::pair<int, bool> parseHM(std::string_view text);

// The configuration to start with: "config.json" merged over the defaults, or
// the defaults when the file is missing or cannot be read. Never fails.
ServerConfig loadCachedConfig();

// Built-in hosts the rest of the system refers to.
inline constexpr const char* kDefaultUpstreamURL = "https://family.cloudflare-dns.com/dns-query";
inline constexpr const char* kYouTubeModerateHost = "restrictmoderate.youtube.com";
inline constexpr const char* kYouTubeStrictHost = "restrict.youtube.com";

}  // namespace velmo
