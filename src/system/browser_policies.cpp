#include "system/browser_policies.h"

#include <unistd.h>

#include "base/file.h"
#include "base/log.h"
#include "base/run.h"
#include "base/settings.h"

namespace velmo {

namespace {

// Web Store identifiers: 32 letters from "a" to "p".
bool validExtensionID(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

Pref flag(const char* key, bool v) { return {key, v, {}, {}, {}}; }
Pref number(const char* key, int64_t v) { return {key, {}, v, {}, {}}; }
Pref text(const char* key, std::string v) { return {key, {}, {}, std::move(v), {}}; }

}  // namespace

PolicyTable browserPrefs(const ServerConfig& cfg) {
  std::vector<std::string> extensions;
  for (const auto& id : cfg.Browser.ExtensionIDs) {
    if (validExtensionID(id)) extensions.push_back(id + ";" + kWebStoreUpdateURL);
  }
  std::vector<Pref> shared = {
      flag("BrowserGuestModeEnabled", false),
      text("DnsOverHttpsMode", "off"),
      flag("ForceGoogleSafeSearch", true),
      number("ForceYouTubeRestrict", cfg.Browser.YouTubeRestrict),
      flag("BrowserAddPersonEnabled", false),
  };
  if (!extensions.empty()) shared.push_back({"ExtensionInstallForcelist", {}, {}, {}, std::move(extensions)});

  std::vector<Pref> chrome = {number("IncognitoModeAvailability", 1)};
  chrome.insert(chrome.end(), shared.begin(), shared.end());
  std::vector<Pref> edge = {number("InPrivateModeAvailability", 1), number("ForceBingSafeSearch", 2)};
  edge.insert(edge.end(), shared.begin(), shared.end());
  return {{kChromeDomain, std::move(chrome)}, {kEdgeDomain, std::move(edge)}};
}

std::string policyFile(const std::string& domain) {
  return joinPath(systemPath(kManagedPrefsDir), domain + ".plist");
}

Error applyBrowserPolicies(const ServerConfig& cfg) {
  if (Error e = makeDirs(systemPath(kManagedPrefsDir), 0755)) return e;
  bool changed = false;
  for (const auto& [domain, prefs] : browserPrefs(cfg)) {
    const std::string path = policyFile(domain);
    const std::string want = plistFor(prefs);
    // One byte past the wanted size is enough to tell a longer file apart.
    auto have = readFile(path, want.size() + 1);
    if (have && *have == want) continue;
    if (Error e = writeRootFile(path, want, 0644)) return e;
    changed = true;
  }
  if (changed) {
    (void)run("/usr/bin/killall", {"cfprefsd"});
    logf("browser settings put back");
  }
  return {};
}

void removeBrowserPolicies() {
  for (const auto& [domain, prefs] : browserPrefs(Defaults())) {
    const std::string path = policyFile(domain);
    auto have = readFile(path);
    if (have && have->find(kPolicyMarker) != std::string::npos) ::unlink(path.c_str());
  }
  (void)run("/usr/bin/killall", {"cfprefsd"});
}

}  // namespace velmo
