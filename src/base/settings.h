// Where things are: the data directory and its files, fixed system paths, and
// the deployment settings that the environment may override.
#pragma once

#include <string>
#include <vector>

namespace velmo {

// ---- the data directory ----
// VELMO_GUARD_DIR when set and not empty, else the product directory's "data".
// Worked out on every call.
std::string dataDir();
std::string statePath();     // "state.json"
std::string configPath();    // "config.json"
std::string listsDir();      // "lists"
std::string verdictsPath();  // "verdicts.json"
std::string dataFile(const std::string& name);

// ---- fixed system paths ----
// Every fixed path of the Mac (tools, /Library/...) goes through here so that
// a test can move all of them under one root with VELMO_GUARD_SYSTEM_ROOT.
std::string systemPath(const std::string& absolute);
// "/Library/Application Support/Velmo Guard", under the system root.
std::string productDir();
// Whether the filter runs on a Mac it may act on: macOS itself, or elsewhere
// a simulated Mac (VELMO_GUARD_SYSTEM_ROOT set). On any other system nothing
// of the computer is changed and no process is listed or ended: its settings,
// its firewall and its programs are not this filter's.
bool onMac();

// ---- deployment settings ----
// The cloud service's base URL, ending in "functions/v1/" (VELMO_GUARD_API_URL).
std::string apiBaseURL();
// The cloud service's public API key (VELMO_GUARD_API_KEY). Never logged.
std::string apiKey();
// Extra trusted certificate authorities, PEM (VELMO_GUARD_CA_FILE); empty if unset.
std::string caFile();
// The fallback DNS-over-HTTPS server and its bootstrap addresses
// (VELMO_GUARD_FALLBACK_URL, VELMO_GUARD_FALLBACK_BOOTSTRAP separated by commas).
std::string fallbackURL();
std::vector<std::string> fallbackBootstrap();
// The product's own web domain, the cloud service's host (from the API URL) and
// the domain of the platform that hosts the cloud service.
std::string webDomain();
std::string serviceHost();
std::string hostingDomain();

}  // namespace velmo
