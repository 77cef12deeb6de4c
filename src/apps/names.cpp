#include "apps/names.h"

#include <algorithm>
#include <cstdint>

namespace velmo {

std::string reportableName(std::string_view s) {
  std::string out;
  out.reserve(std::min(s.size(), kMaxAppNameBytes));
  size_t i = 0;
  while (i < s.size() && out.size() < kMaxAppNameBytes) {
    auto c = static_cast<unsigned char>(s[i]);
    // The length of a well-formed UTF-8 sequence starting here; 0 if none.
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF))) {
      ok = false;
    }
    if (!ok) {
      ++i;  // a stray byte: dropped
      continue;
    }
    bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if (!control) {
      if (out.size() + len > kMaxAppNameBytes) break;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace velmo
