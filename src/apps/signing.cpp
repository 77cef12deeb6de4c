#include "apps/signing.h"

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/run.h"
#include "base/settings.h"

namespace velmo {

namespace {

constexpr const char* kCodesign = "/usr/bin/codesign";

struct FileKey {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  bool operator==(const FileKey&) const = default;
};

std::optional<FileKey> keyOf(const std::string& macPath) {
  struct stat st{};
  if (::stat(systemPath(macPath).c_str(), &st) != 0) return std::nullopt;
#if defined(__APPLE__)
  const struct timespec& m = st.st_mtimespec;
#else
  const struct timespec& m = st.st_mtim;
#endif
  return FileKey{st.st_dev, st.st_ino, st.st_size, int64_t(m.tv_sec), int64_t(m.tv_nsec)};
}

struct Entry {
  FileKey key;
  std::optional<Signature> shown;
  std::optional<bool> throughApple;
};

struct Cache {
  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
};

Cache& cache() {
  static Cache* c = new Cache;  // lives as long as the process
  return *c;
}

std::optional<Entry> cached(const std::string& path, const FileKey& key) {
  Cache& c = cache();
  std::lock_guard g(c.mu);
  auto it = c.entries.find(path);
  if (it == c.entries.end() || !(it->second.key == key)) return std::nullopt;
  return it->second;
}

void remember(const std::string& path, const FileKey& key, const std::optional<Signature>& shown,
              std::optional<bool> throughApple) {
  Cache& c = cache();
  std::lock_guard g(c.mu);
  auto it = c.entries.find(path);
  if (it == c.entries.end() || !(it->second.key == key)) {
    if (c.entries.size() >= kSignatureCacheLimit && it == c.entries.end()) c.entries.erase(c.entries.begin());
    c.entries.insert_or_assign(path, Entry{key, {}, {}});
    it = c.entries.find(path);
  }
  if (shown) it->second.shown = shown;
  if (throughApple) it->second.throughApple = throughApple;
}

std::string_view valueOf(std::string_view text, std::string_view key) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
    at = end + 1;
  }
  return {};
}

Signature display(const std::string& target, ToolBudget* budget) {
  std::chrono::milliseconds limit = budget ? budget->left(kSignatureToolTimeLimit) : kSignatureToolTimeLimit;
  if (limit.count() <= 0) return {};
  RunResult r = run(kCodesign, {"-dv", "--verbose=2", target}, limit);
  if (r.err.is(errToolTimedOut) || r.err.is(errToolsEnded)) return {};
  if (r.err) {
    // "<path>: code object is not signed at all", or a file it cannot read:
    // no identity either way.
    Signature s;
    s.known = r.output.find("code object is not signed at all") != std::string::npos;
    return s;
  }
  return signatureFromDisplay(r.output);
}

std::optional<bool> verify(const std::string& target, ToolBudget* budget) {
  std::chrono::milliseconds limit = budget ? budget->left(kSignatureToolTimeLimit) : kSignatureToolTimeLimit;
  if (limit.count() <= 0) return std::nullopt;
  RunResult r = run(kCodesign, {"--verify", "-R", "=anchor apple generic", target}, limit);
  if (r.err.is(errToolTimedOut) || r.err.is(errToolsEnded)) return std::nullopt;
  return !r.err;
}

}  // namespace

Signature signatureFromDisplay(std::string_view text) {
  Signature s;
  s.identifier = std::string(valueOf(text, "Identifier"));
  if (s.identifier.empty()) return s;  // not what codesign prints for a signed program
  s.known = true;
  s.isSigned = true;
  s.adhoc = valueOf(text, "Signature") == "adhoc";
  std::string_view team = valueOf(text, "TeamIdentifier");
  if (team != "not set") s.team = std::string(team);
  return s;
}

Signature readSignature(const std::string& macPath, ToolBudget* budget) {
  std::optional<FileKey> key = keyOf(macPath);
  if (!key) return {};
  if (auto e = cached(macPath, *key); e && e->shown) return *e->shown;
  Signature s = display(macPath, budget);
  // Remembered only when it was read and the file is still the one read.
  if (s.known && keyOf(macPath) == key) remember(macPath, *key, s, std::nullopt);
  return s;
}

Signature readSignature(pid_t pid, ToolBudget* budget) { return display(std::to_string(pid), budget); }

bool signedThroughApple(const std::string& macPath, ToolBudget* budget) {
  std::optional<FileKey> key = keyOf(macPath);
  if (!key) return false;
  if (auto e = cached(macPath, *key); e && e->throughApple) return *e->throughApple;
  std::optional<bool> ok = verify(macPath, budget);
  if (ok && keyOf(macPath) == key) remember(macPath, *key, std::nullopt, ok);
  return ok.value_or(false);
}

bool signedThroughApple(pid_t pid, ToolBudget* budget) { return verify(std::to_string(pid), budget).value_or(false); }

void clearSignatureCache() {
  std::lock_guard g(cache().mu);
  cache().entries.clear();
}

}  // namespace velmo
