// RFC 3339 text for points in time: fraction of a second up to nine digits with
// trailing zeros dropped, and the offset of the local zone ("Z" when it is zero).
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace velmo {

std::string formatRFC3339(Time t);
// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". A time outside
// the representable range (about the years 1677 to 2262) is clamped to the
// nearest representable one, never wrapped.
Result<Time> parseRFC3339(std::string_view text);

}  // namespace velmo
