#include "apps/code_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apps/file_key.h"
#include "base/settings.h"

namespace velmo {

namespace {

constexpr std::chrono::milliseconds kDigestTimeLimit{2000};

struct Cache {
  std::mutex mu;
  std::unordered_map<std::string, std::pair<FileKey, std::string>> entries;
};

Cache& cache() {
  static Cache* c = new Cache;  // lives as long as the process
  return *c;
}

std::atomic<uint64_t> computed{0};

// Reads exactly `n` bytes at `at`; false on a short read or an error.
bool readAt(int fd, uint64_t at, void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, off_t(at));
    if (r <= 0) return false;
    p += r;
    at += uint64_t(r);
    n -= size_t(r);
  }
  return true;
}

uint32_t le32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint32_t be32(const unsigned char* p) { return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24; }
uint64_t be64(const unsigned char* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// One part of a file to digest: `length` bytes from `offset`, the first
// `header.size()` of them taken from `header` (read and with the fields a
// signature's size changes zeroed).
struct Part {
  uint64_t offset = 0;
  uint64_t length = 0;
  std::vector<unsigned char> header;
};

constexpr uint32_t kMachMagic32 = 0xfeedface;
constexpr uint32_t kMachMagic64 = 0xfeedfacf;
constexpr uint32_t kFatMagic = 0xcafebabe;
constexpr uint32_t kFatMagic64 = 0xcafebabf;
constexpr uint32_t kLcSegment = 0x1;
constexpr uint32_t kLcSegment64 = 0x19;
constexpr uint32_t kLcCodeSignature = 0x1d;
// The load commands read at most: far more than any real program has.
constexpr uint32_t kMaxLoadCommandBytes = 4u << 20;

// A thin Mach-O file (little-endian, as every Mac program since Intel) of
// `size` bytes at `offset`: its code is what lies before the embedded
// signature. Nothing when it is not one.
std::optional<Part> machOSlice(int fd, uint64_t offset, uint64_t size) {
  unsigned char h[32];
  if (size < sizeof h || !readAt(fd, offset, h, sizeof h)) return std::nullopt;
  uint32_t magic = le32(h);
  if (magic != kMachMagic32 && magic != kMachMagic64) return std::nullopt;
  const bool wide = magic == kMachMagic64;
  const uint32_t headerSize = wide ? 32 : 28;
  const uint32_t ncmds = le32(h + 16), sizeofcmds = le32(h + 20);
  if (sizeofcmds > kMaxLoadCommandBytes || headerSize + uint64_t(sizeofcmds) > size) return std::nullopt;
  Part part{offset, size, std::vector<unsigned char>(headerSize + sizeofcmds)};
  if (!readAt(fd, offset, part.header.data(), part.header.size())) return std::nullopt;
  unsigned char* cmds = part.header.data() + headerSize;
  for (uint32_t i = 0, at = 0; i < ncmds; ++i) {
    if (uint64_t(at) + 8 > sizeofcmds) return std::nullopt;
    unsigned char* c = cmds + at;
    const uint32_t cmd = le32(c), cmdsize = le32(c + 4);
    if (cmdsize < 8 || uint64_t(at) + cmdsize > sizeofcmds) return std::nullopt;
    if (cmd == kLcCodeSignature && cmdsize >= 16) {
      const uint32_t dataoff = le32(c + 8);
      if (dataoff > size) return std::nullopt;
      part.length = dataoff;
      std::memset(c + 12, 0, 4);  // datasize
    } else if (cmd == kLcSegment64 && cmdsize >= 56 && std::strncmp(reinterpret_cast<char*>(c + 8), "__LINKEDIT", 16) == 0) {
      std::memset(c + 32, 0, 8);  // vmsize
      std::memset(c + 48, 0, 8);  // filesize
    } else if (cmd == kLcSegment && cmdsize >= 40 && std::strncmp(reinterpret_cast<char*>(c + 8), "__LINKEDIT", 16) == 0) {
      std::memset(c + 28, 0, 4);  // vmsize
      std::memset(c + 36, 0, 4);  // filesize
    }
    at += cmdsize;
  }
  if (part.header.size() > part.length) part.header.resize(size_t(part.length));
  return part;
}

// The parts of a Mach-O file, thin or universal (each architecture's slice,
// its CPU type digested with it); nothing when it is not one.
std::optional<std::vector<Part>> machOParts(int fd, uint64_t size) {
  unsigned char h[8];
  if (size < sizeof h || !readAt(fd, 0, h, sizeof h)) return std::nullopt;
  const uint32_t magic = be32(h);
  if (magic != kFatMagic && magic != kFatMagic64) {
    std::optional<Part> p = machOSlice(fd, 0, size);
    if (!p) return std::nullopt;
    return std::vector<Part>{std::move(*p)};
  }
  const bool wide = magic == kFatMagic64;
  const uint32_t n = be32(h + 4);
  const size_t entry = wide ? 32 : 20;
  if (n == 0 || n > 64) return std::nullopt;
  std::vector<unsigned char> table(entry * n);
  if (!readAt(fd, 8, table.data(), table.size())) return std::nullopt;
  std::vector<Part> parts;
  for (uint32_t i = 0; i < n; ++i) {
    const unsigned char* e = table.data() + entry * i;
    const uint64_t off = wide ? be64(e + 8) : be32(e + 8);
    const uint64_t len = wide ? be64(e + 16) : be32(e + 12);
    if (off > size || len > size - off) return std::nullopt;
    std::optional<Part> p = machOSlice(fd, off, len);
    if (!p) return std::nullopt;
    // The CPU type and subtype stand before the slice's code in the digest.
    parts.push_back(Part{0, 8, std::vector<unsigned char>(e, e + 8)});
    parts.push_back(std::move(*p));
  }
  return parts;
}

#if !defined(__APPLE__)
// The simulated Mac's programs (tests/fakemac) carry their signature as a
// last line beginning so; the code is every byte before it.
constexpr std::string_view kSimulatedSignatureMark = "\n#%fake-code-signature% ";
constexpr size_t kSimulatedSignatureTail = 64 << 10;

uint64_t simulatedCodeEnd(int fd, uint64_t size) {
  const uint64_t tail = std::min<uint64_t>(size, kSimulatedSignatureTail);
  std::string buf(size_t(tail), '\0');
  if (!readAt(fd, size - tail, buf.data(), buf.size())) return size;
  size_t at = buf.rfind(kSimulatedSignatureMark);
  return at == std::string::npos ? size : size - tail + at;
}
#endif

std::vector<Part> partsOf(int fd, uint64_t size) {
  if (std::optional<std::vector<Part>> parts = machOParts(fd, size)) return std::move(*parts);
#if defined(__APPLE__)
  return {Part{0, size, {}}};
#else
  return {Part{0, simulatedCodeEnd(fd, size), {}}};
#endif
}

std::optional<std::string> digestOf(int fd, uint64_t size) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<unsigned char> buf(1 << 20);
  for (const Part& p : partsOf(fd, size)) {
    if (!p.header.empty() && EVP_DigestUpdate(ctx.get(), p.header.data(), p.header.size()) != 1) return std::nullopt;
    // A part made only of its header (a CPU type) is not read from the file.
    if (p.header.size() >= p.length) continue;
    for (uint64_t at = p.offset + p.header.size(), end = p.offset + p.length; at < end;) {
      size_t n = size_t(std::min<uint64_t>(buf.size(), end - at));
      if (!readAt(fd, at, buf.data(), n)) return std::nullopt;
      if (EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) return std::nullopt;
      at += n;
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace

std::optional<std::string> codeDigest(const std::string& macPath, ToolBudget* budget) {
  int fd = ::open(systemPath(macPath).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > kMaxCodeDigestBytes) {
    ::close(fd);
    return std::nullopt;
  }
  const FileKey key = fileKeyOf(st);
  Cache& c = cache();
  {
    std::lock_guard g(c.mu);
    auto it = c.entries.find(macPath);
    if (it != c.entries.end() && it->second.first == key) {
      ::close(fd);
      return it->second.second;
    }
  }
  // Reading a large program takes time: only while the pass has some.
  if (budget && budget->left(kDigestTimeLimit).count() <= 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::optional<std::string> d = digestOf(fd, uint64_t(st.st_size));
  struct stat after{};
  const bool same = ::fstat(fd, &after) == 0 && fileKeyOf(after) == key;
  ::close(fd);
  if (!d || !same) return std::nullopt;  // changed while read
  ++computed;
  std::lock_guard g(c.mu);
  if (c.entries.size() >= kCodeDigestCacheLimit && !c.entries.contains(macPath)) c.entries.erase(c.entries.begin());
  c.entries.insert_or_assign(macPath, std::make_pair(key, *d));
  return d;
}

void clearCodeDigestCache() {
  std::lock_guard g(cache().mu);
  cache().entries.clear();
  computed = 0;
}

uint64_t codeDigestsComputed() { return computed; }

}  // namespace velmo
