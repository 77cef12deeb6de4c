// The Mac's DNS settings: every network service pointed at the filter's own
// listen addresses, the single entry point of enforcement (DNS settings, then
// the firewall anchor, then the browser policies), the name servers the
// system resolver really uses, the DNS cache flush, and undoing it all.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "policy/config.h"
#include "system/browser_policies.h"
#include "system/firewall.h"

namespace velmo {

// Calls fn(word) for each blank-separated word of `s` (what networksetup prints
// for a service's servers) until fn returns false; false when it stopped early.
template <class Fn>
bool forEachWord(std::string_view s, Fn fn) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  for (size_t i = 0; i < s.size();) {
    size_t b = s.find_first_not_of(ws, i);
    if (b == std::string_view::npos) break;
    size_t e = s.find_first_of(ws, b);
    if (e == std::string_view::npos) e = s.size();
    if (!fn(s.substr(b, e - b))) return false;
    i = e;
  }
  return true;
}

// At most this much of a tool's output is quoted in a problem text.
inline constexpr size_t kMaxQuotedOutput = 200;

// More services than any Mac has: a pass handles the first this many and
// reports the rest as a problem (each costs tool runs every pass).
inline constexpr size_t kMaxNetworkServices = 256;

// Which services a listing gives.
enum class Services { Enabled, All };

// The names that "networksetup -listallnetworkservices" gives, in its order:
// disabled services (marked "*") left out, or with `Services::All` included
// under their own names, the mark taken off. Error "%v (%s)" when the tool
// fails. Every service is listed, however many.
Result<std::vector<std::string>> networkServices(Services which = Services::Enabled);
std::vector<std::string> parseNetworkServices(std::string_view out, Services which = Services::Enabled);

// True when `current` (the output of -getdnsservers) lists exactly the wanted
// servers, in any order, duplicates counted.
bool dnsIsFiltered(std::string_view current, const std::vector<std::string>& wanted);

// The name servers of the system resolver's first main resolver, and whether
// there was at least one.
std::pair<std::vector<std::string>, bool> systemDNSServers();
std::pair<std::vector<std::string>, bool> parseScutilDNS(std::string_view out);

// What one enforcement pass found away from the filter and put back (or could not).
struct EnforceFindings {
  // The enabled services as listed this pass.
  std::vector<std::string> services;
  struct DNS {
    std::string service;
    std::string was;  // the servers found, joined with ", "; "none" for none
    bool putBack = false;
  };
  std::vector<DNS> dns;
  FirewallFindings firewall;
  BrowserFindings browser;
};

// One enforcement pass: every service's DNS put back on the filter, the
// firewall anchor and the browser policies; every step runs whatever the
// earlier ones gave, and the problems come back joined by "; ". Takes no lock:
// two passes at once only repeat work. With `found`, says what it found and
// put back.
Error enforceSystem(const ServerConfig& cfg, EnforceFindings* found = nullptr);

// Empties the system's DNS caches (directory service and mDNSResponder);
// results are ignored.
void flushDNS();

// Undoes enforcement: every service, disabled ones included (turned on
// later, one would point at a filter that is gone), that points at the filter
// (or whose servers cannot be read) gets back the servers its owner had set
// before the first install (loadUserDNS), or none ("Empty"); every other
// service is left as it is. The anchor is flushed first (its rules would
// block the servers DHCP gives), then the DNS, the caches and the browser
// policy files. Every step runs whatever the others gave. The error names the
// services whose DNS could not be given back (or the failed listing): those
// may still point at the filter.
Error restoreSystem();

// A tool's output as it may appear in a problem text: cut to
// kMaxQuotedOutput bytes and made valid UTF-8.
std::string quoteOutput(std::string_view out);

}  // namespace velmo
