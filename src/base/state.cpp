#include "base/state.h"

#include "base/file.h"
#include "base/settings.h"

namespace velmo {

Json toJSON(const State& s) {
  Json o = Json::object();
  o["deviceToken"] = s.DeviceToken;
  o["deviceId"] = s.DeviceID;
  o["account"] = s.Account;
  o["pairedAt"] = toJSON(s.PairedAt);
  return o;
}

Error fromJSON(const JsonValue& v, State& s) {
  return ObjectReader(v)
      .get("deviceToken", s.DeviceToken)
      .get("deviceId", s.DeviceID)
      .get("account", s.Account)
      .get("pairedAt", s.PairedAt)
      .error();
}

Result<State> loadState() {
  auto text = readFile(statePath(), size_t(1) << 20);
  if (!text) return text.error();
  auto v = parseJSON(*text);
  if (!v) return v.error();
  State s;
  if (Error e = fromJSON(*v, s)) return e;
  if (s.DeviceToken.empty()) return Error::New("not paired");
  return s;
}

Error saveJSON(const std::string& path, const Json& value) {
  return replaceFile(path, writeJSON(value), 0600);
}

}  // namespace velmo
