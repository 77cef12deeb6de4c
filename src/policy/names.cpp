#include "policy/names.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <algorithm>
#include <array>

#include "base/settings.h"
#include "policy/unicode.h"

namespace velmo {

// ---- NameSet / NameTable ----

namespace {

// Index of the first entry not below (hash, name), over parallel arrays.
size_t lowerBound(const std::vector<uint64_t>& hashes, const std::vector<std::string>& names, uint64_t h,
                  std::string_view name) {
  size_t lo = static_cast<size_t>(std::lower_bound(hashes.begin(), hashes.end(), h) - hashes.begin());
  while (lo < hashes.size() && hashes[lo] == h && names[lo] < name) ++lo;
  return lo;
}

}  // namespace

NameSet NameSet::of(std::vector<std::string> names) {
  std::vector<std::pair<uint64_t, std::string>> keyed;
  keyed.reserve(names.size());
  for (std::string& n : names) {
    uint64_t h = hashName(n);
    keyed.emplace_back(h, std::move(n));
  }
  std::sort(keyed.begin(), keyed.end());
  keyed.erase(std::unique(keyed.begin(), keyed.end()), keyed.end());
  NameSet s;
  s.hashes_.reserve(keyed.size());
  s.names_.reserve(keyed.size());
  for (auto& [h, n] : keyed) {
    s.hashes_.push_back(h);
    s.names_.push_back(std::move(n));
  }
  return s;
}

void NameSet::add(std::string_view name) {
  uint64_t h = hashName(name);
  size_t i = lowerBound(hashes_, names_, h, name);
  if (i < hashes_.size() && hashes_[i] == h && names_[i] == name) return;
  hashes_.insert(hashes_.begin() + static_cast<std::ptrdiff_t>(i), h);
  names_.insert(names_.begin() + static_cast<std::ptrdiff_t>(i), std::string(name));
}

bool NameSet::contains(std::string_view name, uint64_t h) const {
  size_t i = static_cast<size_t>(std::lower_bound(hashes_.begin(), hashes_.end(), h) - hashes_.begin());
  for (; i < hashes_.size() && hashes_[i] == h; ++i) {
    if (names_[i] == name) return true;
  }
  return false;
}

bool NameSet::matchSuffix(std::string_view name) const {
  if (names_.empty()) return false;
  return anySuffix(name, [this](std::string_view s) { return contains(s); });
}

NameTable NameTable::of(std::vector<std::pair<std::string, std::string>> pairs) {
  struct Entry {
    uint64_t hash;
    size_t order;
    std::pair<std::string, std::string>* kv;
  };
  std::vector<Entry> entries;
  entries.reserve(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) entries.push_back({hashName(pairs[i].first), i, &pairs[i]});
  // By (hash, key), the latest put first, so that it is the one kept.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    if (a.kv->first != b.kv->first) return a.kv->first < b.kv->first;
    return a.order > b.order;
  });
  NameTable t;
  for (const Entry& e : entries) {
    if (!t.keys_.empty() && t.hashes_.back() == e.hash && t.keys_.back() == e.kv->first) continue;
    t.hashes_.push_back(e.hash);
    t.keys_.push_back(std::move(e.kv->first));
    t.values_.push_back(std::move(e.kv->second));
  }
  return t;
}

void NameTable::put(std::string_view key, std::string value) {
  uint64_t h = hashName(key);
  size_t i = lowerBound(hashes_, keys_, h, key);
  if (i < hashes_.size() && hashes_[i] == h && keys_[i] == key) {
    values_[i] = std::move(value);
    return;
  }
  auto at = static_cast<std::ptrdiff_t>(i);
  hashes_.insert(hashes_.begin() + at, h);
  keys_.insert(keys_.begin() + at, std::string(key));
  values_.insert(values_.begin() + at, std::move(value));
}

const std::string* NameTable::find(std::string_view key, uint64_t h) const {
  size_t i = static_cast<size_t>(std::lower_bound(hashes_.begin(), hashes_.end(), h) - hashes_.begin());
  for (; i < hashes_.size() && hashes_[i] == h; ++i) {
    if (keys_[i] == key) return &values_[i];
  }
  return nullptr;
}

NameSet toSet(const std::vector<std::string>& patterns) {
  std::vector<std::string> names;
  names.reserve(patterns.size());
  for (const std::string& p : patterns) {
    std::string_view v = p;
    if (v.substr(0, 2) == "*.") v.remove_prefix(2);
    std::optional<std::string> n = normalizeEntry(v);
    if (n && !n->empty()) names.push_back(std::move(*n));
  }
  return NameSet::of(std::move(names));
}

// ---- name tests ----

namespace {

bool isIPAddress(std::string_view n) {
  char buf[64];
  if (n.size() >= sizeof buf) return false;
  std::copy(n.begin(), n.end(), buf);
  buf[n.size()] = 0;
  unsigned char out[16];
  return inet_pton(AF_INET, buf, out) == 1 || inet_pton(AF_INET6, buf, out) == 1;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool isLocal(std::string_view n) {
  if (n.find('.') == std::string_view::npos) return true;
  if (n == "localhost") return true;
  if (isIPAddress(n)) return true;
  static constexpr std::array<std::string_view, 6> kLocalSuffixes = {".local", ".lan", ".home",
                                                                     ".internal", ".arpa", ".localhost"};
  for (std::string_view s : kLocalSuffixes) {
    if (endsWith(n, s)) return true;
  }
  return false;
}

bool matchApp(std::string_view n, const NameSet& apps) { return apps.matchSuffix(n); }

const NameSet& plumbingSet() {
  static const NameSet set = [] {
    return toSet({
        // Google
        "googleapis.com", "gstatic.com", "googleusercontent.com", "googlevideo.com", "ggpht.com",
        "google-analytics.com", "googletagmanager.com", "doubleclick.net", "googlesyndication.com",
        // Akamai
        "akamai.net", "akamaiedge.net", "akamaihd.net", "akamaized.net", "edgekey.net", "edgesuite.net",
        // Amazon
        "cloudfront.net", "amazonaws.com",
        // Microsoft
        "azureedge.net", "azure.com", "windows.net", "msedge.net", "trafficmanager.net", "office.com",
        "office.net", "live.com", "microsoft.com", "windows.com", "bing.com", "msn.com",
        // Apple
        "apple.com", "icloud.com",
        // Fastly
        "fastly.net", "fastlylb.net",
        // Cloudflare
        "cloudflare.net", "cloudflare.com",
        // public code CDNs
        "jsdelivr.net", "unpkg.com",
        // Facebook
        "fbcdn.net",
        // GitHub
        "github.com", "githubusercontent.com",
        // certificate authorities
        "digicert.com", "letsencrypt.org", "sectigo.com",
        // the cloud service's hosting platform, the product, payments, error reports
        hostingDomain(), webDomain(), "stripe.com", "sentry.io",
    });
  }();
  return set;
}

const NameSet& approvedOnlySet() {
  static const NameSet set = toSet({
      "gstatic.com", "googleapis.com", "akamai.net", "akamaiedge.net", "akamaized.net", "edgekey.net",
      "edgesuite.net", "cloudfront.net", "fastly.net", "fastlylb.net", "jsdelivr.net", "unpkg.com",
      "azureedge.net", "msedge.net", "cloudflare.com",
  });
  return set;
}

bool isCanary(std::string_view n) {
  return n == "mask.icloud.com" || n == "mask-h2.icloud.com" || n == "use-application-dns.net";
}

std::string_view registrableDomain(std::string_view n) {
  static const psl_ctx_t* psl = psl_builtin();
  if (!psl || n.empty()) return n;
  const char* r = psl_registrable_domain(psl, n.data());
  if (!r) return n;
  size_t off = static_cast<size_t>(r - n.data());
  if (off > n.size()) return n;
  return n.substr(off);
}

std::string_view normalizeInto(std::string_view name, char* buf, size_t cap, std::string& spill) {
  if (name.size() < cap && isASCII(name)) {
    size_t b = 0, e = name.size();
    while (b < e && isASCIISpace(static_cast<unsigned char>(name[b]))) ++b;
    while (e > b && isASCIISpace(static_cast<unsigned char>(name[e - 1]))) --e;
    size_t len = 0;
    for (size_t i = b; i < e; ++i) {
      char c = name[i];
      buf[len++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    if (len > 0 && buf[len - 1] == '.') --len;
    buf[len] = 0;
    return std::string_view(buf, len);
  }
  spill = normalizeName(name);
  return std::string_view(spill.c_str(), spill.size());
}

}  // namespace velmo
