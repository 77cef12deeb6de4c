// XML property lists (managed browser preferences, the launchd property list)
// and replacing a root-owned file in one step.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmo {

// The first four lines of every property list this program writes.
inline constexpr std::string_view kPlistPrologue =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n";

// One entry of a property-list dictionary: a key and exactly one value; the
// writer takes the first of b, i, s that is set, and the list otherwise.
struct Pref {
  std::string key;
  std::optional<bool> b;
  std::optional<int64_t> i;
  std::optional<std::string> s;
  std::optional<std::vector<std::string>> array;
};

// The property list of the entries, sorted by key in byte order (the caller's
// list is left as it is), entries one tab deep and list elements two.
std::string plistFor(const std::vector<Pref>& prefs);

// & ' < > " as XML entities; nothing else changes.
std::string xmlEscape(std::string_view s);

// Replaces `path` in one step: the bytes go to path + ".new" (created with
// `mode` or truncated), which is given owner 0:0 and exactly `mode` and then
// renamed over `path`. Writers of the same path in this process take turns; a
// failed write leaves no ".new" behind.
Error writeRootFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace velmo
