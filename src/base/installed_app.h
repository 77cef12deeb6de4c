#pragma once

#include <string>

#include "base/json.h"

namespace velmo {

// One app as the cloud service sees it.
struct InstalledApp {
  std::string Name;     // "name": the app's display name
  std::string Program;  // "program": the executable's name in lower case
  bool operator==(const InstalledApp&) const = default;
};

inline Json toJSON(const InstalledApp& a) {
  Json o = Json::object();
  o["name"] = a.Name;
  o["program"] = a.Program;
  return o;
}

inline Error fromJSON(const JsonValue& v, InstalledApp& a) {
  return ObjectReader(v).get("name", a.Name).get("program", a.Program).error();
}

}  // namespace velmo
