// App bundles as the app control sees them: which bundle a running
// executable belongs to, and what a bundle's Info.plist says (name, main
// executable, whether it is a regular app with windows), read through
// "/usr/bin/plutil" once per bundle path and cached.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace velmo {

// What is known of one bundle.
struct BundleInfo {
  std::string name;     // the display name
  std::string program;  // the main executable's name in lower case; empty when unreadable
  bool window = false;  // a regular app with windows
  bool operator==(const BundleInfo&) const = default;
};

// The bundle cache is emptied when it already holds more than this many
// entries and a new one is to be stored.
inline constexpr size_t kBundleCacheLimit = 2000;
// An Info.plist larger than this, or one that is not a regular file, is not
// converted but read as unreadable: a crafted file can neither make the
// service hold a huge conversion nor keep the tool waiting.
inline constexpr std::size_t kMaxInfoPlistBytes = 8u << 20;

// True for a boolean true, a non-zero number, and the texts "1", "true" and
// "yes" in any letter case; false for everything else (null included).
bool plistTrue(const JsonValue& v);

// The name, main executable and window flag of the bundle at `bundlePath` (a
// path on the Mac, e.g. "/Applications/Notes.app"). Results, failures
// included, are cached by path; the cache lock is not held while plutil runs.
BundleInfo readBundle(const std::string& bundlePath);

// The last path element without a final ".app" (removed only when the
// element is at least four characters long).
std::string defaultBundleName(std::string_view bundlePath);

// The app bundle whose main executable `exePath` is: the path up to the first
// ".app", when the executable lies directly in its "Contents/MacOS" and the
// bundle is in "/Applications/", "/System/Applications/", "/Users/" or an
// "/AppTranslocation/" copy. Nothing otherwise.
std::optional<std::string> topBundle(std::string_view exePath);

// For tests: the number of cached bundles, and emptying the cache.
size_t bundleCacheSize();
void clearBundleCache();

}  // namespace velmo
