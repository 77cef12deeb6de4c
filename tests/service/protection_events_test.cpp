#include "service/protection_events.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>

#include "base/file.h"
#include "base/log.h"
#include "support/test_support.h"
#include "system/boot_time.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::ScopedEnv;
using velmo::testing::TempDir;
namespace ek = event_kind;

// Times of day in UTC, so the sentences' clock times are fixed.
class Timelines : public ::testing::Test {
 protected:
  void SetUp() override { ::tzset(); }
  void TearDown() override {
    tz_.reset();
    ::tzset();
  }
  // 2026-01-05 14:00:00 UTC plus `d`.
  static Time at(std::chrono::nanoseconds d = {}) { return Time{std::chrono::seconds(1767621600)} + d; }
  std::unique_ptr<ScopedEnv> tz_ = std::make_unique<ScopedEnv>("TZ", "UTC");
};

TEST_F(Timelines, RepeatsMergeFailingRepairsStayOpen) {
  struct Step {
    std::chrono::minutes when;
    Occurrence o;
    bool settle = false;
  };
  struct Want {
    std::string kind;
    int64_t count;
    bool open;
    bool hasUntil;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::vector<Want> want;
  };
  const std::vector<Row> rows = {
      {"two changes 5 min apart are one event",
       {{0min, {.kind = ek::dnsChanged}}, {5min, {.kind = ek::dnsChanged}}},
       {{ek::dnsChanged, 2, false, false}}},
      {"apart by more than the window are two",
       {{0min, {.kind = ek::dnsChanged}}, {11min, {.kind = ek::dnsChanged}}},
       {{ek::dnsChanged, 1, false, false}, {ek::dnsChanged, 1, false, false}}},
      {"the window runs from the last repeat",
       {{0min, {.kind = ek::wrongPasscode}}, {8min, {.kind = ek::wrongPasscode}}, {16min, {.kind = ek::wrongPasscode}}},
       {{ek::wrongPasscode, 3, false, false}}},
      {"kinds do not merge",
       {{0min, {.kind = ek::dnsChanged}}, {1min, {.kind = ek::firewallChanged}}},
       {{ek::dnsChanged, 1, false, false}, {ek::firewallChanged, 1, false, false}}},
      {"a repair failing pass after pass is one open event, then put back",
       {{0min, {.kind = ek::firewallChanged, .ongoing = true}},
        {1min, {.kind = ek::firewallChanged, .ongoing = true}},
        {40min, {.kind = ek::firewallChanged, .ongoing = true}},
        {41min, {.kind = ek::firewallChanged}}},
       {{ek::firewallChanged, 1, false, true}}},
      {"still failing: open",
       {{0min, {.kind = ek::dnsChanged, .ongoing = true}}, {30min, {.kind = ek::dnsChanged, .ongoing = true}}},
       {{ek::dnsChanged, 1, true, false}}},
      {"settled when no longer found",
       {{0min, {.kind = ek::networkDNS, .ongoing = true}}, {12min, {.kind = ek::networkDNS}, true}},
       {{ek::networkDNS, 1, false, true}}},
      {"settling a kind without an open event changes nothing",
       {{0min, {.kind = ek::dnsChanged}}, {1min, {.kind = ek::dnsChanged}, true}},
       {{ek::dnsChanged, 1, false, false}}},
      {"an app: one event a day, counting its closings",
       {{0min, {.kind = ek::appClosed, .detail = "Fortnite", .times = 29}},
        {300min, {.kind = ek::appClosed, .detail = "Fortnite"}},
        {301min, {.kind = ek::appClosed, .detail = "Minecraft"}}},
       {{ek::appClosed, 30, false, false}, {ek::appClosed, 1, false, false}}},
      {"the same app the next day is a new event",
       {{0min, {.kind = ek::appClosed, .detail = "Fortnite"}}, {600min, {.kind = ek::appClosed, .detail = "Fortnite"}}},
       {{ek::appClosed, 1, false, false}, {ek::appClosed, 1, false, false}}},
  };
  for (const auto& row : rows) {
    Timeline t;
    for (const auto& s : row.steps) {
      if (s.settle) {
        t.settle(s.o.kind, at(s.when));
      } else {
        t.record(s.o, at(s.when));
      }
    }
    ASSERT_EQ(t.events.size(), row.want.size()) << row.name;
    for (size_t i = 0; i < row.want.size(); ++i) {
      EXPECT_EQ(t.events[i].kind, row.want[i].kind) << row.name;
      EXPECT_EQ(t.events[i].count, row.want[i].count) << row.name;
      EXPECT_EQ(t.events[i].open, row.want[i].open) << row.name;
      EXPECT_EQ(t.events[i].until.has_value(), row.want[i].hasUntil) << row.name;
    }
  }
}

TEST_F(Timelines, AnOutageHasItsTimesAndSentence) {
  Timeline t;
  t.record({.kind = ek::serviceNotRunning, .began = at(2min)}, at(35min));
  ASSERT_EQ(t.events.size(), 1u);
  EXPECT_EQ(t.events[0].at, at(2min));
  EXPECT_EQ(t.events[0].until, at(35min));
  EXPECT_EQ(eventMessage(t.events[0]), "Velmō Guard wasn't running 14:02–14:35 while the Mac was on");
  Timeline away;
  away.record({.kind = ek::networkDNS, .ongoing = true, .began = at(-3min)}, at());
  EXPECT_EQ(eventMessage(away.events[0]),
            "Velmō Guard has been using the network's own DNS since 13:57 (no encrypted DNS server could be reached; "
            "filtering went on)");
  away.record({.kind = ek::networkDNS, .ongoing = true, .began = at(-3min)}, at(1min));
  away.settle(ek::networkDNS, at(9min));
  ASSERT_EQ(away.events.size(), 1u);
  EXPECT_EQ(eventMessage(away.events[0]),
            "Velmō Guard used the network's own DNS for 12 min from 13:57 (no encrypted DNS server could be reached; "
            "filtering went on)");
  EXPECT_EQ(protectionSummary(away.events, at(10min)), "Since 13:57: the network's own DNS used for 12 min");
  // A heartbeat "after" now (a clock set back) never makes an event end before it began.
  t.record({.kind = ek::serviceNotRunning, .began = at(24h)}, at(25h));
  t.record({.kind = ek::serviceNotRunning, .began = at(27h)}, at(26h));
  EXPECT_LE(t.events.back().at, *t.events.back().until);
}

TEST_F(Timelines, SummaryOfTheLastDayFitsTheProblem) {
  Timeline t;
  t.record({.kind = ek::wrongPasscode}, at(-25h));  // over a day ago: not summarised
  t.record({.kind = ek::dnsChanged, .detail = "Wi-Fi to 8.8.8.8"}, at());
  t.record({.kind = ek::dnsChanged, .detail = "Wi-Fi to 1.1.1.1"}, at(1min));
  t.record({.kind = ek::serviceNotRunning, .began = at(2min)}, at(35min));
  EXPECT_EQ(protectionSummary(t.events, at(40min)),
            "Since 14:00: DNS changed by hand and put back twice; Velmō Guard wasn't running 14:02–14:35");
  EXPECT_EQ(protectionSummary({}, at()), "");
  EXPECT_EQ(protectionSummary(t.events, at(60h)), "");

  // Many events: whole phrases within 300 bytes, the rest counted.
  Timeline many;
  for (int i = 0; i < 60; ++i) {
    many.record({.kind = ek::appClosed, .detail = "Game number " + std::to_string(i)}, at(std::chrono::minutes(i)));
  }
  std::string s = protectionSummary(many.events, at(2h));
  EXPECT_LE(s.size(), 300u);
  EXPECT_EQ(s.rfind("Since 14:00: Game number 0 closed; Game number 1 closed", 0), 0u) << s;
  EXPECT_NE(s.find(" more"), std::string::npos) << s;
  EXPECT_EQ(s.substr(s.rfind("; ")).find("; and "), 0u) << s;
}

TEST_F(Timelines, KeepsTheNewest500AndThirtyDays) {
  Timeline t;
  for (int i = 0; i < 600; ++i) t.record({.kind = ek::wrongPasscode}, at(std::chrono::minutes(11 * i)));
  t.trim(at(600 * 11min));
  ASSERT_EQ(t.events.size(), 500u);
  EXPECT_EQ(t.events.front().at, at(100 * 11min));

  Timeline old;
  old.record({.kind = ek::dnsChanged}, at());
  old.record({.kind = ek::firewallChanged, .ongoing = true}, at());  // still failing: kept
  old.record({.kind = ek::wrongPasscode}, at(20 * 24h));
  old.trim(at(31 * 24h));
  ASSERT_EQ(old.events.size(), 2u);
  EXPECT_EQ(old.events[0].kind, ek::firewallChanged);
  EXPECT_EQ(old.events[1].kind, ek::wrongPasscode);
  // Newest first, by the latest repeat.
  EXPECT_EQ(old.newest(1).at(0).kind, ek::wrongPasscode);
}

TEST_F(Timelines, StoredRootOnlyAndADamagedFileIsSetAside) {
  TempDir dir;
  const std::string path = dir.file("protection-events.json");
  ProtectionEvents store(path);
  store.record({.kind = ek::dnsChanged, .detail = "Wi-Fi to 8.8.8.8"}, at());
  // A second writer (the command line) beside the service's loses nothing.
  ProtectionEvents(path).record({.kind = ek::wrongPasscode, .detail = "wrong_passcode"}, at(1min));
  Timeline t = store.read();
  ASSERT_EQ(t.events.size(), 2u);
  EXPECT_EQ(t.events[0].message, "The DNS settings were changed by hand (Wi-Fi to 8.8.8.8) and put back");
  EXPECT_EQ(t.events[1].message, "Someone tried to turn off Velmō Guard with a wrong passcode");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = readFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("{\n  \"events\": [\n    {\n      \"kind\": \"dnsChanged\",\n      \"at\": ", 0), 0u) << *text;

  for (const std::string bad : {"{\"events\": [{\"kind\": \"dnsChanged\", \"count\": 1.5}]}", "not json", "[]",
                                "{\"events\": [{\"kind\": \"\"}]}"}) {
    velmo::testing::writeAll(path, bad);
    LogCapture log;
    EXPECT_TRUE(store.read().events.empty()) << bad;
    EXPECT_TRUE(log.contains("set aside as " + path + ".damaged")) << bad;
    EXPECT_EQ(*readFile(path + ".damaged"), bad);
    EXPECT_FALSE(std::filesystem::exists(path));
    store.record({.kind = ek::clockChanged, .detail = "back 1 h"}, at());
    ASSERT_EQ(store.read().events.size(), 1u) << bad;
  }
}

TEST(BootTime, ReadsWhatTheMacPrints) {
  auto t = parseBootTime("{ sec = 1767571200, usec = 123456 } Mon Jan  5 00:00:00 2026");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(*t, Time{std::chrono::seconds(1767571200) + std::chrono::microseconds(123456)});
  for (const char* bad : {"", "kern.boottime: { sec = 1767571200, usec = 0 } Mon Jan  5 00:00:00 2026",
                          "{ sec = , usec = 0 }", "{ sec = 1767571200, usec = 1000000 }",
                          "{ sec = -5, usec = 0 }", "{ sec = 99999999999999999999, usec = 0 }",
                          "sysctl: unknown oid 'kern.boottime'"}) {
    EXPECT_FALSE(parseBootTime(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmo
