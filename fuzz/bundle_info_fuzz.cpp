// Fuzzes what app control reads from outside: plutil's JSON form of an
// Info.plist that anyone may have written (name, main executable, window
// flags), the reportable form of app names, and the place rules for paths.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apps/bundle.h"
#include "apps/names.h"
#include "apps/places.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  velmo::BundleInfo b = velmo::bundleInfoFromJSON(text, "/Volumes/Disk/Some App.app");
  if (!b.readable && (!b.program.empty() || b.window)) __builtin_trap();  // unreadable tells nothing
  if (b.readable && b.program.empty()) __builtin_trap();
  if (b.name.size() > velmo::kMaxAppNameBytes || velmo::reportableName(b.name) != b.name) __builtin_trap();

  std::string r = velmo::reportableName(text);
  if (r.size() > velmo::kMaxAppNameBytes) __builtin_trap();
  if (velmo::reportableName(r) != r) __builtin_trap();  // only well-formed text without controls is left
  for (unsigned char c : r) {
    if (c < 0x20 || c == 0x7F) __builtin_trap();
  }

  // Paths: the place rules only ever shorten or cut the path they are given.
  std::string_view bare = velmo::withoutVolumePrefix(text);
  if (bare.size() > text.size() || text.substr(text.size() - bare.size()) != bare) __builtin_trap();
  (void)velmo::systemFolder(text);
  (void)velmo::appFolder(text);
  if (auto top = velmo::outermostBundle(text)) {
    if (text.substr(0, top->size()) != *top || !top->ends_with(".app")) __builtin_trap();
  }
  return 0;
}
