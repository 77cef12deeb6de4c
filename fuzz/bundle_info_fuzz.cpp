// Fuzzes what app control reads from outside: plutil's JSON form of an
// Info.plist that anyone may have written (name, main executable, window
// flags), the reportable form of app names, and the judging of bundle paths.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apps/bundle.h"
#include "apps/names.h"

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

  (void)velmo::judgedPlace(text);
  return 0;
}
