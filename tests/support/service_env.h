// What a test gives the built program so that every server it could reach is
// on loopback: the environment (data directory, trusted test CA, fallback
// upstream, cloud service) and a config.json naming a loopback upstream.
#pragma once

#include <map>
#include <string>

#include "base/json.h"
#include "fakemac.h"
#include "https_server.h"

namespace velmo::testing {

// The environment for `velmo-guard run`: data in `dataDir`, the fallback
// upstream at `fallbackURL` (dialled at 127.0.0.1), the cloud service at
// `apiURL` (by default a closed port), the system tools and paths of the
// shared simulated Mac, times in UTC.
inline std::map<std::string, std::string> loopbackEnv(const std::string& dataDir, const std::string& fallbackURL,
                                                      const std::string& apiURL = "https://127.0.0.1:1/functions/v1/") {
  return {{"VELMO_GUARD_DIR", dataDir},
          {"VELMO_GUARD_CA_FILE", TestCA::shared().pemFile()},
          {"VELMO_GUARD_FALLBACK_URL", fallbackURL},
          {"VELMO_GUARD_FALLBACK_BOOTSTRAP", "127.0.0.1"},
          {"VELMO_GUARD_API_URL", apiURL},
          {"VELMO_GUARD_SYSTEM_ROOT", FakeMac::shared().root()},
          {"TZ", "UTC"}};
}

// The environment for the installer run on the simulated Mac `mac`, with the
// cloud service at `apiURL` and the fallback upstream at `fallbackURL`
// (dialled at 127.0.0.1); install passes these settings on to the daemon
// through its property list.
inline std::map<std::string, std::string> installerEnv(const FakeMac& mac, const std::string& apiURL,
                                                       const std::string& fallbackURL) {
  auto e = mac.env();
  e["VELMO_GUARD_API_URL"] = apiURL;
  e["VELMO_GUARD_CA_FILE"] = TestCA::shared().pemFile();
  e["VELMO_GUARD_FALLBACK_URL"] = fallbackURL;
  e["VELMO_GUARD_FALLBACK_BOOTSTRAP"] = "127.0.0.1";
  e["TZ"] = "UTC";
  return e;
}

// A configuration with the upstream at `upstreamURL` (dialled at 127.0.0.1),
// level "open", no cloud checks of unknown sites, and the given list sources
// ([{"category":..., "url":...}]).
inline Json loopbackConfig(const std::string& upstreamURL, Json lists = Json::array()) {
  Json cfg = Json::object();
  cfg["level"] = "open";
  cfg["lists"] = std::move(lists);
  cfg["upstream"] = Json{{"url", upstreamURL}, {"bootstrap", Json::array({"127.0.0.1"})}};
  cfg["checkUnknown"] = false;
  return cfg;
}

}  // namespace velmo::testing
