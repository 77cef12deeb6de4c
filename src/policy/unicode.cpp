#include "policy/unicode.h"

#include <idn2.h>
#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace velmo {

char32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    len = 1;
    return 0xFFFD;
  }
  len = static_cast<size_t>(n);
  return static_cast<char32_t>(cp);
}

size_t leadingSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!isASCIISpace(b)) break;
      ++i;
      continue;
    }
    size_t len = 0;
    if (!isSpaceRune(decodeRune(s, i, len))) break;
    i += len;
  }
  return i;
}

size_t trailingSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    auto b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (!isASCIISpace(b)) break;
      --end;
      continue;
    }
    // Step back to the start of the sequence (at most 4 bytes) and decode it;
    // it must end exactly at `end` to count.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len = 0;
    char32_t c = decodeRune(s, start, len);
    if (start + len != end || !isSpaceRune(c)) break;
    end = start;
  }
  return s.size() - end;
}

void appendLower(std::string_view s, std::string& out) {
  out.reserve(out.size() + s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t c = decodeRune(s, i, len);
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    i += len;
  }
}

std::optional<std::string> asciiName(std::string_view name) {
  if (isASCII(name)) return std::string(name);
  name = trimSpace(name);
  // The ideographic and full-width full stops separate labels as "." does
  // (UTS #46 maps them to it); they are turned into "." first so that each
  // label is converted on its own.
  std::string text;
  text.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    size_t len = 0;
    char32_t c = decodeRune(name, i, len);
    if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) {
      text.push_back('.');
    } else {
      text.append(name.substr(i, len));
    }
    i += len;
  }
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t b = 0; b <= text.size();) {
    size_t e = text.find('.', b);
    if (e == std::string::npos) e = text.size();
    std::string_view label(text.data() + b, e - b);
    if (isASCII(label)) {
      out.append(label);
    } else {
      std::string one(label);
      char* converted = nullptr;
      int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(one.c_str()), reinterpret_cast<uint8_t**>(&converted),
                              IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
      std::unique_ptr<char, decltype(&idn2_free)> owned(converted, &idn2_free);
      if (rc != IDN2_OK || !converted || !*converted) return std::nullopt;
      out.append(converted);
    }
    if (e == text.size()) break;
    out.push_back('.');
    b = e + 1;
  }
  return out;
}

}  // namespace velmo
