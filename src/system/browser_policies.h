// Managed preferences for Google Chrome and Microsoft Edge: no private or guest
// windows, no built-in DNS-over-HTTPS, forced safe search and YouTube
// restriction, and the parent's extensions installed by force.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "policy/config.h"
#include "system/plist.h"

namespace velmo {

inline constexpr const char* kManagedPrefsDir = "/Library/Managed Preferences";
inline constexpr const char* kChromeDomain = "com.google.Chrome";
inline constexpr const char* kEdgeDomain = "com.microsoft.Edge";
// The Chrome Web Store's update address, after each forced extension's identifier.
inline constexpr const char* kWebStoreUpdateURL = "https://clients2.google.com/service/update2/crx";
// A policy file holding this is one of ours.
inline constexpr const char* kPolicyMarker = "<key>DnsOverHttpsMode</key>";

// Preference domain -> entries.
using PolicyTable = std::map<std::string, std::vector<Pref>>;

PolicyTable browserPrefs(const ServerConfig& cfg);
// "/Library/Managed Preferences/<domain>.plist" under the system root.
std::string policyFile(const std::string& domain);

// What applyBrowserPolicies found: the preference domains whose file was
// removed or changed since this process last wrote it (a file it has not
// written yet, or that a new configuration changes, is not counted), and
// whether writing one failed.
struct BrowserFindings {
  std::vector<std::string> changed;
  bool failed = false;
};

// Rewrites each file whose bytes differ from the wanted ones; when anything
// changed, restarts the preferences daemon and logs "browser settings put back".
// With `found`, says which files someone else had removed or changed.
Error applyBrowserPolicies(const ServerConfig& cfg, BrowserFindings* found = nullptr);

// Deletes the policy files that carry our marker and restarts the preferences
// daemon, always. Failures are ignored.
void removeBrowserPolicies();

}  // namespace velmo
