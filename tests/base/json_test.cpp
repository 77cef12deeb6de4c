/*
 * Pins the exact text of the JSON and time writers, and what the matching readers accept or
 * refuse. Times are written with the local zone's offset, so those tests set TZ through a guard
 * and build the expected instants from Unix seconds. Object reading goes through readRec, which
 * parses the text and then chains one get per field on an ObjectReader, whose error() gives the
 * outcome of the chain.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/timefmt.h"

namespace velmo {
namespace {

// Sets the time zone for one scope and puts the old one back. TZ belongs to the whole process, so
// guards must not overlap; the tests below give each its own block. tzset follows each change to
// make the C library take up the new value.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The value is copied because setenv may overwrite or free the text that getenv points to.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  // Tells a TZ that was not set from one set to an empty text, so the destructor can remove the
  // variable in the first case.
  bool had_ = false;
};

// Object fields keep the order they were added, zeta before alpha, while a table built from a map
// comes out sorted by key. Markup characters are escaped, but other UTF-8 such as ō is written as
// it is.
TEST(JsonWriter, GoldenIndentOrderEscapesAndNoFinalNewline) {
  Json rec = Json::object();
  rec["zeta"] = "first declared";
  rec["alpha"] = int64_t(2);
  rec["markup"] = "<b>&</b>";
  rec["name"] = "Velmō";
  rec["table"] = toJSON(std::map<std::string, int64_t>{{"b", 2}, {"a", 1}});
  rec["list"] = toJSON(std::vector<std::string>{"x"});
  rec["empty"] = Json::array();
  EXPECT_EQ(writeJSON(rec),
            "{\n"
            "  \"zeta\": \"first declared\",\n"
            "  \"alpha\": 2,\n"
            "  \"markup\": \"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\",\n"
            "  \"name\": \"Velmō\",\n"
            "  \"table\": {\n"
            "    \"a\": 1,\n"
            "    \"b\": 2\n"
            "  },\n"
            "  \"list\": [\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"empty\": []\n"
            "}");
  EXPECT_EQ(writeCompactJSON(rec["table"]), "{\"a\":1,\"b\":2}");
}

TEST(JsonWriter, InvalidUtf8IsReplacedNotThrown) {
  Json v = std::string("bad\xff");
  // The stray byte becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(writeCompactJSON(v), "\"bad\xEF\xBF\xBD\"");
}

TEST(TimeText, FractionTrimmedAndZoneOffsetWritten) {
  using namespace std::chrono;
  Time t = Time{seconds(1700000000)} + nanoseconds(120000000);
  {
    ZoneGuard z("UTC");
    EXPECT_EQ(formatRFC3339(t), "2023-11-14T22:13:20.12Z");
    EXPECT_EQ(formatRFC3339(Time{seconds(1700000000)}), "2023-11-14T22:13:20Z");
    EXPECT_EQ(formatRFC3339(Time{seconds(1700000000)} + nanoseconds(1)), "2023-11-14T22:13:20.000000001Z");
  }
  {
    ZoneGuard z("Asia/Kolkata");
    // 22:13:20 UTC plus 5:30 is 03:43:20 on the next day, so the date has to move along with the
    // hour.
    EXPECT_EQ(formatRFC3339(t), "2023-11-15T03:43:20.12+05:30");
  }
  {
    ZoneGuard z("America/New_York");
    EXPECT_EQ(formatRFC3339(t), "2023-11-14T17:13:20.12-05:00");
  }
}

TEST(TimeText, ReadsBackExactly) {
  using namespace std::chrono;
  ZoneGuard z("Europe/Berlin");
  for (int64_t ns : {int64_t(0), int64_t(1), int64_t(999999999), int64_t(500000000)}) {
    // In Berlin this instant is 2025-06-30T00:02:47+02:00, while in UTC it is still the 29th.
    // Reading it back therefore fails if the offset is ignored or applied the wrong way round.
    Time t = Time{seconds(1751234567)} + nanoseconds(ns);
    auto back = parseRFC3339(formatRFC3339(t));
    ASSERT_TRUE(back.ok()) << formatRFC3339(t);
    EXPECT_EQ(*back, t);
  }
}

// Time counts nanoseconds in 64 bits from 1970, which reaches only from 1677 to 2262. A valid text
// outside that range reads as the nearest end and is not an error. The neighbours one nanosecond
// either side of each end catch a clamp that is off by one.
TEST(TimeText, TimesOutsideTheRangeAreClampedNotWrapped) {
  using namespace std::chrono;
  ZoneGuard z("UTC");
  struct Case {
    const char* text;
    Time want;
  } cases[] = {
      {"2300-01-01T00:00:00Z", Time::max()},
      {"9999-12-31T23:59:59.999999999Z", Time::max()},
      {"2262-04-11T23:47:16.854775808Z", Time::max()},  // one past the last
      {"2262-04-11T23:47:16.854775807Z", Time::max()},  // the last itself
      {"2262-04-11T23:47:16.854775806Z", Time::max() - nanoseconds(1)},
      {"0001-01-01T00:00:00Z", Time::min()},
      {"1677-09-21T00:12:43.145224191Z", Time::min()},
      {"1677-09-21T00:12:43.145224192Z", Time::min()},
      {"1677-09-21T00:12:43.145224193Z", Time::min() + nanoseconds(1)},
      {"1970-01-01T00:00:00-01:00", Time{hours(1)}},
  };
  for (const Case& c : cases) {
    auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text;
    EXPECT_EQ(*t, c.want) << c.text;
  }
  // The ends are written as themselves and read back exactly.
  EXPECT_EQ(formatRFC3339(Time::max()), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(formatRFC3339(Time::min()), "1677-09-21T00:12:43.145224192Z");
  // The last value lies before 1970 and has a fraction: it is 23:59:59.000000005 on 1969-12-31.
  // Seconds must be rounded down here, because rounding toward zero would leave a negative
  // fraction.
  for (Time t : {Time::max(), Time::min(), Time::min() + nanoseconds(1), Time{seconds(-1)} + nanoseconds(5)}) {
    auto back = parseRFC3339(formatRFC3339(t));
    ASSERT_TRUE(back.ok()) << formatRFC3339(t);
    EXPECT_EQ(*back, t) << formatRFC3339(t);
  }
}

// Among the refused texts are impossible dates, hour 24, a point without digits, an offset without
// its colon and anything after the zone.
TEST(TimeText, RejectsMalformedTexts) {
  for (const char* s : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-14T22:13:20Z", "2023-02-30T00:00:00Z",
                        "2023-11-14T24:00:00Z", "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+0100",
                        "2023-11-14T22:13:20Zjunk", "yesterday"}) {
    EXPECT_FALSE(parseRFC3339(s).ok()) << s;
  }
  auto t = parseRFC3339("2023-11-14T23:13:20.5+01:00");
  ASSERT_TRUE(t.ok());
  // 23:13:20.5 at +01:00 is 22:13:20.5 UTC, which is 1700000000.5 in Unix seconds.
  EXPECT_EQ(*t, Time{std::chrono::seconds(1700000000)} + std::chrono::milliseconds(500));
}

// Has one field for each kind of value the reader tests cover: text, integer, flag, list and
// table.
struct Rec {
  std::string Name;
  int64_t Count = 0;
  bool On = false;
  std::vector<std::string> Tags;
  std::map<std::string, int64_t> Sizes;
};

// Returns a parse error at once, since there is no value to read fields from. Otherwise a wrong
// type in any field comes out through the last call of the chain.
Error readRec(std::string_view text, Rec& r) {
  auto v = parseJSON(text);
  if (!v) return v.error();
  return ObjectReader(*v)
      .get("name", r.Name)
      .get("count", r.Count)
      .get("on", r.On)
      .get("tags", r.Tags)
      .get("sizes", r.Sizes)
      .error();
}

TEST(JsonReader, KeysMatchWithoutRegardToCaseAndUnknownKeysAreIgnored) {
  Rec r;
  ASSERT_FALSE(readRec(R"({"NAME":"a","Count":3,"oN":true,"tags":["x"],"SIZES":{"Adult":1},"other":[1,2]})", r));
  EXPECT_EQ(r.Name, "a");
  EXPECT_EQ(r.Count, 3);
  EXPECT_TRUE(r.On);
  EXPECT_EQ(r.Tags, std::vector<std::string>{"x"});
  EXPECT_EQ(r.Sizes.at("Adult"), 1);  // table keys stay as written
}

TEST(JsonReader, ExactKeyWinsOverCaseInsensitiveMatch) {
  Rec r;
  // The folded key stands first in the text, so taking the first match would give "folded".
  ASSERT_FALSE(readRec(R"({"Name":"folded","name":"exact"})", r));
  EXPECT_EQ(r.Name, "exact");
}

TEST(JsonReader, NullReadsAsEmpty) {
  Rec r;
  // Name and Tags start out filled to show that null clears a field, where leaving it alone would
  // keep "old".
  r.Name = "old";
  r.Tags = {"old"};
  ASSERT_FALSE(readRec(R"({"name":null,"count":null,"on":null,"tags":null,"sizes":null})", r));
  EXPECT_EQ(r.Name, "");
  EXPECT_EQ(r.Count, 0);
  EXPECT_TRUE(r.Tags.empty());
}

TEST(JsonReader, WrongTypesFailTheWholeRead) {
  struct Case {
    const char* text;
  } cases[] = {
      {R"({"count":1.5})"},       // a fraction in an integer field
      {R"({"count":1.0})"},       // even a whole fraction
      {R"({"count":1e3})"},       // exponent form
      {R"({"count":"3"})"},       // text where a number belongs
      {R"({"count":18446744073709551615})"},  // out of range
      {R"({"name":3})"},
      {R"({"on":"true"})"},
      {R"({"tags":"x"})"},
      {R"({"tags":[1]})"},
      {R"({"sizes":{"a":"1"}})"},
      {R"([1,2])"},
      {R"({"name":)"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so nothing carries over from the one before. A true result is
    // the expected error.
    Rec r;
    EXPECT_TRUE(readRec(c.text, r)) << c.text;
  }
  Rec r;
  // The lowest 64-bit integer must still be read. Its positive form does not fit in int64_t, so
  // reading the digits into one and then negating would overflow.
  EXPECT_FALSE(readRec(R"({"count":-9223372036854775808})", r));
  EXPECT_EQ(r.Count, INT64_MIN);
}

}  // namespace
}  // namespace velmo
