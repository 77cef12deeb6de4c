#include "apps/inventory.h"

#include <dirent.h>
#include <fnmatch.h>

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "apps/bundle.h"
#include "apps/names.h"
#include "apps/places.h"
#include "base/settings.h"

namespace velmo {

void AppInventory::setScanned(std::vector<InstalledApp> apps) {
  std::lock_guard g(mu);
  scanned = std::move(apps);
}

void AppInventory::saw(const std::string& name, std::string_view program) {
  std::string key = programKey(program);
  if (key.empty()) return;
  std::lock_guard g(mu);
  if (seen.size() >= kMaxSeenApps || seen.contains(key)) return;
  InstalledApp app{reportableName(name), key};
  seen.emplace(std::move(key), std::move(app));
}

std::vector<InstalledApp> AppInventory::list() const {
  std::unordered_map<std::string, InstalledApp> byProgram;
  {
    std::lock_guard g(mu);
    byProgram.reserve(scanned.size() + seen.size());
    for (const InstalledApp& a : scanned) byProgram.insert_or_assign(a.Program, a);
    for (const auto& [program, a] : seen) byProgram.try_emplace(program, a);
  }
  struct Entry {
    std::string sortKey;
    InstalledApp app;
  };
  std::vector<Entry> entries;
  entries.reserve(byProgram.size());
  for (auto& [program, a] : byProgram) {
    if (program.empty()) continue;
    // What leaves this computer is bounded, whatever a bundle or a file
    // name holds.
    a.Name = reportableName(a.Name.empty() ? program : a.Name);
    a.Program = reportableName(a.Program);
    entries.push_back({lowerText(a.Name), std::move(a)});
  }
  // Names that compare equal are ordered by program, so the list is the same
  // from one report to the next.
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    if (x.sortKey != y.sortKey) return x.sortKey < y.sortKey;
    return x.app.Program < y.app.Program;
  });
  if (entries.size() > kMaxListedApps) entries.resize(kMaxListedApps);
  std::vector<InstalledApp> out;
  out.reserve(entries.size());
  for (Entry& e : entries) out.push_back(std::move(e.app));
  return out;
}

namespace {

// The names in a folder on the Mac that match `pattern`, in byte order; none
// when the folder cannot be read. "." and ".." never match.
std::vector<std::string> matchingNames(const std::string& dir, const std::string& pattern) {
  std::vector<std::string> names;
  DIR* d = ::opendir(systemPath(dir).c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (::fnmatch(pattern.c_str(), e->d_name, 0) == 0) names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

bool expandAppPattern(const std::string& base, std::string_view pattern, const std::function<bool(const std::string&)>& found) {
  while (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
  size_t slash = pattern.find('/');
  std::string element(pattern.substr(0, slash));
  std::string_view rest = slash == std::string_view::npos ? std::string_view{} : pattern.substr(slash);
  bool wild = element.find_first_of("*?[") != std::string::npos;
  std::vector<std::string> names;
  if (wild) {
    names = matchingNames(base.empty() ? "/" : base, element);
  } else {
    names.push_back(element);
  }
  for (const std::string& n : names) {
    std::string path = base + "/" + n;
    if (rest.empty()) {
      if (!found(path)) return false;
    } else if (!expandAppPattern(path, rest, found)) {
      return false;
    }
  }
  return true;
}


std::vector<InstalledApp> scanInstalledApps() {
  static const char* const kPatterns[] = {"/Applications/*.app", "/Applications/*/*.app", "/System/Applications/*.app",
                                          "/Users/*/Applications/*.app"};
  std::vector<InstalledApp> apps;
  AdminPlaces admin;
  for (const char* pattern : kPatterns) {
    bool more = expandAppPattern("", pattern, [&](const std::string& bundle) {
      if (protectedBundle(bundle, admin)) return true;  // the settings app: never reported
      BundleInfo b = readBundle(bundle);
      if (b.window) apps.push_back({b.name, b.program});
      return apps.size() < kMaxScannedApps;
    });
    if (!more) break;
  }
  return apps;
}

bool mayRun(std::string_view program, const std::unordered_set<std::string>& allowed) {
  std::string key = programKey(program);
  return key.empty() || allowed.contains(key);
}

}  // namespace velmo
