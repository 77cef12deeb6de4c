// The one JSON writer for stored files and request bodies, and strict reading
// helpers.
//
// Writing: records build an `Json` (ordered, so fields keep their declared
// order); tables are std::map and so come out with sorted keys. `writeJSON`
// indents with two spaces, writes non-ASCII as UTF-8, escapes < > & as
// \u003c \u003e \u0026 and ends without a newline.
//
// Reading: `parseJSON` parses text; `fromJSON` overloads decode values strictly
// (a fraction or a text where an integer belongs fails), `null` reads as empty,
// and `ObjectReader` matches keys without regard to letter case and ignores
// unknown keys.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace velmo {

using Json = nlohmann::ordered_json;
using JsonValue = nlohmann::json;

// Indented form for files: two spaces, no final newline.
std::string writeJSON(const Json& v);
// One line, for result lines and request bodies.
std::string writeCompactJSON(const Json& v);
std::string writeCompactJSON(const nlohmann::json& v);  // keys sorted

Result<JsonValue> parseJSON(std::string_view text);

// ---- writing helpers ----
inline Json toJSON(const std::string& s) { return s; }
inline Json toJSON(int64_t v) { return v; }
inline Json toJSON(bool v) { return v; }
Json toJSON(Time t);
template <class T>
Json toJSON(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(toJSON(e));
  return a;
}
template <class T>
Json toJSON(const std::map<std::string, T>& m) {
  Json o = Json::object();
  // A map's keys are unique already: append them past the ordered object's
  // search for an existing key, which would make a large table quadratic
  // (20,000 verdicts took 0.4 s to build that way).
  auto& fields = static_cast<Json::object_t::Container&>(o.get_ref<Json::object_t&>());
  fields.reserve(m.size());
  for (const auto& [k, e] : m) fields.emplace_back(k, toJSON(e));
  return o;
}

// ---- strict reading ----
Error fromJSON(const JsonValue& v, std::string& out);
Error fromJSON(const JsonValue& v, int64_t& out);
Error fromJSON(const JsonValue& v, bool& out);
Error fromJSON(const JsonValue& v, Time& out);

template <class T>
Error fromJSON(const JsonValue& v, std::vector<T>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return Error::New("json: cannot read " + std::string(v.type_name()) + " as a list");
  out.reserve(v.size());
  for (const auto& e : v) {
    T item{};
    if (Error err = fromJSON(e, item)) return err;
    out.push_back(std::move(item));
  }
  return {};
}

template <class T>
Error fromJSON(const JsonValue& v, std::map<std::string, T>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_object()) return Error::New("json: cannot read " + std::string(v.type_name()) + " as an object");
  for (const auto& [k, e] : v.items()) {
    T item{};
    if (Error err = fromJSON(e, item)) return err;
    out[k] = std::move(item);
  }
  return {};
}

// Reads the fields of one JSON object into a record. The first failure is kept
// and later calls do nothing; keys are matched exactly first, then without
// regard to ASCII letter case.
class ObjectReader {
 public:
  explicit ObjectReader(const JsonValue& v);

  template <class T>
  ObjectReader& get(std::string_view key, T& out) {
    if (err_) return *this;
    if (const JsonValue* p = find(key)) {
      if (Error e = fromJSON(*p, out)) err_ = Error::Wrap(std::string(key) + ": " + e.text(), e);
    }
    return *this;
  }
  const Error& error() const { return err_; }

 private:
  const JsonValue* find(std::string_view key) const;
  const JsonValue* obj_ = nullptr;
  Error err_;
};

}  // namespace velmo
