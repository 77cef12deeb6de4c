/*
 * Checks the engine's memory of sites and time: verdicts on unknown sites, the offline window, and
 * the minutes used per day. Note queues an unknown site and counts use, TakePending hands out a
 * sorted batch and remembers it as asked, and RecordVerdicts stores the answers that Decide and
 * later Note calls consult. Verdicts and usage are saved to JSON files only when something
 * changed, and loading tolerates damaged or missing files. The time tests first cover TimeRules,
 * Usage and timeBlockReason on their own and then together through an Engine. Fixed instants and a
 * FakeClock make expiry and midnight exact.
 */
#include <date/tz.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "base/timefmt.h"
#include "policy/engine.h"
#include "support/test_support.h"

#include "support/fake_clock.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

using velmo::testing::FakeClock;

// The parts are added as plain durations to midnight UTC, so neither the machine's zone nor
// daylight saving can shift the result.
Time utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return Time(std::chrono::sys_days(std::chrono::year{y} / mo / d) + std::chrono::hours(h) +
              std::chrono::minutes(mi) + std::chrono::seconds(s));
}

ServerConfig utcConfig() {
  ServerConfig c = Defaults();
  c.Time.TimeZone = "UTC";
  return c;
}

// ---- verdicts ----

TEST(PolicyVerdicts, NoteRules) {
  FakeClock clk;
  ServerConfig c = utcConfig();
  c.Allow = {"parent.example"};
  Engine e(c, clk.fn());
  // Names are reduced to their registrable domain before they are queued, so the first two both
  // become example.co.uk. Plumbing, allowed, local and empty names are skipped, which leaves two
  // sites out of eight names.
  for (const char* n : {"shop.example.co.uk", "A.EXAMPLE.CO.UK.", "r1.googlevideo.com", "x.apple.com",
                        "www.parent.example", "printer.local", "", "www.unknown.example"}) {
    e.Note(n);
  }
  EXPECT_EQ(e.TakePending(25), (std::vector<std::string>{"example.co.uk", "unknown.example"}));
  // Taking a batch also removes it from the queue.
  EXPECT_TRUE(e.TakePending(25).empty());

  ServerConfig off = c;
  // With CheckUnknown off there is nobody to ask, and in approved-only mode an unknown site is
  // blocked anyway, so in both cases Note queues nothing.
  off.CheckUnknown = false;
  e.SetConfig(off);
  e.Note("quiet.example");
  ServerConfig approved = c;
  approved.Level = "approved_only";
  e.SetConfig(approved);
  e.Note("quiet2.example");
  EXPECT_TRUE(e.TakePending(25).empty());
}

TEST(PolicyVerdicts, AskedSitesWaitAnHour) {
  FakeClock clk;
  Engine e(utcConfig(), clk.fn());
  e.Note("site.example");
  ASSERT_EQ(e.TakePending(25).size(), 1u);
  // After 59 minutes the site still counts as asked and Note ignores it. Two more minutes make 61,
  // past the hour, and it can be queued again.
  clk.advance(59min);
  e.Note("site.example");
  EXPECT_TRUE(e.TakePending(25).empty());
  clk.advance(2min);
  e.Note("site.example");
  EXPECT_EQ(e.TakePending(25), std::vector<std::string>{"site.example"});
}

TEST(PolicyVerdicts, TakePendingIsBoundedAndSorted) {
  Engine e(utcConfig());
  // Starting at 100 keeps the numbers at three digits, so text order and number order agree.
  // Thirty sites come out as 25 and then 5.
  for (int i = 0; i < 30; ++i) e.Note("s" + std::to_string(100 + i) + ".example");
  auto first = e.TakePending(25);
  ASSERT_EQ(first.size(), 25u);
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
  EXPECT_EQ(e.TakePending(25).size(), 5u);
}

TEST(PolicyVerdicts, AskedIsEmptiedPastItsLimit) {
  Engine e(utcConfig());
  // One large take moves kMaxAsked sites into asked and fills it exactly. This relies on the
  // queue's own limit, kMaxPending, being no smaller than kMaxAsked.
  for (size_t i = 0; i < kMaxAsked; ++i) e.Note("s" + std::to_string(i) + ".example");
  EXPECT_EQ(e.TakePending(kMaxAsked).size(), kMaxAsked);
  e.Note("last.example");
  EXPECT_EQ(e.TakePending(25).size(), 1u);  // asked now holds one more than its limit
  e.Note("s1.example");                     // asked was forgotten, so it may be noted again at once
  EXPECT_EQ(e.TakePending(25), std::vector<std::string>{"s1.example"});
}

TEST(PolicyVerdicts, WaitingSitesAreBoundedAndNotNotedWhileNothingTakesThem) {
  Engine e(utcConfig());
  // The 500 sites past the limit are dropped, not swapped for older ones or kept for later, so the
  // take returns exactly kMaxPending.
  for (size_t i = 0; i < kMaxPending + 500; ++i) e.Note("s" + std::to_string(i) + ".example");
  EXPECT_EQ(e.TakePending(kMaxPending + 500).size(), kMaxPending);
  e.Note("after.example");  // room again once the checks took them
  EXPECT_EQ(e.TakePending(25), std::vector<std::string>{"after.example"});

  // Not paired (or no longer): the waiting sites are forgotten and no new
  // ones are noted, while use is still counted.
  e.Note("waiting.example");
  e.setSiteChecks(false);
  e.Note("unpaired.example");
  EXPECT_TRUE(e.TakePending(25).empty());
  EXPECT_GT(e.UsedMinutesToday(), 0);
  e.setSiteChecks(true);
  e.Note("paired.example");
  EXPECT_EQ(e.TakePending(25), std::vector<std::string>{"paired.example"});
}

// Shows how answers are cleaned before they are stored. A lifetime of zero or below becomes seven
// days, and INT64_MAX seconds is clamped to Time::max() instead of overflowing. The action must be
// exactly "allow" or "block", so "BLOCK" and "deny" are dropped, as is a blank site. For a
// repeated site the last answer wins.
TEST(PolicyVerdicts, RecordVerdictsRules) {
  testing::TempDir dir;
  FakeClock clk;
  Engine e(utcConfig(), clk.fn());
  // The clock does not move in this test, so the expiry times can be computed exactly from this
  // instant.
  const Time t0 = clk.get();
  e.RecordVerdicts({{"zero.example", "allow", 0},
                    {"neg.example", "allow", -5},
                    {"caps.example", "BLOCK", 60},
                    {"odd.example", "deny", 60},
                    {" ", "block", 60},
                    {"Upper.Example.", "block", 60},
                    {"twice.example", "block", 60},
                    {"twice.example", "allow", 120},
                    {"huge.example", "allow", INT64_MAX}});
  // The stored table is checked by way of the saved file, which also exercises its time format.
  e.saveVerdicts(dir.file("v.json"));
  auto j = parseJSON(testing::readAll(dir.file("v.json")));
  ASSERT_TRUE(j.ok());
  VerdictTable got;
  // fromJSON reports a failure through its return value, so a false result means the table was
  // filled.
  ASSERT_FALSE(fromJSON(*j, got));
  VerdictTable want = {{"huge.example", {false, Time::max()}},
                       {"neg.example", {false, t0 + 7 * 24h}},
                       {"twice.example", {false, t0 + 120s}},
                       {"upper.example", {true, t0 + 60s}},
                       {"zero.example", {false, t0 + 7 * 24h}}};
  EXPECT_EQ(got, want);
}

TEST(PolicyVerdicts, VerdictLifecycle) {
  FakeClock clk;
  Engine e(utcConfig(), clk.fn());
  e.Note("good.example");
  e.Note("bad.example");
  ASSERT_EQ(e.TakePending(25).size(), 2u);
  e.RecordVerdicts({{"good.example", "allow", 3600}, {"bad.example", "block", 3600}});
  // Two hours is past both the 3600-second lifetimes and the one-hour wait for asked sites. The
  // two kinds of verdict then differ: a lapsed allow is open to a new check, while a lapsed block
  // keeps blocking.
  clk.advance(2h);  // asked would have let them be noted again; the verdicts decide now
  e.Note("www.good.example");
  EXPECT_EQ(e.TakePending(25), std::vector<std::string>{"good.example"});  // lapsed allow
  EXPECT_EQ(e.Decide("www.bad.example").action, Action::Block);            // block stays, Until passed
}

TEST(PolicyVerdicts, SaveAndLoad) {
  testing::TempDir dir;
  const std::string path = dir.file("sub/verdicts.json");
  FakeClock clk;
  {
    Engine e(utcConfig(), clk.fn());
    e.RecordVerdicts({{"b.example", "block", 60}, {"a.example", "allow", 60}, {"c.example", "allow", 7200}});
    e.saveVerdicts(path);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file must be readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = testing::readAll(path);
    // Sites are written in name order, so the same table gives the same text.
    EXPECT_LT(text.find("a.example"), text.find("b.example"));
    EXPECT_NE(text.find("\"b\": true"), std::string::npos);
    // Unchanged: a second save does not write.
    ::unlink(path.c_str());
    // The file was just deleted, so its absence after this call proves that nothing was written.
    // The new verdict further down marks the table as changed and the file comes back.
    e.saveVerdicts(path);
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    e.RecordVerdicts({{"d.example", "allow", 60}});
    e.saveVerdicts(path);
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);
  }
  // One hour is far past the 60-second verdicts but only half of the 7200 seconds given to
  // c.example.
  clk.advance(1h);  // a.example and b.example lapsed, c.example still in force
  Engine e2(utcConfig(), clk.fn());
  e2.loadVerdicts(path);
  EXPECT_EQ(e2.Decide("b.example").action, Action::Block);  // block survives
  // This engine has asked about nothing yet, so the loaded verdicts alone decide what is queued:
  // the lapsed allows for a.example and d.example are, and c.example, still in force, is not.
  for (const char* n : {"a.example", "c.example", "d.example"}) e2.Note(n);
  EXPECT_EQ(e2.TakePending(25), (std::vector<std::string>{"a.example", "d.example"}));
  // Loading changes nothing to save.
  ::unlink(path.c_str());
  e2.saveVerdicts(path);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(PolicyVerdicts, AFailedSaveIsWrittenByTheNextSave) {
  // A path under a regular file cannot be written (as with a full disk).
  testing::TempDir dir;
  testing::writeAll(dir.file("file"), "x");
  const date::time_zone* z = date::locate_zone("UTC");
  FakeClock clk;
  Engine e(utcConfig(), clk.fn());
  e.RecordVerdicts({{"kept.example", "block", 60}});
  // This save fails because "file" is not a directory. The table has to stay marked as unsaved, or
  // the next call would see nothing to do and leave no file behind.
  e.saveVerdicts(dir.file("file/verdicts.json"));
  e.saveVerdicts(dir.file("verdicts.json"));
  EXPECT_NE(testing::readAll(dir.file("verdicts.json")).find("kept.example"), std::string::npos);

  Usage u;
  u.Mark(utc(2024, 5, 6, 10, 0, 5), z);
  // Usage keeps its own changed mark and follows the same rule: a failed save must not clear it.
  u.save(dir.file("file/usage.json"));
  u.save(dir.file("usage.json"));
  EXPECT_NE(testing::readAll(dir.file("usage.json")).find("\"minutes\": 1"), std::string::npos);
}

TEST(PolicyVerdicts, BadFilesChangeNothing) {
  testing::TempDir dir;
  Engine e(utcConfig());
  e.RecordVerdicts({{"kept.example", "block", 60}});
  // The inputs are cut-off JSON, a time that does not parse, a flag of the wrong type, an array in
  // place of an object, an entry that is not an object, and invalid UTF-8. The second one says to
  // block x.example, yet its bad time makes the entry unusable, so the site stays allowed.
  for (const char* bad : {"{", R"({"x.example":{"b":true,"u":"yesterday"}})", R"({"x.example":{"b":"yes"}})",
                          R"([{"b":true}])", R"({"x.example":true})", "\xff"}) {
    testing::writeAll(dir.file("v.json"), bad);
    e.loadVerdicts(dir.file("v.json"));
    EXPECT_EQ(e.Decide("x.example").action, Action::Allow) << bad;
  }
  e.loadVerdicts(dir.file("missing.json"));
  // The verdict recorded before the loads is still there: a failed load leaves the table in memory
  // as it was.
  EXPECT_EQ(e.Decide("kept.example").action, Action::Block);
}

TEST(PolicyVerdicts, ClampedTimeSurvivesTheFile) {
  // Time counts nanoseconds in 64 bits, so its maximum does not fall on a whole second. The text
  // form must keep the full fraction or the value would change on the way through the file.
  EXPECT_EQ(*parseRFC3339(formatRFC3339(Time::max())), Time::max());
  testing::TempDir dir;
  Engine e(utcConfig());
  // Both lifetimes are far more seconds than Time can hold, so each expiry is clamped.
  e.RecordVerdicts({{"forever.example", "allow", INT64_MAX}, {"blocked.example", "block", INT64_MAX / 2}});
  e.saveVerdicts(dir.file("v.json"));
  Engine e2(utcConfig());
  e2.loadVerdicts(dir.file("v.json"));
  EXPECT_EQ(e2.Decide("blocked.example").action, Action::Block);
  e2.Note("forever.example");
  // The allow is still in force after loading, so Note has no reason to queue the site.
  EXPECT_TRUE(e2.TakePending(25).empty());
}

// ---- time rules and usage ----

TEST(PolicyTime, OfflineWindows) {
  struct Case {
    const char *from, *to;
    int h, m;
    bool offline;
  };
  // The start minute is inside the window and the end minute is outside. A start later than the
  // end wraps past midnight, as with 21:00 to 7:00 at 0:00. Equal times give an empty window, and
  // "24:00" is not accepted as a time, so that rule never takes effect at 3:00.
  const Case cases[] = {
      {"21:00", "7:00", 21, 0, true},   {"21:00", "7:00", 23, 59, true}, {"21:00", "7:00", 0, 0, true},
      {"21:00", "7:00", 6, 59, true},   {"21:00", "7:00", 7, 0, false},  {"21:00", "7:00", 20, 59, false},
      {"13:00", "14:00", 13, 0, true},  {"13:00", "14:00", 13, 59, true}, {"13:00", "14:00", 14, 0, false},
      {"8:00", "8:00", 8, 0, false},    {"24:00", "7:00", 3, 0, false},
  };
  for (const Case& c : cases) {
    // The instant is 30 seconds into the minute, which checks that whole minutes are compared:
    // 6:59:30 is still offline.
    TimeRules r{c.from, c.to, 0, "UTC"};
    EXPECT_EQ(r.offlineAt(utc(2024, 5, 6, c.h, c.m, 30)), c.offline) << c.from << "-" << c.to << " " << c.h << ":" << c.m;
  }
}

TEST(PolicyTime, NamedZoneAndFallback) {
  const date::time_zone* tokyo = date::locate_zone("Asia/Tokyo");
  // Zones are compared by pointer, which works because the date library hands out one object per
  // zone in its database. Empty and unknown names fall back to the computer's zone.
  EXPECT_EQ(TimeRules({"", "", 0, "Asia/Tokyo"}).location(), tokyo);
  EXPECT_EQ(TimeRules({"", "", 0, "Nowhere/Atlantis"}).location(), date::current_zone());
  EXPECT_EQ(TimeRules().location(), date::current_zone());
  // 13:30 UTC is 22:30 in Tokyo: offline there whatever the computer's zone.
  TimeRules r{"21:00", "7:00", 0, "Asia/Tokyo"};
  EXPECT_TRUE(r.offlineAt(utc(2024, 5, 6, 13, 30)));
  EXPECT_FALSE(r.offlineAt(utc(2024, 5, 6, 23, 30)));  // 08:30 next day in Tokyo
  // Tokyo is nine hours ahead of UTC, so 15:00 UTC is exactly midnight there and one minute
  // earlier still belongs to the day before.
  EXPECT_EQ(dayIn(utc(2024, 5, 6, 15, 0), tokyo), "2024-05-07");
  EXPECT_EQ(dayIn(utc(2024, 5, 6, 14, 59), tokyo), "2024-05-06");
  // Daylight saving: 2024-03-31 01:30 UTC is 03:30 in Paris.
  EXPECT_EQ(minuteOfDayIn(utc(2024, 3, 31, 1, 30), date::locate_zone("Europe/Paris")), 3 * 60 + 30);
}

TEST(PolicyUsage, MinutesAndDays) {
  const date::time_zone* z = date::locate_zone("UTC");
  Usage u;
  // Use is counted in distinct minutes. The first two marks both fall in 10:00 and count once, and
  // the third falls in 10:01, giving 2.
  u.Mark(utc(2024, 5, 6, 10, 0, 5), z);
  u.Mark(utc(2024, 5, 6, 10, 0, 50), z);
  u.Mark(utc(2024, 5, 6, 10, 1, 10), z);
  EXPECT_EQ(u.Today(utc(2024, 5, 6, 23, 59), z), 2);
  EXPECT_EQ(u.Day, "2024-05-06");
  EXPECT_EQ(u.Today(utc(2024, 5, 7, 0, 0), z), 0);  // midnight starts a new day
  // Time is in nanoseconds, so dividing by 60 billion gives minutes since the epoch. Asking Today
  // about the next day has not changed the stored minute; the Mark below is what starts the new
  // day.
  EXPECT_EQ(u.LastMinute, utc(2024, 5, 6, 10, 1).time_since_epoch().count() / 60'000'000'000);
  u.Mark(utc(2024, 5, 7, 0, 0, 30), z);
  EXPECT_EQ(u.Today(utc(2024, 5, 7, 0, 1), z), 1);
}

TEST(PolicyUsage, FileRoundTripAndBadFiles) {
  testing::TempDir dir;
  const date::time_zone* z = date::locate_zone("UTC");
  const std::string path = dir.file("usage.json");
  {
    Usage u;
    u.Mark(utc(2024, 5, 6, 10, 0), z);
    u.save(path);
    // The exact text is compared, so key order, indentation and the missing final newline are part
    // of what this test fixes.
    EXPECT_EQ(testing::readAll(path), "{\n  \"day\": \"2024-05-06\",\n  \"minutes\": 1,\n  \"lastMinute\": " +
                                          std::to_string(utc(2024, 5, 6, 10, 0).time_since_epoch().count() / 60'000'000'000) +
                                          "\n}");
    ::unlink(path.c_str());
    u.save(path);  // nothing changed
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
  }
  testing::writeAll(path, R"({"day":"2024-05-05","minutes":40,"lastMinute":1})");
  auto u = loadUsage(path);
  EXPECT_EQ(u->Minutes, 40);
  // A freshly loaded record matches its file and has nothing to save.
  EXPECT_FALSE(u->dirty);
  EXPECT_EQ(u->Today(utc(2024, 5, 6, 9, 0), z), 0);  // yesterday's 40 minutes do not count today

  // Fields are read in order and reading stops at the first bad one: the day is kept, but
  // lastMinute stays 0 although the file says 1.
  testing::writeAll(path, R"({"day":"2024-05-06","minutes":"many","lastMinute":1})");
  u = loadUsage(path);
  EXPECT_EQ(u->Day, "2024-05-06");  // partly filled
  EXPECT_EQ(u->LastMinute, 0);
  for (const char* bad : {"{", "[]", "null", "\"x\"", ""}) {
    testing::writeAll(path, bad);
    u = loadUsage(path);
    EXPECT_EQ(u->Day, "") << bad;
    EXPECT_EQ(u->Minutes, 0) << bad;
  }
  // Three mebibytes of opening brackets would nest very deeply in a recursive parser. The load has
  // to give an empty record without exhausting the stack.
  testing::writeAll(path, std::string(3 << 20, '['));
  EXPECT_EQ(loadUsage(path)->Minutes, 0);
  EXPECT_EQ(loadUsage(dir.file("missing.json"))->Minutes, 0);
  testing::ScopedEnv env("VELMO_GUARD_DIR", dir.path());
  EXPECT_EQ(usagePath(), dir.path() + "/usage.json");
}

TEST(PolicyUsage, TimeBlockReasons) {
  const date::time_zone* z = date::locate_zone("UTC");
  auto u = std::make_shared<Usage>();
  // Marks at 10:00 through 10:14 make 15 minutes, exactly the budget. Reaching it is enough to
  // block; it need not be exceeded.
  for (int i = 0; i < 15; ++i) u->Mark(utc(2024, 5, 6, 10, i), z);
  TimeRules budget{"", "", 15, "UTC"};
  EXPECT_EQ(timeBlockReason(budget, u.get(), utc(2024, 5, 6, 12, 0)), "today's time is used up");
  // Without a usage record the budget cannot be judged and does not block.
  EXPECT_EQ(timeBlockReason(budget, nullptr, utc(2024, 5, 6, 12, 0)), "");
  EXPECT_EQ(timeBlockReason(budget, u.get(), utc(2024, 5, 7, 0, 0)), "");  // new day
  TimeRules both{"21:00", "7:00", 15, "UTC"};
  // Marking the next day restarts the count, so these 15 marks use up the budget of 7 May. At
  // 22:30 both rules apply and the offline window is reported first; at 20:30 only the budget
  // does.
  for (int i = 0; i < 15; ++i) u->Mark(utc(2024, 5, 7, 22, i), z);
  EXPECT_EQ(timeBlockReason(both, u.get(), utc(2024, 5, 7, 22, 30)), "offline hours");
  EXPECT_EQ(timeBlockReason(both, u.get(), utc(2024, 5, 7, 20, 30)), "today's time is used up");
}

TEST(PolicyUsage, EngineCountsUseAndBlocksOnBudget) {
  FakeClock clk;
  clk.set(utc(2024, 5, 6, 10, 0));
  ServerConfig c = utcConfig();
  c.Time.DailyMinutes = 15;
  Engine e(c, clk.fn());
  // Not counted: local, plumbing, essentials.
  for (const char* n : {"printer.local", "r1.googlevideo.com", "x.apple.com", ""}) {
    e.Note(n);
    e.MarkUsed(n);
    clk.advance(1min);
  }
  EXPECT_EQ(e.UsedMinutesToday(), 0);
  // Fourteen separate minutes stay one below the budget of 15, so UpdateTimeBlock still reports no
  // block. The MarkUsed call then adds the fifteenth.
  for (int i = 0; i < 14; ++i) {
    e.Note("site.example");
    clk.advance(1min);
  }
  EXPECT_EQ(e.UpdateTimeBlock(), "");
  e.MarkUsed("www.google.com");  // an answered rewrite counts its minute
  EXPECT_EQ(e.UsedMinutesToday(), 15);
  EXPECT_EQ(e.UpdateTimeBlock(), "today's time is used up");
  EXPECT_EQ(e.Decide("site.example").action, Action::Block);
  // Essential and local names stay reachable after the budget is spent.
  EXPECT_EQ(e.Decide("login.live.com").action, Action::Allow);
  EXPECT_EQ(e.Decide("printer.local").action, Action::Allow);
  // Five seconds into the next day the old count no longer applies, and the update lifts the
  // block.
  clk.set(utc(2024, 5, 7, 0, 0, 5));
  EXPECT_EQ(e.UpdateTimeBlock(), "");
  EXPECT_EQ(e.UsedMinutesToday(), 0);

  // The stored record put in at start-up takes over, and SetConfig recomputes the block.
  auto stored = std::make_shared<Usage>();
  stored->Day = "2024-05-07";
  stored->Minutes = 20;
  // The engine keeps this very object, not a copy, as the pointer comparison below shows. Its 20
  // minutes exceed the budget of 15.
  e.setUsage(stored);
  EXPECT_EQ(e.usage(), stored);
  e.SetConfig(c);
  EXPECT_EQ(e.Decide("site.example").action, Action::Block);
}

}  // namespace
}  // namespace velmo
