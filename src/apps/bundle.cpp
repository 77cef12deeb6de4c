#include "apps/bundle.h"

#include <sys/stat.h>

#include <mutex>
#include <unordered_map>

#include "apps/file_key.h"
#include "apps/names.h"
#include "base/run.h"
#include "base/settings.h"

namespace velmo {

namespace {

constexpr std::string_view kContents = ".app/Contents/";
constexpr std::string_view kMacOSDir = ".app/Contents/MacOS/";

// Which file an Info.plist was: a change of any of these means it must be
// read again.
struct FileIdentity {
  FileKey key;
  mode_t mode = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const struct stat& st) { return {fileKeyOf(st), st.st_mode}; }

// The Info.plist of a bundle as it is now, without following a link.
std::optional<struct stat> statInfoPlist(const std::string& plist) {
  struct stat st{};
  if (::lstat(systemPath(plist).c_str(), &st) != 0) return std::nullopt;
  return st;
}

struct CacheEntry {
  FileIdentity id;
  BundleInfo info;
};

struct BundleCache {
  std::mutex mu;
  std::unordered_map<std::string, CacheEntry> entries;
};

BundleCache& cache() {
  static BundleCache* c = new BundleCache;  // lives as long as the process
  return *c;
}

// A text value of the property list that is not blank, trimmed; else empty.
std::string textValue(const JsonValue& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return std::string(trimSpace(it->get_ref<const std::string&>()));
}

BundleInfo unreadable(std::string_view bundlePath) {
  return {reportableName(defaultBundleName(bundlePath)), {}, false, false};
}

}  // namespace

bool plistTrue(const JsonValue& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string s = lowerText(v.get_ref<const std::string&>());
    return s == "1" || s == "true" || s == "yes";
  }
  return false;
}

std::string defaultBundleName(std::string_view bundlePath) {
  std::string_view last = bundlePath.substr(bundlePath.rfind('/') + 1);  // npos + 1 == 0
  if (last.size() >= 4 && last.substr(last.size() - 4) == ".app") last.remove_suffix(4);
  return std::string(last);
}

BundleInfo bundleInfoFromJSON(std::string_view json, std::string_view bundlePath) {
  auto parsed = parseJSON(json);
  if (!parsed || !parsed->is_object()) return unreadable(bundlePath);
  const JsonValue& plist = *parsed;
  auto exeIt = plist.find("CFBundleExecutable");
  if (exeIt == plist.end() || !exeIt->is_string()) return unreadable(bundlePath);
  const std::string& executable = exeIt->get_ref<const std::string&>();
  if (executable.empty() || executable.size() > kMaxExecutableNameBytes ||
      executable.find('/') != std::string::npos) {
    return unreadable(bundlePath);
  }
  BundleInfo info{{}, lowerText(executable), false, true};
  std::string name;
  for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
    if (std::string n = textValue(plist, key); !n.empty()) {
      name = std::move(n);
      break;
    }
  }
  info.name = reportableName(name.empty() ? defaultBundleName(bundlePath) : name);
  auto flag = [&](const char* key) {
    auto it = plist.find(key);
    return it != plist.end() && plistTrue(*it);
  };
  info.window = !flag("LSUIElement") && !flag("LSBackgroundOnly");
  return info;
}

std::string infoPlistPath(const std::string& bundlePath) {
  std::string classic = bundlePath + "/Contents/Info.plist";
  struct stat st{};
  if (::lstat(systemPath(classic).c_str(), &st) == 0) return classic;
  // A flat bundle (an iPad or iPhone app) holds its Info.plist and its
  // executable at its top; the Mac runs one from inside a wrapper,
  // "X.app/Wrapper/X.app".
  std::string flat = bundlePath + "/Info.plist";
  if (::lstat(systemPath(flat).c_str(), &st) == 0) return flat;
  std::string last(bundlePath.substr(bundlePath.rfind('/') + 1));
  std::string wrapped = bundlePath + "/Wrapper/" + last + "/Info.plist";
  if (::lstat(systemPath(wrapped).c_str(), &st) == 0) return wrapped;
  return classic;
}

BundleInfo readBundle(const std::string& bundlePath, ToolBudget* budget) {
  const std::string plist = infoPlistPath(bundlePath);
  std::optional<struct stat> before = statInfoPlist(plist);
  if (!before) return unreadable(bundlePath);  // none (yet): nothing to cache
  const FileIdentity id = identityOf(*before);

  BundleCache& c = cache();
  {
    std::lock_guard g(c.mu);
    if (auto it = c.entries.find(bundlePath); it != c.entries.end() && it->second.id == id) return it->second.info;
  }

  BundleInfo info = unreadable(bundlePath);
  // Only a regular file of sane size goes to the tool: a FIFO or device
  // would keep it waiting, a link could lead anywhere.
  if (S_ISREG(before->st_mode) && static_cast<uint64_t>(before->st_size) <= kMaxInfoPlistBytes) {
    std::chrono::milliseconds limit = budget ? budget->left(kBundleToolTimeLimit) : kBundleToolTimeLimit;
    if (limit.count() <= 0) return info;  // the pass has no time left: unreadable for now, read later
    RunResult r = runStdout("/usr/bin/plutil", {"-convert", "json", "-o", "-", plist}, limit);
    if (r.err.is(errToolsEnded)) return info;
    // A conversion cut short by the pass's budget is tried again; one that
    // ran its full limit is remembered with this Info.plist, so the same
    // crafted file costs one limit, not one per pass.
    if (r.err.is(errToolTimedOut) && limit < kBundleToolTimeLimit) return info;
    if (!r.err) info = bundleInfoFromJSON(r.output, bundlePath);
    // A file that changed while it was read is read again next time.
    std::optional<struct stat> after = statInfoPlist(plist);
    if (!after || !(identityOf(*after) == id)) return info;
  }

  std::lock_guard g(c.mu);
  // Over the limit, one entry makes room: the rest stay, so a flood of
  // bundles does not make every other bundle be read again.
  if (c.entries.size() >= kBundleCacheLimit && !c.entries.contains(bundlePath)) c.entries.erase(c.entries.begin());
  c.entries.insert_or_assign(bundlePath, CacheEntry{id, info});
  return info;
}

std::optional<std::string> topBundle(std::string_view exePath) {
  if (!exePath.starts_with('/')) return std::nullopt;
  std::optional<std::string_view> last;  // the last ".app" directly holding the executable
  for (size_t from = 0;;) {
    size_t at = exePath.find(".app/", from);
    if (at == std::string_view::npos) break;
    from = at + 1;
    std::string_view bundle = exePath.substr(0, at + 4);
    std::string_view rest = exePath.substr(at);
    bool direct = false;
    if (rest.starts_with(kMacOSDir)) {
      std::string_view exe = rest.substr(kMacOSDir.size());
      direct = !exe.empty() && exe.find('/') == std::string_view::npos;
    }
    if (direct) last = bundle;
    if (rest.starts_with(kContents) && statInfoPlist(std::string(bundle) + "/Contents/Info.plist")) {
      if (!direct) return std::nullopt;  // an auxiliary or nested executable
      return std::string(bundle);
    }
    // A flat bundle: its Info.plist and executable at its top.
    if (!rest.starts_with(kContents) && statInfoPlist(std::string(bundle) + "/Info.plist")) {
      if (rest.find('/', 5) != std::string_view::npos) return std::nullopt;
      return std::string(bundle);
    }
    // x.app/Fox.app, X.app/Wrapper/X.app: the next ".app" decides.
  }
  if (last) return std::string(*last);
  return std::nullopt;
}

std::optional<std::string> outermostBundle(std::string_view exePath) {
  for (size_t from = 0;;) {
    size_t at = exePath.find(".app/", from);
    if (at == std::string_view::npos) return std::nullopt;
    from = at + 1;
    // A folder named ".app" alone is no bundle name.
    if (at == 0 || exePath[at - 1] == '/') continue;
    return std::string(exePath.substr(0, at + 4));
  }
}

size_t bundleCacheSize() {
  std::lock_guard g(cache().mu);
  return cache().entries.size();
}

void clearBundleCache() {
  std::lock_guard g(cache().mu);
  cache().entries.clear();
}

}  // namespace velmo
