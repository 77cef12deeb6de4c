#include "system/browser_policies.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>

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

namespace {

// What this process last wrote to each policy file: a file that differs from
// it was removed or changed by someone else.
std::mutex writtenMu;
std::map<std::string, std::string>& lastWritten() {
  static auto* m = new std::map<std::string, std::string>;  // lives as long as the process
  return *m;
}

}  // namespace

Error applyBrowserPolicies(const ServerConfig& cfg, BrowserFindings* found) {
  if (Error e = makeDirs(systemPath(kManagedPrefsDir), 0755)) {
    if (found) found->failed = true;
    return e;
  }
  bool changed = false;
  for (const auto& [domain, prefs] : browserPrefs(cfg)) {
    const std::string path = policyFile(domain);
    const std::string want = plistFor(prefs);
    std::optional<std::string> wrote;
    {
      std::lock_guard g(writtenMu);
      if (auto it = lastWritten().find(path); it != lastWritten().end()) wrote = it->second;
    }
    // One byte past the longer of the wanted and the written size is enough
    // to tell a longer file apart.
    auto have = readFile(path, std::max(want.size(), wrote ? wrote->size() : 0) + 1);
    if (have && *have == want) {
      std::lock_guard g(writtenMu);
      lastWritten()[path] = want;
      continue;
    }
    if (found && wrote && (!have || *have != *wrote)) found->changed.push_back(domain);
    if (Error e = writeRootFile(path, want, 0644)) {
      if (found) found->failed = true;
      return e;
    }
    {
      std::lock_guard g(writtenMu);
      lastWritten()[path] = want;
    }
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
