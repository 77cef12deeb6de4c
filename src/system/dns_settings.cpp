#include "system/dns_settings.h"

#include <algorithm>

#include "base/log.h"
#include "base/run.h"
#include "base/utf8.h"
#include "dns/listen.h"
#include "dns/listen_addrs.h"
#include "system/browser_policies.h"
#include "system/firewall.h"
#include "system/user_dns.h"

namespace velmo {

namespace {

constexpr const char* kNetworkSetup = "/usr/sbin/networksetup";
constexpr const char* kWS = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kWS);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kWS) - b + 1);
}

// Calls f with each line (split at line feeds), trimmed; f returns false to stop.
template <class F>
void eachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!f(trim(line))) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8Len(std::string_view s, size_t i) {
  char32_t cp = 0;
  return utf8Decode(s, i, cp);
}

// The problems joined by "; " as one error; none when there are none.
Error joinProblems(const std::vector<std::string>& problems) {
  if (problems.empty()) return {};
  std::string text;
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i) text += "; ";
    text += problems[i];
  }
  return Error::New(std::move(text));
}

// Keeps the first kMaxNetworkServices services of a listing and reports the
// rest: those are still done, but a listing longer than any Mac's (a tool
// printing garbage) must not cost thousands of tool runs a pass.
void capServices(std::vector<std::string>& services, std::vector<std::string>& problems) {
  if (services.size() <= kMaxNetworkServices) return;
  problems.push_back("network services: the tool listed " + std::to_string(services.size()) +
                     " network services; only the first " + std::to_string(kMaxNetworkServices) + " are handled");
  services.resize(kMaxNetworkServices);
}

}  // namespace

std::string quoteOutput(std::string_view out) {
  std::string text;
  size_t i = 0;
  while (i < out.size() && text.size() < kMaxQuotedOutput) {
    if (size_t n = utf8Len(out, i)) {
      text.append(out.substr(i, n));
      i += n;
    } else {
      text += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
      ++i;
    }
  }
  if (i < out.size()) text += "…";
  return text;
}

std::vector<std::string> parseNetworkServices(std::string_view out, Services which) {
  std::vector<std::string> names;
  bool first = true;
  eachLine(out, [&](std::string_view line) {
    const bool skip = first && startsWith(line, "An asterisk");
    first = false;
    if (skip || line.empty()) return true;
    if (line[0] == '*') {
      if (which == Services::Enabled) return true;
      line.remove_prefix(1);
      if (line.empty()) return true;
    }
    names.emplace_back(line);
    return true;
  });
  return names;
}

Result<std::vector<std::string>> networkServices(Services which) {
  auto r = run(kNetworkSetup, {"-listallnetworkservices"});
  if (r.err) return Error::Wrap(r.err.text() + " (" + quoteOutput(r.output) + ")", r.err);
  return parseNetworkServices(r.output, which);
}

bool dnsIsFiltered(std::string_view current, const std::vector<std::string>& wanted) {
  std::vector<std::string_view> words;
  const bool whole = forEachWord(current, [&](std::string_view w) {
    words.push_back(w);
    return words.size() <= wanted.size();
  });
  if (!whole) return false;
  if (words.size() != wanted.size()) return false;
  std::vector<std::string_view> want(wanted.begin(), wanted.end());
  std::sort(words.begin(), words.end());
  std::sort(want.begin(), want.end());
  return words == want;
}

std::pair<std::vector<std::string>, bool> parseScutilDNS(std::string_view out) {
  std::vector<std::string> servers;
  bool inside = false;
  eachLine(out, [&](std::string_view line) {
    if (startsWith(line, "resolver #")) {
      if (inside) return false;
      inside = line == "resolver #1";
    } else if (inside && startsWith(line, "nameserver[")) {
      size_t colon = line.find(':');
      if (colon != std::string_view::npos && colon > 0) servers.emplace_back(trim(line.substr(colon + 1)));
    } else if (startsWith(line, "DNS configuration (for scoped")) {
      return false;
    }
    return true;
  });
  const bool found = !servers.empty();
  return {std::move(servers), found};
}

std::pair<std::vector<std::string>, bool> systemDNSServers() {
  auto r = run("/usr/sbin/scutil", {"--dns"});
  if (r.err) return {{}, false};
  return parseScutilDNS(r.output);
}

void flushDNS() {
  (void)run("/usr/bin/dscacheutil", {"-flushcache"});
  (void)run("/usr/bin/killall", {"-HUP", "mDNSResponder"});
}

Error enforceSystem(const ServerConfig& cfg, EnforceFindings* found) {
  std::vector<std::string> problems;
  int changed = 0;

  std::vector<std::string> services;
  if (auto list = networkServices()) {
    services = std::move(*list);
    capServices(services, problems);
  } else {
    problems.push_back("network services: " + list.error().text());
  }
  if (found) found->services = services;

  for (const auto& service : services) {
    // The argument is the name exactly as listed: no shell ever sees it.
    auto current = run(kNetworkSetup, {"-getdnsservers", service});
    const std::vector<std::string> wanted = dns::listenIPs(listenAddrs());
    if (dnsIsFiltered(current.output, wanted)) continue;
    std::vector<std::string> args = {"-setdnsservers", service};
    args.insert(args.end(), wanted.begin(), wanted.end());
    auto set = run(kNetworkSetup, args);
    if (set.err) {
      problems.push_back("DNS for " + quoteOutput(service) + ": " + set.err.text() + " (" + quoteOutput(set.output) +
                         ")");
    } else {
      ++changed;
    }
    if (found && !current.err) {
      std::string was;
      for (const auto& s : parseDNSServers(current.output)) was += (was.empty() ? "" : ", ") + quoteOutput(s);
      found->dns.push_back({service, was.empty() ? "none" : was, !set.err});
    }
  }
  if (changed > 0) {
    flushDNS();
    logf("DNS put back on {} network services", changed);
  }

  if (Error e = enforceFirewall(found ? &found->firewall : nullptr)) problems.push_back("firewall: " + e.text());
  if (Error e = applyBrowserPolicies(cfg, found ? &found->browser : nullptr)) {
    problems.push_back("browser settings: " + e.text());
  }

  return joinProblems(problems);
}

Error restoreSystem() {
  (void)run("/sbin/pfctl", {"-a", kAnchor, "-F", "all"});
  std::vector<std::string> problems;
  if (auto services = networkServices(Services::All)) {
    capServices(*services, problems);
    const UserDNS own = loadUserDNS();
    // The record is by service ID, which a rename keeps; without the IDs,
    // entries are found by their names. With nothing noted, nothing to find.
    Result<std::map<std::string, std::string>> ids = std::map<std::string, std::string>{};
    if (!own.empty()) ids = networkServiceIDs();
    if (!ids) logf("can't read the network services' IDs: {}", ids.error().text());
    for (const auto& service : *services) {
      // Only what points at the filter is changed; a service whose servers
      // cannot be read might, so it is given back too.
      auto current = run(kNetworkSetup, {"-getdnsservers", service});
      if (!current.err && !pointsAtFilter(parseDNSServers(current.output))) continue;
      std::vector<std::string> args = {"-setdnsservers", service};
      std::string id;
      if (ids) {
        if (auto it = ids->find(service); it != ids->end()) id = it->second;
      }
      if (const OwnServers* mine = findOwnServers(own, id, service)) {
        args.insert(args.end(), mine->servers.begin(), mine->servers.end());
      } else {
        args.push_back("Empty");
      }
      auto r = run(kNetworkSetup, args);
      if (r.err) {
        problems.push_back("DNS for " + quoteOutput(service) + ": " + r.err.text() + " (" + quoteOutput(r.output) + ")");
      }
    }
  } else {
    problems.push_back("network services: " + services.error().text());
  }
  flushDNS();
  removeBrowserPolicies();
  return joinProblems(problems);
}

}  // namespace velmo
