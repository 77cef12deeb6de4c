// The pairing state ("state.json") and the one JSON file writer of the data
// directory.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace velmo {

struct State {
  std::string DeviceToken;  // "deviceToken"; empty means not paired
  std::string DeviceID;     // "deviceId"
  std::string Account;      // "account"
  Time PairedAt{};          // "pairedAt"
};

Json toJSON(const State& s);
Error fromJSON(const JsonValue& v, State& s);

// The pairing state, or why there is none: the read or parse error, or
// "not paired" when the device token is empty.
Result<State> loadState();

// Serialises `value` with the JSON writer and replaces `path` with it in one
// step (parent directory 0755, file 0600 through a ".tmp" sibling).
Error saveJSON(const std::string& path, const Json& value);

}  // namespace velmo
