#include "apps/bundle.h"

#include <sys/stat.h>

#include <mutex>
#include <unordered_map>

#include "apps/names.h"
#include "base/run.h"
#include "base/settings.h"

namespace velmo {

namespace {

constexpr std::string_view kMacOSDir = ".app/Contents/MacOS/";

struct BundleCache {
  std::mutex mu;
  std::unordered_map<std::string, BundleInfo> entries;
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

// The bundle's Info.plist as JSON, or a non-object when it cannot be read.
JsonValue readInfoPlist(const std::string& bundlePath) {
  std::string plist = bundlePath + "/Contents/Info.plist";
  // Only a regular file of sane size goes to the tool: a missing file or a
  // symlink loop would fail there anyway, and a FIFO or device would keep the
  // tool (and with it the closing task) waiting for ever.
  struct stat st{};
  if (::stat(systemPath(plist).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > kMaxInfoPlistBytes) {
    return nullptr;
  }
  RunResult r = runStdout("/usr/bin/plutil", {"-convert", "json", "-o", "-", plist});
  if (r.err) return nullptr;
  auto parsed = parseJSON(r.output);
  if (!parsed) return nullptr;
  return std::move(parsed).value();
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

BundleInfo readBundle(const std::string& bundlePath) {
  BundleCache& c = cache();
  {
    std::lock_guard g(c.mu);
    if (auto it = c.entries.find(bundlePath); it != c.entries.end()) return it->second;
  }

  BundleInfo info{defaultBundleName(bundlePath), {}, false};
  JsonValue plist = readInfoPlist(bundlePath);
  if (plist.is_object()) {
    std::string executable;
    if (auto it = plist.find("CFBundleExecutable"); it != plist.end() && it->is_string()) {
      executable = it->get<std::string>();
    }
    for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
      if (std::string n = textValue(plist, key); !n.empty()) {
        info.name = std::move(n);
        break;
      }
    }
    info.program = lowerText(executable);
    auto flag = [&](const char* key) {
      auto it = plist.find(key);
      return it != plist.end() && plistTrue(*it);
    };
    info.window = !executable.empty() && !flag("LSUIElement") && !flag("LSBackgroundOnly");
  }

  std::lock_guard g(c.mu);
  if (c.entries.size() > kBundleCacheLimit) c.entries.clear();
  c.entries[bundlePath] = info;
  return info;
}

std::optional<std::string> topBundle(std::string_view exePath) {
  size_t at = exePath.find(".app/");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = exePath.substr(at);
  if (rest.substr(0, kMacOSDir.size()) != kMacOSDir) return std::nullopt;
  std::string_view exe = rest.substr(kMacOSDir.size());
  if (exe.empty() || exe.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view bundle = exePath.substr(0, at + 4);
  bool allowedRoot = bundle.starts_with("/Applications/") || bundle.starts_with("/System/Applications/") ||
                     bundle.starts_with("/Users/") || bundle.find("/AppTranslocation/") != std::string_view::npos;
  if (!allowedRoot) return std::nullopt;
  return std::string(bundle);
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
