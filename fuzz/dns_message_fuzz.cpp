// Parser fuzzing: whatever parses must pack, and parse back to the same
// message (compressed and not); truncation must keep the result parseable.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "wire/message.h"

using namespace velmo::dns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  auto m = parse(in);
  if (validate(in) != m.ok()) std::abort();
  if (!m.ok()) return 0;
  std::vector<uint8_t> plain, small, again;
  if (pack(*m, false, plain)) return 0;  // beyond the wire limits when expanded
  if (pack(*m, true, small)) std::abort();
  if (small.size() > plain.size()) std::abort();
  for (const auto* w : {&plain, &small}) {
    auto back = parse(*w);
    if (!back.ok()) std::abort();
    if (pack(*back, false, again) || again != plain) std::abort();
  }
  Message cut = *m;
  truncate(cut, size % 2 ? 512 : size);
  if (pack(cut, true, again)) std::abort();
  if (!parse(again).ok()) std::abort();
  return 0;
}
