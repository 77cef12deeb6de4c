// Verdicts of the cloud service on sites no rule covers, and their file
// "verdicts.json" (site -> {"b": block, "u": until}).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/clock.h"
#include "base/json.h"

namespace velmo {

// One entry of the cloud service's answer to a site check.
struct SiteVerdict {
  std::string Site;
  std::string Action;  // "allow" or "block"; anything else is ignored
  int64_t TTLSeconds = 0;
};

// A stored verdict on one site.
struct verdict {
  bool Block = false;  // "b"
  Time Until{};        // "u": when it lapses (block verdicts never lapse in Decide)
  bool operator==(const verdict&) const = default;
};

Json toJSON(const verdict& v);
Error fromJSON(const JsonValue& j, verdict& v);

// The whole file: sites in ascending byte order.
using VerdictTable = std::map<std::string, verdict>;

inline constexpr int64_t kDefaultVerdictSeconds = 7 * 24 * 3600;
inline constexpr size_t kMaxAsked = 20000;
// Most sites waiting for a verdict; further sites are not noted until the
// checks have taken some.
inline constexpr size_t kMaxPending = kMaxAsked;

}  // namespace velmo
