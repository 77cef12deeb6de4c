#include "apps/signing.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "apps/file_key.h"
#include "base/run.h"
#include "base/settings.h"

#if defined(__APPLE__)
#include <errno.h>
#include <libproc.h>
#include <string.h>
#include <sys/proc_info.h>

// The kernel's code-signing operations (<sys/codesign.h>, not in the SDK's
// public headers; libSystem exports the call).
extern "C" int csops(pid_t pid, unsigned int ops, void* useraddr, size_t usersize);
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velmo {

namespace {

constexpr const char* kCodesign = "/usr/bin/codesign";

std::optional<FileKey> keyOf(const std::string& macPath) {
  struct stat st{};
  if (::stat(systemPath(macPath).c_str(), &st) != 0) return std::nullopt;
  return fileKeyOf(st);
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

// The kernel records by process, each with the key of the code it was read
// for, and the code directory hashes seen issued through Apple.
struct KernelCache {
  std::mutex mu;
  std::unordered_map<pid_t, std::pair<std::string, KernelSignature>> records;
  std::unordered_set<std::string> throughApple;
};

KernelCache& kernelCache() {
  static KernelCache* c = new KernelCache;  // lives as long as the process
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


// The kernel's status flags (<sys/codesign.h>).
constexpr uint32_t kCsValid = 0x1;
constexpr uint32_t kCsAdhoc = 0x2;
constexpr uint32_t kCsSigned = 0x20000000;

#if defined(__APPLE__)

constexpr unsigned kCsOpsStatus = 0;
constexpr unsigned kCsOpsCdhash = 5;
constexpr unsigned kCsOpsIdentity = 11;
constexpr unsigned kCsOpsTeamId = 14;

std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// A text the kernel returns as a blob: an 8-byte header (magic, length, both
// big-endian) and the text, NUL-terminated. Empty when there is none.
std::string csopsText(pid_t pid, unsigned op) {
  unsigned char buf[1032] = {};
  if (::csops(pid, op, buf, sizeof buf) != 0) return {};
  const char* text = reinterpret_cast<const char*>(buf + 8);
  return std::string(text, ::strnlen(text, sizeof buf - 8));
}

// The code directory hash the kernel holds: it changes with the program a
// process runs, so it keys the cache with the start time.
std::string csopsCdhash(pid_t pid) {
  unsigned char cd[20] = {};
  if (::csops(pid, kCsOpsCdhash, cd, sizeof cd) != 0) return {};
  return hex(cd, sizeof cd);
}

std::optional<std::string> processKey(pid_t pid) {
  proc_bsdinfo bsd{};
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &bsd, sizeof bsd) != int(sizeof bsd)) return std::nullopt;
  return std::to_string(bsd.pbi_start_tvsec) + "." + std::to_string(bsd.pbi_start_tvusec) + "/" + csopsCdhash(pid);
}

KernelSignature askKernel(pid_t pid, ToolBudget*) {
  uint32_t flags = 0;
  if (::csops(pid, kCsOpsStatus, &flags, sizeof flags) != 0) return {};
  KernelSignature k;
  k.known = true;
  k.isSigned = flags & kCsSigned;
  k.valid = flags & kCsValid;
  k.adhoc = flags & kCsAdhoc;
  if (!k.isSigned) return k;
  k.identifier = csopsText(pid, kCsOpsIdentity);
  k.team = csopsText(pid, kCsOpsTeamId);
  k.cdhash = csopsCdhash(pid);
  return k;
}

#else

// The simulated Mac's kernel: its csops stand-in under the system root.
constexpr const char* kSimulatedCsops = "/.kernel/csops";

// The process's start time (field 22 of /proc/PID/stat, after the name in
// parentheses) and the device and inode of the executable it runs.
std::optional<std::string> processKey(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat exe{};
  if (::stat((dir + "/exe").c_str(), &exe) != 0) return std::nullopt;
  int fd = ::open((dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view stat(buf, size_t(n));
  size_t at = stat.rfind(") ");
  if (at == std::string_view::npos) return std::nullopt;
  stat.remove_prefix(at + 2);  // field 3 on
  for (int field = 3; field < 22; ++field) {
    size_t sp = stat.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    stat.remove_prefix(sp + 1);
  }
  std::string_view start = stat.substr(0, stat.find(' '));
  return std::string(start) + "/" + std::to_string(exe.st_dev) + ":" + std::to_string(exe.st_ino);
}

KernelSignature askKernel(pid_t pid, ToolBudget* budget) {
  std::chrono::milliseconds limit = budget ? budget->left(kSignatureToolTimeLimit) : kSignatureToolTimeLimit;
  if (limit.count() <= 0) return {};
  RunResult r = runStdout(kSimulatedCsops, {std::to_string(pid)}, limit);
  if (r.err) return {};
  return kernelSignatureFromText(r.output);
}

#endif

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
  s.cdhash = std::string(valueOf(text, "CDHash"));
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

bool signedThroughApple(const std::string& macPath, ToolBudget* budget) {
  std::optional<FileKey> key = keyOf(macPath);
  if (!key) return false;
  if (auto e = cached(macPath, *key); e && e->throughApple) return *e->throughApple;
  std::optional<bool> ok = verify(macPath, budget);
  if (!ok || keyOf(macPath) != key) return ok.value_or(false);
  remember(macPath, *key, std::nullopt, ok);
  if (*ok) {
    // Its code directory hash, now known as issued through Apple.
    Signature s = readSignature(macPath, budget);
    if (s.known && !s.cdhash.empty() && keyOf(macPath) == key) {
      KernelCache& c = kernelCache();
      std::lock_guard g(c.mu);
      if (c.throughApple.size() >= kSignatureCacheLimit && !c.throughApple.contains(s.cdhash)) {
        c.throughApple.erase(c.throughApple.begin());
      }
      c.throughApple.insert(s.cdhash);
    }
  }
  return *ok;
}

bool issuedThroughApple(const std::string& cdhash) {
  if (cdhash.empty()) return false;
  KernelCache& c = kernelCache();
  std::lock_guard g(c.mu);
  return c.throughApple.contains(cdhash);
}

KernelSignature kernelSignatureFromText(std::string_view text) {
  KernelSignature k;
  std::string_view status = valueOf(text, "CS_OPS_STATUS");
  if (!status.starts_with("0x")) return k;
  status.remove_prefix(2);
  uint32_t flags = 0;
  auto [end, ec] = std::from_chars(status.data(), status.data() + status.size(), flags, 16);
  if (ec != std::errc() || end != status.data() + status.size()) return k;
  k.known = true;
  k.isSigned = flags & kCsSigned;
  k.valid = flags & kCsValid;
  k.adhoc = flags & kCsAdhoc;
  k.identifier = std::string(valueOf(text, "CS_OPS_IDENTITY"));
  k.team = std::string(valueOf(text, "CS_OPS_TEAMID"));
  k.cdhash = std::string(valueOf(text, "CS_OPS_CDHASH"));
  return k;
}

KernelSignature kernelSignature(pid_t pid, ToolBudget* budget) {
  std::optional<std::string> key = processKey(pid);
  if (!key) return {};
  KernelCache& c = kernelCache();
  {
    std::lock_guard g(c.mu);
    auto it = c.records.find(pid);
    if (it != c.records.end() && it->second.first == *key) return it->second.second;
  }
  KernelSignature k = askKernel(pid, budget);
  // Kept only when read, and for the code the process still runs.
  if (!k.known || processKey(pid) != key) return k;
  std::lock_guard g(c.mu);
  if (c.records.size() >= kSignatureCacheLimit && !c.records.contains(pid)) c.records.erase(c.records.begin());
  c.records.insert_or_assign(pid, std::make_pair(*key, k));
  return k;
}

void clearSignatureCache() {
  {
    std::lock_guard g(cache().mu);
    cache().entries.clear();
  }
  std::lock_guard g(kernelCache().mu);
  kernelCache().records.clear();
  kernelCache().throughApple.clear();
}

}  // namespace velmo
