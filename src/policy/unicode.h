// Unicode white space and lower-casing for names, with an ASCII fast path.
// Used by name normalisation, the list parser and the hours:minutes reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// Unicode's White_Space property.
constexpr bool isSpaceRune(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

constexpr bool isASCIISpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Decodes one UTF-8 sequence at s[i]; sets `len` to its byte length. An
// invalid or truncated sequence decodes as U+FFFD with length 1.
char32_t decodeRune(std::string_view s, size_t i, size_t& len);

// Lengths of the white space at the start and the end of s (Unicode).
size_t leadingSpace(std::string_view s);
size_t trailingSpace(std::string_view s);

inline std::string_view trimSpace(std::string_view s) {
  s.remove_prefix(leadingSpace(s));
  s.remove_suffix(trailingSpace(s));
  return s;
}
inline std::string_view trimSpaceRight(std::string_view s) {
  s.remove_suffix(trailingSpace(s));
  return s;
}

// Appends s lower-cased (Unicode simple case mapping) to out; invalid UTF-8
// bytes become U+FFFD.
void appendLower(std::string_view s, std::string& out);

inline bool isASCII(std::string_view s) {
  unsigned char acc = 0;
  for (char c : s) acc |= static_cast<unsigned char>(c);
  return acc < 0x80;
}

// The ASCII form in which DNS asks for a name typed in Unicode: white space
// at both ends removed, then every label that holds a byte above 0x7F is
// mapped (UTS #46, non-transitional, as browsers do) and encoded with
// punycode ("xn--..."); ASCII labels and the dots are kept as written, so
// letter case and one trailing dot are left to normalizeName. A pure-ASCII
// name is returned as given, without calling the IDNA library. Nothing when a
// label has no valid ASCII form (invalid UTF-8, a disallowed character, a
// hyphen at the third and fourth place, a mixed writing direction, ...).
std::optional<std::string> asciiName(std::string_view name);

}  // namespace velmo
