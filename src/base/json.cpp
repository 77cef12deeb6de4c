/*
 * Writes JSON text with markup characters escaped and decodes parsed values strictly into C++
 * types. Both directions report through values: parseJSON turns the library's exceptions into
 * Errors, and the fromJSON overloads return one on a wrong type. ObjectReader finds a field's
 * value, which its get then hands to the matching overload.
 */
#include "base/json.h"

#include <strings.h>

#include "base/timefmt.h"

namespace velmo {

namespace {

std::string escapeMarkup(std::string s) {
  // < > & can only stand inside strings in JSON text, so a plain replace is safe.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// Sizes are compared first, so a mere prefix does not match and strncasecmp stays within both
// views.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string writeJSON(const Json& v) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  return escapeMarkup(v.dump(2, ' ', false, Json::error_handler_t::replace));
}

std::string writeCompactJSON(const Json& v) {
  return escapeMarkup(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string writeCompactJSON(const nlohmann::json& v) {
  return escapeMarkup(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<JsonValue> parseJSON(std::string_view text) {
  try {
    return JsonValue::parse(text.begin(), text.end());
  } catch (const JsonValue::exception& e) {
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    std::string msg = e.what();
    if (auto close = msg.find("] "); msg.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
      msg = msg.substr(close + 2);
    }
    return Error::New("invalid JSON: " + msg);
  }
}

Json toJSON(Time t) { return formatRFC3339(t); }

Error fromJSON(const JsonValue& v, std::string& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_string()) return Error::New("json: cannot read " + std::string(v.type_name()) + " as text");
  out = v.get<std::string>();
  return {};
}

Error fromJSON(const JsonValue& v, int64_t& out) {
  if (v.is_null()) {
    out = 0;
    return {};
  }
  // The library counts unsigned numbers as integers too, and its parser stores non-negative ones
  // as unsigned, so 5 takes the branch below and -5 this one.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // 9223372036854775807 still fits; 9223372036854775808 is refused rather than wrapping to a
    // negative number.
    if (u <= uint64_t(INT64_MAX)) {
      out = int64_t(u);
      return {};
    }
    return Error::New("json: number out of range for a 64-bit integer");
  }
  return Error::New("json: cannot read " + std::string(v.is_number_float() ? "a fraction" : v.type_name()) +
                    " as an integer");
}

Error fromJSON(const JsonValue& v, bool& out) {
  if (v.is_null()) {
    out = false;
    return {};
  }
  if (!v.is_boolean()) return Error::New("json: cannot read " + std::string(v.type_name()) + " as a boolean");
  out = v.get<bool>();
  return {};
}

Error fromJSON(const JsonValue& v, Time& out) {
  if (v.is_null()) {
    out = Time{};
    return {};
  }
  if (!v.is_string()) return Error::New("json: cannot read " + std::string(v.type_name()) + " as a time");
  auto t = parseRFC3339(v.get_ref<const std::string&>());
  if (!t) return t.error();
  out = *t;
  return {};
}

ObjectReader::ObjectReader(const JsonValue& v) {
  if (v.is_object()) {
    // Only a pointer is kept, so the value must outlive the reader. For null it stays unset
    // without an error, and get then leaves its fields untouched.
    obj_ = &v;
  } else if (!v.is_null()) {
    err_ = Error::New("json: cannot read " + std::string(v.type_name()) + " as an object");
  }
}

const JsonValue* ObjectReader::find(std::string_view key) const {
  if (!obj_) return nullptr;
  auto it = obj_->find(key);
  if (it != obj_->end()) return &*it;
  // Keys are visited in sorted order, so when "name" is sought and both "NAME" and "Name" exist,
  // "NAME" wins.
  for (auto i = obj_->begin(); i != obj_->end(); ++i) {
    if (equalFoldASCII(i.key(), key)) return &i.value();
  }
  return nullptr;
}

}  // namespace velmo
