// Fuzzes the domain-list parser and the name helpers with arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "policy/domainset.h"
#include "policy/names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = velmo::ParseDomainList(text);
  if (r.ok()) {
    const auto& h = (*r)->hashes;
    for (size_t i = 1; i < h.size(); ++i) {
      if (h[i - 1] >= h[i]) __builtin_trap();  // must be sorted and unique
    }
    std::string n = velmo::normalizeName(text.substr(0, 300));
    (void)(*r)->Match(n);
    (void)velmo::suffixes(n);
    (void)velmo::isLocal(n);
    (void)velmo::registrableDomain(n);
  }
  return 0;
}
