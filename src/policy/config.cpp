#include "policy/config.h"

#include "base/file.h"
#include "base/settings.h"
#include "policy/unicode.h"

namespace velmo {

// ---- JSON ----

Json toJSON(const ListSource& v) {
  Json o = Json::object();
  o["category"] = v.Category;
  o["url"] = v.URL;
  return o;
}

Json toJSON(const Upstream& v) {
  Json o = Json::object();
  o["url"] = v.URL;
  o["bootstrap"] = toJSON(v.Bootstrap);
  return o;
}

Json toJSON(const BrowserPolicy& v) {
  Json o = Json::object();
  o["extensionIds"] = toJSON(v.ExtensionIDs);
  o["blockedPrograms"] = toJSON(v.BlockedPrograms);
  o["youtubeRestrict"] = v.YouTubeRestrict;
  return o;
}

Json toJSON(const BlockedApp& v) {
  Json o = Json::object();
  o["name"] = v.Name;
  o["programs"] = toJSON(v.Programs);
  o["domains"] = toJSON(v.Domains);
  return o;
}

Json toJSON(const TimeRules& v) {
  Json o = Json::object();
  o["offlineFrom"] = v.OfflineFrom;
  o["offlineTo"] = v.OfflineTo;
  o["dailyMinutes"] = v.DailyMinutes;
  o["timeZone"] = v.TimeZone;
  return o;
}

Json toJSON(const ServerConfig& v) {
  Json o = Json::object();
  o["level"] = v.Level;
  o["allow"] = toJSON(v.Allow);
  o["block"] = toJSON(v.Block);
  o["essentials"] = toJSON(v.Essentials);
  o["lists"] = toJSON(v.Lists);
  o["upstream"] = toJSON(v.Upstream);
  o["safeSearch"] = toJSON(v.SafeSearch);  // std::map: sorted member names
  o["browser"] = toJSON(v.Browser);
  o["checkUnknown"] = v.CheckUnknown;
  o["apps"] = toJSON(v.Apps);
  o["appMode"] = v.AppMode;
  o["allowedPrograms"] = toJSON(v.AllowedPrograms);
  o["time"] = toJSON(v.Time);
  o["refreshSeconds"] = v.RefreshSeconds;
  return o;
}

Error fromJSON(const JsonValue& j, ListSource& v) {
  v = {};
  return ObjectReader(j).get("category", v.Category).get("url", v.URL).error();
}

Error fromJSON(const JsonValue& j, Upstream& v) {
  v = {};
  return ObjectReader(j).get("url", v.URL).get("bootstrap", v.Bootstrap).error();
}

Error fromJSON(const JsonValue& j, BrowserPolicy& v) {
  v = {};
  return ObjectReader(j)
      .get("extensionIds", v.ExtensionIDs)
      .get("blockedPrograms", v.BlockedPrograms)
      .get("youtubeRestrict", v.YouTubeRestrict)
      .error();
}

Error fromJSON(const JsonValue& j, BlockedApp& v) {
  v = {};
  return ObjectReader(j).get("name", v.Name).get("programs", v.Programs).get("domains", v.Domains).error();
}

Error fromJSON(const JsonValue& j, TimeRules& v) {
  v = {};
  return ObjectReader(j)
      .get("offlineFrom", v.OfflineFrom)
      .get("offlineTo", v.OfflineTo)
      .get("dailyMinutes", v.DailyMinutes)
      .get("timeZone", v.TimeZone)
      .error();
}

Error fromJSON(const JsonValue& j, ServerConfig& v) {
  v = {};
  return ObjectReader(j)
      .get("level", v.Level)
      .get("allow", v.Allow)
      .get("block", v.Block)
      .get("essentials", v.Essentials)
      .get("lists", v.Lists)
      .get("upstream", v.Upstream)
      .get("safeSearch", v.SafeSearch)
      .get("browser", v.Browser)
      .get("checkUnknown", v.CheckUnknown)
      .get("apps", v.Apps)
      .get("appMode", v.AppMode)
      .get("allowedPrograms", v.AllowedPrograms)
      .get("time", v.Time)
      .get("refreshSeconds", v.RefreshSeconds)
      .error();
}

// ---- built-in values ----

namespace {

constexpr const char* kListBase = "https://cdn.jsdelivr.net/gh/hagezi/dns-blocklists@latest/wildcard/";

std::map<std::string, std::string> safeSearchTable(bool strictYouTube) {
  const std::string yt = strictYouTube ? kYouTubeStrictHost : kYouTubeModerateHost;
  return {
      {"google.com", "forcesafesearch.google.com"},
      {"www.google.com", "forcesafesearch.google.com"},
      {"bing.com", "strict.bing.com"},
      {"www.bing.com", "strict.bing.com"},
      {"duckduckgo.com", "safe.duckduckgo.com"},
      {"www.duckduckgo.com", "safe.duckduckgo.com"},
      {"youtube.com", yt},
      {"www.youtube.com", yt},
      {"m.youtube.com", yt},
      {"www.youtube-nocookie.com", yt},
      {"youtubei.googleapis.com", yt},
      {"youtube.googleapis.com", yt},
  };
}

bool validLevel(const std::string& l) {
  return l == "open" || l == "strict" || l == "adult_only" || l == "approved_only";
}

// A decimal integer with an optional leading sign; false on anything else.
// Values are capped well above any valid hour or minute, so long digit runs
// cannot overflow and simply come out out of range.
bool parseSmallInt(std::string_view s, int& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (v < 100000) v = v * 10 + (c - '0');
  }
  out = neg ? -v : v;
  return true;
}

}  // namespace

ServerConfig Defaults() {
  ServerConfig d;
  d.Level = "open";
  d.Essentials = {
      webDomain(),
      serviceHost(),
      "windowsupdate.com",
      "update.microsoft.com",
      "msftconnecttest.com",
      "msftncsi.com",
      "login.microsoftonline.com",
      "login.live.com",
      "microsoft.com",
      "windows.com",
      "apple.com",
      "mzstatic.com",
      "aaplimg.com",
      "apple-dns.net",
      "cdn-apple.com",
      "digicert.com",
      "lencr.org",
      "pki.goog",
      "sectigo.com",
  };
  d.Lists = {
      {"adult", std::string(kListBase) + "nsfw-onlydomains.txt"},
      {"gambling", std::string(kListBase) + "gambling-onlydomains.txt"},
      {"bypass", std::string(kListBase) + "doh-vpn-proxy-bypass-onlydomains.txt"},
      {"no-safe-search", std::string(kListBase) + "nosafesearch-onlydomains.txt"},
  };
  // The provider's IPv4 addresses, then its IPv6 ones for networks without IPv4.
  d.Upstream = {kDefaultUpstreamURL, {"1.1.1.3", "1.0.0.3", "2606:4700:4700::1113", "2606:4700:4700::1003"}};
  d.SafeSearch = safeSearchTable(false);
  d.Browser.BlockedPrograms = {
      "firefox.exe",   "brave.exe",    "opera.exe",  "opera_gx.exe",  "vivaldi.exe",
      "tor.exe",       "waterfox.exe", "librewolf.exe", "chromium.exe", "palemoon.exe",
      "maxthon.exe",   "yandex.exe",   "seamonkey.exe", "floorp.exe",  "thorium.exe",
  };
  d.Browser.YouTubeRestrict = 1;
  d.CheckUnknown = true;
  d.RefreshSeconds = 600;
  return d;
}

ServerConfig merge(const ServerConfig& c) {
  const ServerConfig d = Defaults();
  ServerConfig m = c;
  if (!validLevel(m.Level)) m.Level = d.Level;
  if (m.Essentials.empty()) m.Essentials = d.Essentials;
  if (m.Lists.empty()) m.Lists = d.Lists;
  for (const ListSource& src : d.Lists) {
    if (src.Category != "adult" && src.Category != "bypass") continue;
    bool present = false;
    for (const ListSource& l : m.Lists) present = present || l.Category == src.Category;
    if (!present) m.Lists.push_back(src);
  }
  if (m.Upstream.URL.rfind("https://", 0) != 0) m.Upstream = d.Upstream;
  if (m.SafeSearch.empty()) {
    int64_t yt = c.Browser.YouTubeRestrict == 0 ? 1 : c.Browser.YouTubeRestrict;
    m.SafeSearch = safeSearchTable(yt >= 2);
  }
  if (m.Browser.BlockedPrograms.empty()) m.Browser.BlockedPrograms = d.Browser.BlockedPrograms;
  if (m.Browser.YouTubeRestrict == 0) m.Browser.YouTubeRestrict = d.Browser.YouTubeRestrict;
  if (m.AppMode != "allow") m.AppMode = "block";
  m.Time = clean(m.Time);
  if (m.RefreshSeconds < 60) m.RefreshSeconds = d.RefreshSeconds;
  return m;
}

TimeRules clean(const TimeRules& t) {
  TimeRules r = t;
  if (!parseHM(r.OfflineFrom).second) r.OfflineFrom.clear(), r.OfflineTo.clear();
  if (!parseHM(r.OfflineTo).second) r.OfflineFrom.clear(), r.OfflineTo.clear();
  if (r.DailyMinutes < 0 || r.DailyMinutes >= 1440) {
    r.DailyMinutes = 0;
  } else if (r.DailyMinutes >= 1 && r.DailyMinutes <= 14) {
    r.DailyMinutes = 15;
  }
  return r;
}

std::pair<int, bool> parseHM(std::string_view text) {
  std::string_view s = trimSpace(text);
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return {0, false};
  int h = 0, m = 0;
  if (!parseSmallInt(s.substr(0, colon), h) || !parseSmallInt(s.substr(colon + 1), m)) return {0, false};
  if (h < 0 || h > 23 || m < 0 || m > 59) return {0, false};
  return {h * 60 + m, true};
}

ServerConfig loadCachedConfig() {
  auto text = readFile(configPath());
  if (!text) return Defaults();
  auto j = parseJSON(*text);
  if (!j) return Defaults();
  ServerConfig c;
  if (fromJSON(*j, c)) return Defaults();
  return merge(c);
}

}  // namespace velmo
