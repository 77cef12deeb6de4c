#include "base/settings.h"

#include <cstdlib>

namespace velmo {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string envOr(const char* name, const char* fallback) {
  std::string v = env(name);
  return v.empty() ? std::string(fallback) : v;
}

constexpr const char* kFallbackURL = "https://doh.cleanbrowsing.org/doh/family-filter/";
// IPv4 first, then IPv6 for networks without IPv4.
constexpr const char* kFallbackBootstrap[] = {"185.228.168.168", "185.228.169.168", "2a0d:2a00:1::", "2a0d:2a00:2::"};

}  // namespace

std::string dataDir() {
  std::string d = env("VELMO_GUARD_DIR");
  if (!d.empty()) return d;
  return productDir() + "/data";
}

std::string dataFile(const std::string& name) {
  std::string d = dataDir();
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d == "/" ? "/" + name : d + "/" + name;
}

std::string statePath() { return dataFile("state.json"); }
std::string configPath() { return dataFile("config.json"); }
std::string listsDir() { return dataFile("lists"); }
std::string verdictsPath() { return dataFile("verdicts.json"); }

std::string systemPath(const std::string& absolute) {
  std::string root = env("VELMO_GUARD_SYSTEM_ROOT");
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root + absolute;
}

bool onMac() {
#if defined(__APPLE__)
  return true;
#else
  return !env("VELMO_GUARD_SYSTEM_ROOT").empty();
#endif
}

std::string productDir() { return systemPath("/Library/Application Support/Velmo Guard"); }

std::string apiBaseURL() { return envOr("VELMO_GUARD_API_URL", VELMO_API_URL_DEFAULT); }
std::string apiKey() { return envOr("VELMO_GUARD_API_KEY", VELMO_API_KEY_DEFAULT); }
std::string caFile() { return env("VELMO_GUARD_CA_FILE"); }

std::string fallbackURL() { return envOr("VELMO_GUARD_FALLBACK_URL", kFallbackURL); }

std::vector<std::string> fallbackBootstrap() {
  std::string v = env("VELMO_GUARD_FALLBACK_BOOTSTRAP");
  if (v.empty()) return {std::begin(kFallbackBootstrap), std::end(kFallbackBootstrap)};
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    if (comma == std::string::npos) comma = v.size();
    std::string part = v.substr(start, comma - start);
    size_t b = part.find_first_not_of(" \t");
    size_t e = part.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(part.substr(b, e - b + 1));
    start = comma + 1;
  }
  return out;
}

std::string webDomain() { return VELMO_WEB_DOMAIN_DEFAULT; }
std::string hostingDomain() { return VELMO_HOSTING_DOMAIN_DEFAULT; }

std::string serviceHost() {
  // scheme://host[:port]/path -> host
  std::string url = apiBaseURL();
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    return authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  size_t colon = authority.find(':');
  return authority.substr(0, colon);
}

}  // namespace velmo
