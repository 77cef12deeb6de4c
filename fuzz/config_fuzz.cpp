// Fuzzes the JSON readers of the stored files and of the cloud service's
// answers: the configuration (then merged and written back), usage, verdicts,
// the pairing state and a check answer's verdict list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/api.h"
#include "base/state.h"
#include "policy/config.h"
#include "policy/usage.h"
#include "policy/verdicts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = velmo::parseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!j.ok()) return 0;
  velmo::ServerConfig c;
  if (!velmo::fromJSON(*j, c)) {
    velmo::ServerConfig m = velmo::merge(c);
    if (!(velmo::merge(m) == m)) __builtin_trap();  // merging is idempotent
    velmo::ServerConfig back;
    if (velmo::fromJSON(velmo::JsonValue::parse(velmo::writeJSON(velmo::toJSON(m))), back) || !(back == m)) {
      __builtin_trap();  // what is written reads back the same
    }
  }
  velmo::Usage u;
  (void)velmo::fromJSON(*j, u);
  velmo::VerdictTable v;
  (void)velmo::fromJSON(*j, v);
  velmo::State st;
  (void)velmo::fromJSON(*j, st);
  std::vector<velmo::SiteVerdict> checked;
  (void)velmo::ObjectReader(*j).get("verdicts", checked).error();
  return 0;
}
