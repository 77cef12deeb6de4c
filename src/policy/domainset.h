// Domain sets: category lists turned into a sorted list of 64-bit name hashes,
// and the name helpers every policy part uses (normalizeName, suffixes,
// hashName).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmo {

inline constexpr uint64_t kFNVOffset = 14695981039346656037ULL;
inline constexpr uint64_t kFNVPrime = 1099511628211ULL;

// 64-bit FNV-1a of the bytes exactly as given (no normalisation).
constexpr uint64_t hashName(std::string_view s) {
  uint64_t h = kFNVOffset;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * kFNVPrime;
  return h;
}

// White space (Unicode) trimmed at both ends, Unicode lower-cased, then one
// trailing "." removed. May be empty.
std::string normalizeName(std::string_view name);

// A name as people and lists write it (parents' entries, essentials, list
// lines, verdict sites, names to explain): brought to the ASCII form in which
// DNS asks for it (asciiName: a Unicode label becomes its "xn--" form), then
// normalised. Nothing when a label has no valid ASCII form. Queries arrive in
// ASCII and go through normalizeName alone.
std::optional<std::string> normalizeEntry(std::string_view name);

// The name, then what follows each "." as long as it still holds a ".":
// a.b.example.com -> a.b.example.com, b.example.com, example.com.
std::vector<std::string> suffixes(std::string_view name);

// Calls fn(suffix) for each suffix in the same order as `suffixes`, without
// allocating; stops early and returns true when fn returns true.
template <class F>
bool anySuffix(std::string_view name, F&& fn) {
  if (fn(name)) return true;
  for (size_t i = name.find('.'); i != std::string_view::npos; i = name.find('.', i + 1)) {
    std::string_view rest = name.substr(i + 1);
    if (rest.find('.') == std::string_view::npos) break;
    if (fn(rest)) return true;
  }
  return false;
}

// The hashes of a set: one malloc'd block of ascending, unique values. The
// parser grows the block with realloc (large blocks are remapped, not copied)
// and hands it over without a copy; readers see a read-only array.
class HashList {
 public:
  using value_type = uint64_t;
  using const_iterator = const uint64_t*;
  using iterator = const_iterator;

  HashList() = default;
  HashList(const HashList&) = delete;
  HashList& operator=(const HashList&) = delete;
  HashList(HashList&& o) noexcept : p_(o.p_), n_(o.n_), cap_(o.cap_) { o.p_ = nullptr, o.n_ = o.cap_ = 0; }
  HashList& operator=(HashList&& o) noexcept;
  ~HashList();

  const uint64_t* data() const { return p_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  size_t capacity() const { return cap_; }
  uint64_t operator[](size_t i) const { return p_[i]; }
  uint64_t front() const { return p_[0]; }
  uint64_t back() const { return p_[n_ - 1]; }
  const_iterator begin() const { return p_; }
  const_iterator end() const { return p_ + n_; }
  friend bool operator==(const HashList& a, const HashList& b);

 private:
  friend class HashListBuilder;
  uint64_t* p_ = nullptr;
  size_t n_ = 0, cap_ = 0;
};

// Where one key may sit in a set: the bucket [begin, end) of the directory and
// the expected position inside it. Taking a probe prefetches that position, so
// callers with several keys take every probe first and search afterwards, and
// the cache misses overlap instead of adding up.
struct HashProbe {
  uint64_t key = 0;
  uint32_t begin = 0, end = 0, pos = 0;
};

// An immutable set of name hashes. Shared by reference between tasks and read
// without locks; a missing set (null pointer) behaves as an empty one through
// the free helpers below.
//
// Besides the hashes the set keeps a bucket directory: the hashes are split
// into about size/16 equal ranges of hash values, and dir[b] is the index of
// the first hash of range b. A lookup reads one directory entry (small enough
// to stay cached) and then the one or two cache lines of the hash array
// around the expected position, instead of a chain of dependent reads.
class DomainSet {
 public:
  // Average number of hashes per directory bucket: the directory costs
  // 4 / kBucketTarget bytes per name.
  static constexpr size_t kBucketTarget = 16;

  DomainSet() = default;
  // Sorts and removes duplicates if the caller did not.
  explicit DomainSet(std::vector<uint64_t> hashes);
  explicit DomainSet(HashList sortedUnique);

  // Ascending, no two equal.
  HashList hashes;

  bool hasHash(uint64_t h) const {
    HashProbe p = probe(h);
    return found(p);
  }
  // First step of a lookup: the directory entry of the key (prefetches it).
  // Second step: the bucket bounds and the expected position (prefetches the
  // line there). Third step: the search.
  size_t bucketOf(uint64_t h) const { return static_cast<size_t>((static_cast<unsigned __int128>(h) * buckets_) >> 64); }
  void prefetchBucket(size_t b) const {
    if (dir_) __builtin_prefetch(dir_.get() + b);
  }
  HashProbe probe(uint64_t h, size_t bucket) const;
  HashProbe probe(uint64_t h) const { return probe(h, bucketOf(h)); }
  bool found(const HashProbe& p) const;

  bool hasExact(std::string_view name) const { return !hashes.empty() && hasHash(hashName(name)); }
  // True if the name or a domain above it (see `suffixes`) is in the set. The
  // name must already be normalised.
  bool Match(std::string_view name) const;
  int64_t Len() const { return static_cast<int64_t>(hashes.size()); }
  // Bytes kept by the directory (the hashes take 8 per name on top).
  size_t indexBytes() const { return dir_ ? (buckets_ + 1) * sizeof(uint32_t) : 0; }

 private:
  void buildIndex();
  // buckets_ + 1 start offsets; dir_[buckets_] == hashes.size().
  std::unique_ptr<uint32_t[]> dir_;
  uint64_t buckets_ = 0;
};

inline bool Match(const std::shared_ptr<const DomainSet>& s, std::string_view name) { return s && s->Match(name); }
inline bool hasExact(const std::shared_ptr<const DomainSet>& s, std::string_view name) {
  return s && s->hasExact(name);
}
inline int64_t Len(const std::shared_ptr<const DomainSet>& s) { return s ? s->Len() : 0; }

// Longest line the list reader accepts, not counting the line feed.
inline constexpr size_t kMaxListLine = size_t(1) << 20;
inline constexpr size_t kListReadBuffer = size_t(64) << 10;

// Fills buf with up to cap bytes; returns how many, 0 at the end of the
// stream, or an error.
using ListReader = std::function<Result<size_t>(char* buf, size_t cap)>;

// Reads a domain list (plain names, hosts-file lines, ad-block "||name^" and
// "*.name" forms, "#"/"!" comments) to its end and builds the set. A read
// error or a line over kMaxListLine gives the error and no set; malformed lines
// are skipped.
Result<std::shared_ptr<const DomainSet>> ParseDomainList(const ListReader& read);
Result<std::shared_ptr<const DomainSet>> ParseDomainList(std::istream& in);
Result<std::shared_ptr<const DomainSet>> ParseDomainList(std::string_view text);

// Sorts hashes ascending in place (most-significant-digit radix sort on the
// stack, no heap memory); exposed for the benchmarks and tests.
void sortHashes(uint64_t* a, size_t n);

}  // namespace velmo
