// Program names: the keys by which apps are allowed, blocked, closed and
// reported, and the names fit to report.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "policy/unicode.h"

namespace velmo {

// `s` in lower case (Unicode simple case mapping).
inline std::string lowerText(std::string_view s) {
  std::string out;
  appendLower(s, out);
  return out;
}

// A program name as a key: white space trimmed at both ends, lower case.
inline std::string programKey(std::string_view s) { return lowerText(trimSpace(s)); }

// The longest app name (or program) this computer reports, in bytes.
inline constexpr size_t kMaxAppNameBytes = 200;

// `s` as a name fit to report: control characters (C0, DEL, C1) and bytes
// that are not UTF-8 dropped, then cut to at most kMaxAppNameBytes on a
// character boundary.
std::string reportableName(std::string_view s);

}  // namespace velmo
