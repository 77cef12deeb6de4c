// Sets of normalised names and the small name tests of the decision engine:
// local names, the fixed tables (infrastructure, approved-only CDNs, canary
// names) and the registrable domain of a name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "policy/domainset.h"

namespace velmo {

// A set of normalised names, looked up by exact name. Kept as parallel arrays
// sorted by (hash, name) so that a lookup with an already computed hash is a
// short binary search and nothing is allocated.
class NameSet {
 public:
  // A set of the given names (duplicates dropped), built in one sort.
  static NameSet of(std::vector<std::string> names);
  // Adds one name; costs a shift of the arrays, so many names go through of().
  void add(std::string_view name);
  bool contains(std::string_view name) const { return contains(name, hashName(name)); }
  bool contains(std::string_view name, uint64_t hash) const;
  // True if the name or a domain above it is in the set.
  bool matchSuffix(std::string_view name) const;
  size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }

 private:
  std::vector<uint64_t> hashes_;
  std::vector<std::string> names_;
};

// A table of exact normalised names to values, same layout as NameSet.
class NameTable {
 public:
  // A table of the given pairs, built in one sort; of two pairs with the same
  // key the later one wins.
  static NameTable of(std::vector<std::pair<std::string, std::string>> pairs);
  // Later puts of the same key replace the value.
  void put(std::string_view key, std::string value);
  const std::string* find(std::string_view key, uint64_t hash) const;
  const std::string* find(std::string_view key) const { return find(key, hashName(key)); }
  size_t size() const { return keys_.size(); }

 private:
  std::vector<uint64_t> hashes_;
  std::vector<std::string> keys_;
  std::vector<std::string> values_;
};

// Patterns to a set (in time linear in their number, but for one sort): one leading "*." dropped (before any trimming), then
// brought to their ASCII form and normalised (normalizeEntry); empty results and
// patterns with no ASCII form are left out.
NameSet toSet(const std::vector<std::string>& patterns);

// No dot, "localhost", an IP address, or a local suffix (.local, .lan, .home,
// .internal, .arpa, .localhost). `n` is normalised.
bool isLocal(std::string_view n);

// True if the name or a domain above it is one of the blocked apps' domains.
bool matchApp(std::string_view n, const NameSet& apps);

// The infrastructure set (47 registrable domains, two of them deployment
// settings), the approved-only CDN set (15) and the canary names (3). Built on
// first use and never changed.
const NameSet& plumbingSet();
const NameSet& approvedOnlySet();
bool isCanary(std::string_view normalizedName);

// The registrable domain (public suffix plus one label) of a normalised name,
// or the name itself when the public-suffix lookup has none. `n` must be
// followed by a NUL byte in memory (a std::string or a terminated buffer);
// the result points into it.
std::string_view registrableDomain(std::string_view n);
inline std::string registrableDomain(const std::string& n) {
  return std::string(registrableDomain(std::string_view(n.c_str(), n.size())));
}

// normalizeName for the hot path: an ASCII name that fits is written into
// buf, NUL-terminated, without allocating; anything else goes through
// normalizeName into `spill`. The result is NUL-terminated either way.
std::string_view normalizeInto(std::string_view name, char* buf, size_t cap, std::string& spill);

}  // namespace velmo
