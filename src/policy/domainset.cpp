#include "policy/domainset.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "policy/unicode.h"

namespace velmo {

// ---- names ----

std::string normalizeName(std::string_view name) {
  std::string out;
  if (isASCII(name)) {
    size_t b = 0, e = name.size();
    while (b < e && isASCIISpace(static_cast<unsigned char>(name[b]))) ++b;
    while (e > b && isASCIISpace(static_cast<unsigned char>(name[e - 1]))) --e;
    out.assign(name.data() + b, e - b);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
  } else {
    appendLower(trimSpace(name), out);
  }
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::optional<std::string> normalizeEntry(std::string_view name) {
  if (isASCII(name)) return normalizeName(name);
  std::optional<std::string> ascii = asciiName(name);
  if (!ascii) return std::nullopt;
  return normalizeName(*ascii);
}

std::vector<std::string> suffixes(std::string_view name) {
  std::vector<std::string> out;
  anySuffix(name, [&](std::string_view s) {
    out.emplace_back(s);
    return false;
  });
  return out;
}

// ---- hash lists ----

HashList& HashList::operator=(HashList&& o) noexcept {
  if (this != &o) {
    std::free(p_);
    p_ = o.p_, n_ = o.n_, cap_ = o.cap_;
    o.p_ = nullptr, o.n_ = o.cap_ = 0;
  }
  return *this;
}

HashList::~HashList() { std::free(p_); }

bool operator==(const HashList& a, const HashList& b) {
  return a.n_ == b.n_ && (a.n_ == 0 || std::memcmp(a.p_, b.p_, a.n_ * sizeof(uint64_t)) == 0);
}

// Collects the hashes of a list while it is parsed, in one realloc-grown
// block. Peak memory stays close to 8 bytes per distinct name:
// - the block grows in small steps (1/64 of its size), and realloc of a large
//   block remaps pages instead of copying, so there is never an old and a new
//   copy side by side;
// - before growing, duplicates are removed (sort, then unique) whenever a
//   running distinct-count estimate says that frees at least 1/32 of the
//   block, so a list full of repeats stays small without sorting a list of
//   distinct names over and over.
class HashListBuilder {
 public:
  HashListBuilder() = default;
  HashListBuilder(const HashListBuilder&) = delete;
  HashListBuilder& operator=(const HashListBuilder&) = delete;
  ~HashListBuilder() { std::free(p_); }

  void add(uint64_t h) {
    if (n_ == cap_) makeRoom();
    p_[n_++] = h;
    est_.add(h);
  }

  HashList finish() {
    if (n_ > sorted_) compact();
    HashList out;
    if (n_ == 0) {
      std::free(p_);
    } else if (n_ < cap_) {
      // Shrinking keeps the data; if the allocator cannot, the old block is
      // still valid and simply kept.
      if (void* q = std::realloc(p_, n_ * sizeof(uint64_t))) p_ = static_cast<uint64_t*>(q);
      cap_ = n_;
    }
    out.p_ = n_ ? p_ : nullptr;
    out.n_ = n_;
    out.cap_ = n_ ? cap_ : 0;
    p_ = nullptr;
    n_ = cap_ = sorted_ = 0;
    return out;
  }

 private:
  // A HyperLogLog distinct counter (2^12 one-byte registers, about 1.6%
  // error). Only differences between two estimates are used, which cancels
  // most of the error.
  struct DistinctEstimate {
    static constexpr int kBits = 12;
    static constexpr size_t kRegs = size_t(1) << kBits;
    uint8_t reg[kRegs] = {};
    void add(uint64_t h) {
      size_t i = static_cast<size_t>(h >> (64 - kBits));
      auto rank = static_cast<uint8_t>(__builtin_clzll((h << kBits) | (uint64_t(1) << (kBits - 1))) + 1);
      if (rank > reg[i]) reg[i] = rank;
    }
    double estimate() const {
      double sum = 0;
      size_t zeros = 0;
      for (uint8_t r : reg) {
        sum += std::ldexp(1.0, -r);
        zeros += r == 0;
      }
      constexpr double m = static_cast<double>(kRegs);
      double e = 0.7213 / (1 + 1.079 / m) * m * m / sum;
      if (e <= 2.5 * m && zeros) e = m * std::log(m / static_cast<double>(zeros));
      return e;
    }
  };

  static constexpr size_t kFirstCap = 1024;
  static constexpr size_t kMinStep = 8192;

  void makeRoom() {
    if (cap_ > 0) {
      double est = est_.estimate();
      double newDistinct = std::max(0.0, est - estAtSort_);
      double dupes = static_cast<double>(n_ - sorted_) - newDistinct;
      if (dupes > static_cast<double>(n_) / 32) compact();
      if (n_ <= cap_ - cap_ / 64 - 1) return;
    }
    size_t cap = cap_ == 0 ? kFirstCap : cap_ + std::max(kMinStep, cap_ / 64);
    void* q = std::realloc(p_, cap * sizeof(uint64_t));
    if (!q) throw std::bad_alloc();
    p_ = static_cast<uint64_t*>(q);
    cap_ = cap;
  }

  void compact() {
    sortHashes(p_, n_);
    n_ = static_cast<size_t>(std::unique(p_, p_ + n_) - p_);
    sorted_ = n_;
    estAtSort_ = est_.estimate();
  }

  uint64_t* p_ = nullptr;
  size_t n_ = 0, cap_ = 0;
  size_t sorted_ = 0;      // entries after the last compaction
  double estAtSort_ = 0;  // the estimate at that time
  DistinctEstimate est_;
};

// ---- sets and lookups ----

DomainSet::DomainSet(std::vector<uint64_t> v) {
  sortHashes(v.data(), v.size());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  HashListBuilder b;
  for (uint64_t h : v) b.add(h);
  hashes = b.finish();
  buildIndex();
}

DomainSet::DomainSet(HashList sortedUnique) : hashes(std::move(sortedUnique)) { buildIndex(); }

void DomainSet::buildIndex() {
  size_t n = hashes.size();
  if (n == 0 || n > UINT32_MAX) return;  // empty, or too large for 32-bit offsets: plain binary search
  buckets_ = (n + kBucketTarget - 1) / kBucketTarget;
  dir_ = std::make_unique<uint32_t[]>(buckets_ + 1);
  const uint64_t* a = hashes.data();
  size_t i = 0;
  for (size_t b = 0; b < buckets_; ++b) {
    dir_[b] = static_cast<uint32_t>(i);
    while (i < n && bucketOf(a[i]) == b) ++i;
  }
  dir_[buckets_] = static_cast<uint32_t>(n);
}

HashProbe DomainSet::probe(uint64_t key, size_t bucket) const {
  HashProbe p;
  p.key = key;
  if (!dir_) return p;
  p.begin = dir_[bucket];
  p.end = dir_[bucket + 1];
  // The key's share of its bucket's value range predicts its place in it.
  uint64_t frac = static_cast<uint64_t>(static_cast<unsigned __int128>(key) * buckets_);
  uint32_t count = p.end - p.begin;
  p.pos = p.begin + static_cast<uint32_t>((static_cast<unsigned __int128>(frac) * count) >> 64);
  if (count) __builtin_prefetch(hashes.data() + p.pos);
  return p;
}

bool DomainSet::found(const HashProbe& p) const {
  const uint64_t* a = hashes.data();
  const uint64_t key = p.key;
  if (!dir_) {
    const uint64_t* e = a + hashes.size();
    const uint64_t* it = std::lower_bound(a, e, key);
    return it != e && *it == key;
  }
  if (p.begin == p.end) return false;
  if (p.end - p.begin > 4 * kBucketTarget) {
    // A crowded bucket (a skewed set): halve instead of walking.
    const uint64_t* it = std::lower_bound(a + p.begin, a + p.end, key);
    return it != a + p.end && *it == key;
  }
  // Walk from the expected position; it is off by a few entries at most.
  size_t i = p.pos;
  if (a[i] < key) {
    while (++i < p.end && a[i] < key) {
    }
    return i < p.end && a[i] == key;
  }
  while (i > p.begin && a[i - 1] >= key) --i;
  return a[i] == key;
}

bool DomainSet::Match(std::string_view name) const {
  if (hashes.empty()) return false;
  constexpr size_t kBatch = 16;
  uint64_t keys[kBatch];
  size_t bucket[kBatch];
  size_t count = 0;
  bool more = false;
  anySuffix(name, [&](std::string_view s) {
    if (count == kBatch) {
      more = true;
      return true;
    }
    keys[count] = hashName(s);
    bucket[count] = bucketOf(keys[count]);
    prefetchBucket(bucket[count]);
    ++count;
    return false;
  });
  HashProbe probes[kBatch];
  for (size_t i = 0; i < count; ++i) probes[i] = probe(keys[i], bucket[i]);
  for (size_t i = 0; i < count; ++i) {
    if (found(probes[i])) return true;
  }
  // Names with more labels than one batch: look the rest up one by one.
  return more && anySuffix(name, [this](std::string_view s) { return hasHash(hashName(s)); });
}

// ---- sorting ----

namespace {

void insertionSort(uint64_t* a, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    uint64_t v = a[i];
    size_t j = i;
    for (; j > 0 && a[j - 1] > v; --j) a[j] = a[j - 1];
    a[j] = v;
  }
}

// In-place most-significant-digit radix sort, one byte per level; counts live
// on the stack. Uniform hashes split evenly, so a million keys need two levels
// before the buckets are small enough for insertion sort.
void radixSort(uint64_t* a, size_t n, int shift) {
  if (n <= 48 || shift < 0) {
    insertionSort(a, n);
    return;
  }
  size_t count[256] = {};
  for (size_t i = 0; i < n; ++i) ++count[(a[i] >> shift) & 0xff];
  size_t next[256], end[256];
  size_t sum = 0;
  for (int b = 0; b < 256; ++b) {
    next[b] = sum;
    sum += count[b];
    end[b] = sum;
  }
  for (int b = 0; b < 256; ++b) {
    while (next[b] < end[b]) {
      uint64_t v = a[next[b]];
      auto d = static_cast<int>((v >> shift) & 0xff);
      while (d != b) {
        std::swap(v, a[next[d]++]);
        d = static_cast<int>((v >> shift) & 0xff);
      }
      a[next[b]++] = v;
    }
  }
  size_t start = 0;
  for (int b = 0; b < 256; ++b) {
    if (end[b] - start > 1) radixSort(a + start, end[b] - start, shift - 8);
    start = end[b];
  }
}

}  // namespace

void sortHashes(uint64_t* a, size_t n) { radixSort(a, n, 56); }

namespace {

// ---- list lines ----

bool hostsAddress(std::string_view f) { return f == "0.0.0.0" || f == "127.0.0.1"; }

bool badNameChar(unsigned char c) { return c == ' ' || c == '/' || c == '\\' || c == ':'; }

// The name of one line in its final form is hashed here; `name` is already
// trimmed and stripped of the list syntax but not yet normalised.
// A name with no ASCII form is a bad line like any other.
void addName(std::string_view name, HashListBuilder& out) {
  std::optional<std::string> entry = normalizeEntry(name);
  if (!entry) return;
  const std::string& norm = *entry;
  if (norm.empty() || norm.find('.') == std::string::npos) return;
  for (char c : norm) {
    if (badNameChar(static_cast<unsigned char>(c))) return;
  }
  out.add(hashName(norm));
}

std::string_view stripSyntax(std::string_view s) {
  if (s.substr(0, 2) == "||") s.remove_prefix(2);
  if (!s.empty() && s.back() == '^') s.remove_suffix(1);
  if (s.substr(0, 2) == "*.") s.remove_prefix(2);
  return s;
}

// A line with a byte above 0x7F: the same steps with Unicode white space.
void parseLineUnicode(std::string_view line, HashListBuilder& out) {
  std::string_view s = trimSpace(line);
  if (s.empty() || s[0] == '#' || s[0] == '!') return;
  if (size_t p = s.find('#'); p != std::string_view::npos) s = trimSpaceRight(s.substr(0, p));
  // Hosts-file form: exactly two fields, the first an accepted address.
  size_t i = 0, len = 0;
  while (i < s.size() && !isSpaceRune(decodeRune(s, i, len))) i += len;
  if (i < s.size() && hostsAddress(s.substr(0, i))) {
    std::string_view rest = s.substr(i);
    rest.remove_prefix(leadingSpace(rest));
    size_t j = 0;
    while (j < rest.size() && !isSpaceRune(decodeRune(rest, j, len))) j += len;
    if (j == rest.size()) s = rest;
  }
  addName(stripSyntax(s), out);
}

inline bool space(const char* p) { return isASCIISpace(static_cast<unsigned char>(*p)); }

// Reads the lines of a buffer. `comment` remembers where the next "#" in the
// buffer is, so the search for it runs once per buffer, not once per line.
class LineParser {
 public:
  explicit LineParser(HashListBuilder& out) : out_(out) {}

  // A new buffer (or the same one after its content moved).
  void reset() { comment_ = nullptr; }

  // One line without its line feed, inside [.., bufEnd).
  void line(const char* b, const char* e, const char* bufEnd) {
    if (e > b && e[-1] == '\r') --e;
    const char* lineEnd = e;
    // Trim, skip comment lines, cut a trailing comment.
    while (b < e && space(b)) ++b;
    if (b == e || *b == '#' || *b == '!') return;
    if (comment_ < b) {
      comment_ = static_cast<const char*>(std::memchr(b, '#', static_cast<size_t>(bufEnd - b)));
      if (!comment_) comment_ = bufEnd;
    }
    if (comment_ < e) e = comment_;
    while (e > b && space(e - 1)) --e;
    // Hosts-file form: exactly two fields, the first 0.0.0.0 or 127.0.0.1.
    const char* hostsRest = nullptr;
    if (e - b > 8 && (*b == '0' || *b == '1')) {
      const char* sp = b;
      while (sp < e && !space(sp)) ++sp;
      if (sp < e && hostsAddress(std::string_view(b, static_cast<size_t>(sp - b)))) {
        while (space(sp)) ++sp;
        hostsRest = sp;
      }
    }
    if (hostsRest && nameHash(hostsRest, e, true, b, lineEnd)) return;
    nameHash(b, e, false, b, lineEnd);
  }

 private:
  // Strips the list syntax from [b, e), normalises and hashes the name in one
  // pass and adds it. With `hostsField`, the pass gives up (returns false) at
  // the first white space, as the line then has more than two fields. A byte
  // above 0x7F sends the whole line through the Unicode path.
  bool nameHash(const char* b, const char* e, bool hostsField, const char* lineBegin, const char* lineEnd) {
    if (e - b >= 2 && b[0] == '|' && b[1] == '|') b += 2;
    if (e > b && e[-1] == '^') --e;
    if (e - b >= 2 && b[0] == '*' && b[1] == '.') b += 2;
    while (b < e && space(b)) ++b;
    while (e > b && space(e - 1)) --e;
    if (e > b && e[-1] == '.') --e;
    uint64_t h = kFNVOffset;
    unsigned char any = 0;
    bool dot = false, bad = false, ws = false;
    for (const char* p = b; p < e; ++p) {
      auto c = static_cast<unsigned char>(*p);
      any |= c;
      dot |= c == '.';
      bad |= badNameChar(c);
      ws |= isASCIISpace(c);
      c = static_cast<unsigned char>(c + (static_cast<unsigned>(c - 'A') < 26u ? 32 : 0));
      h = (h ^ c) * kFNVPrime;
    }
    if (any & 0x80) {
      parseLineUnicode(std::string_view(lineBegin, static_cast<size_t>(lineEnd - lineBegin)), out_);
      return true;
    }
    if (hostsField && ws) return false;
    if (b != e && dot && !bad) out_.add(h);
    return true;
  }

  HashListBuilder& out_;
  const char* comment_ = nullptr;
};

}  // namespace

Result<std::shared_ptr<const DomainSet>> ParseDomainList(const ListReader& read) {
  HashListBuilder hashes;
  {
    LineParser lines(hashes);
    std::vector<char> buf(kListReadBuffer);
    size_t start = 0, end = 0;
    bool eof = false;
    for (;;) {
      const char* base = buf.data();
      while (start < end) {
        const void* nl = std::memchr(base + start, '\n', end - start);
        if (!nl) break;
        auto* e = static_cast<const char*>(nl);
        lines.line(base + start, e, base + end);
        start = static_cast<size_t>(e - base) + 1;
      }
      if (end - start > kMaxListLine) return Error::New("domain list: line too long");
      if (eof) {
        if (end > start) lines.line(base + start, base + end, base + end);
        break;
      }
      if (start > 0) {
        std::memmove(buf.data(), buf.data() + start, end - start);
        end -= start;
        start = 0;
      }
      if (end == buf.size()) buf.resize(std::min(buf.size() * 2, kMaxListLine + 1));
      lines.reset();
      Result<size_t> n = read(buf.data() + end, buf.size() - end);
      if (!n) return n.error();
      if (*n == 0) {
        eof = true;
      } else {
        end += std::min(*n, buf.size() - end);
      }
    }
  }  // the read buffer is gone before the set is finished
  return std::shared_ptr<const DomainSet>(std::make_shared<DomainSet>(hashes.finish()));
}

Result<std::shared_ptr<const DomainSet>> ParseDomainList(std::istream& in) {
  return ParseDomainList([&in](char* buf, size_t cap) -> Result<size_t> {
    try {
      in.read(buf, static_cast<std::streamsize>(cap));
      if (in.bad()) return Error::New("domain list: read error");
      return static_cast<size_t>(in.gcount());
    } catch (const std::exception& e) {
      return Error::New(std::string("domain list: read error: ") + e.what());
    }
  });
}

Result<std::shared_ptr<const DomainSet>> ParseDomainList(std::string_view text) {
  return ParseDomainList([&text](char* buf, size_t cap) -> Result<size_t> {
    size_t n = std::min(cap, text.size());
    std::memcpy(buf, text.data(), n);
    text.remove_prefix(n);
    return n;
  });
}

}  // namespace velmo
