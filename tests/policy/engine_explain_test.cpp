/*
 * Checks that the engine can say why it answers a name as it does: which layer decided, which
 * entry matched and which other layers would have blocked it. Most tests start from the
 * configuration in layered(), feed lists, verdicts, usage or a fake time into an Engine, and read
 * the JSON that Explain returns. Explain has to agree with Decide and leave the engine's own
 * records untouched.
 */
#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "policy/engine.h"
#include "support/fake_clock.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FakeClock;

std::shared_ptr<const DomainSet> list(const std::string& text) { return *ParseDomainList(std::string_view(text)); }

Time at(const char* rfc3339) { return *parseRFC3339(rfc3339); }
// Turns the JSON text back into a time, so the checks compare moments and not the way they are
// written.
Time timeOf(const Json& j) { return *parseRFC3339(j.get<std::string>()); }

// The layers of "alsoBlockedBy", with the category for lists.
std::vector<std::string> others(const Json& why) {
  std::vector<std::string> out;
  for (const auto& o : why["alsoBlockedBy"]) {
    std::string s = o["layer"].get<std::string>();
    if (o.contains("category")) s += ":" + o["category"].get<std::string>();
    out.push_back(s);
  }
  return out;
}

// Some names sit in two places on purpose, to show which layer wins: both.example is blocked and
// allowed, and search.example is allowed and has a safe host. The fixed UTC zone keeps the time
// checks independent of the machine.
ServerConfig layered() {
  ServerConfig c = Defaults();
  c.Time.TimeZone = "UTC";
  c.Essentials = {"school.example"};
  c.Block = {"*.bad.example", "both.example"};
  c.Allow = {"both.example", "kids.example", "search.example"};
  c.Apps = {{"Game", {"game"}, {"*.game.example", "game-cdn.example"}}};
  c.SafeSearch = {{"search.example", "safe.search.example"}, {"find.example", "strict.find.example"}};
  c.Lists = {{"adult", "http://127.0.0.1/adult.txt"}, {"gambling", "http://127.0.0.1/gambling.txt"}};
  return c;
}

// Every layer once, with the entry that matched and the layers that would
// block as well; Explain's decision is always Decide's.
TEST(EngineExplain, ReportsTheDecidingLayerAndEveryOtherBlock) {
  FakeClock clk;
  Engine e(layered(), clk.fn());
  // These entries overlap with the configuration and with each other, which is what fills
  // "alsoBlockedBy" in the rows below.
  e.SetList("adult", list("www.bad.example\nkids.example\ncasino.example\nschool.example\n"));
  e.SetList("gambling", list("casino.example\nmedia.game-cdn.example\n"));
  e.RecordVerdicts({{"verdict.co.uk", "block", 3600}, {"fine.example", "allow", 3600}});

  struct Row {
    const char* name;
    Action action;
    const char* layer;
    const char* key;  // a detail member and its value ("" for none)
    const char* value;
    std::vector<std::string> also;
  };
  const Row rows[] = {
      {"printer.local", Action::Allow, "local", "", "", {}},
      {"WWW.School.Example.", Action::Allow, "essential", "entry", "school.example", {"list:adult"}},
      {"www.bad.example", Action::Block, "parentsBlock", "entry", "bad.example", {"list:adult"}},
      {"both.example", Action::Block, "parentsBlock", "entry", "both.example", {}},
      {"x.game.example", Action::Block, "app", "app", "Game", {}},
      {"media.game-cdn.example", Action::Block, "app", "entry", "game-cdn.example", {"list:gambling"}},
      {"kids.example", Action::Allow, "parentsAllow", "entry", "kids.example", {"list:adult"}},
      {"search.example", Action::Rewrite, "parentsAllow", "entry", "search.example", {}},
      {"find.example", Action::Rewrite, "safeSearch", "safeHost", "strict.find.example", {}},
      {"www.find.example", Action::Allow, "default", "site", "find.example", {}},
      {"casino.example", Action::Block, "list", "category", "adult", {"list:gambling"}},
      {"shop.verdict.co.uk", Action::Block, "verdict", "site", "verdict.co.uk", {}},
      {"www.fine.example", Action::Allow, "default", "verdict", "allow", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Explanation x = e.Explain(r.name);
    EXPECT_EQ(x.decision.action, r.action);
    EXPECT_EQ(x.decision.action, e.Decide(r.name).action);
    EXPECT_EQ(x.decision.target, e.Decide(r.name).target);
    EXPECT_EQ(x.why["layer"], r.layer) << x.why.dump();
    if (*r.key) {
      EXPECT_EQ(x.why["detail"][r.key], r.value) << x.why.dump();
    }
    EXPECT_EQ(others(x.why), r.also) << x.why.dump();
  }

  Explanation listed = e.Explain("casino.example");
  EXPECT_EQ(listed.why["detail"]["source"], "http://127.0.0.1/adult.txt");
  EXPECT_EQ(listed.why["alsoBlockedBy"][0]["source"], "http://127.0.0.1/gambling.txt");
  // The parents' entry decides the layer, yet the answer is still a rewrite, so the safe host
  // stands beside the layer and not in its detail as it does for find.example.
  Explanation rewritten = e.Explain("search.example");
  EXPECT_EQ(rewritten.why["safeHost"], "safe.search.example");
  Explanation judged = e.Explain("shop.verdict.co.uk");
  EXPECT_EQ(timeOf(judged.why["detail"]["received"]), clk.get());
  // The verdict was recorded with 3600 seconds and the clock has not moved since, so it ends
  // exactly one hour after it was received.
  EXPECT_EQ(timeOf(judged.why["detail"]["until"]), clk.get() + 1h);
}

// The time layers say until when they hold; essential names stay allowed but
// show the block they escape.
TEST(EngineExplain, TimeBlocksSayWhenTheyEnd) {
  FakeClock clk;
  // 23:30:20 lies in a window that crosses midnight, so its end falls on the next day, at 07:00:00
  // with no seconds carried over from the clock.
  clk.set(at("2026-03-10T23:30:20Z"));
  ServerConfig c = layered();
  c.Time.OfflineFrom = "21:00";
  c.Time.OfflineTo = "7:00";
  Engine e(c, clk.fn());
  Explanation off = e.Explain("www.plain.example");
  EXPECT_EQ(off.decision.action, Action::Block);
  EXPECT_EQ(off.why["layer"], "offlineHours");
  EXPECT_EQ(timeOf(off.why["detail"]["until"]), at("2026-03-11T07:00:00Z")) << off.why.dump();
  Explanation school = e.Explain("school.example");
  EXPECT_EQ(school.decision.action, Action::Allow);
  EXPECT_EQ(others(school.why), std::vector<std::string>{"offlineHours"});

  // In a named zone the window follows that zone's clock: 21:00 to 7:00 in
  // New York ends at 11:00 UTC in winter.
  c.Time.TimeZone = "America/New_York";
  clk.set(at("2026-01-15T04:00:00Z"));  // 23:00 in New York
  e.SetConfig(c);
  EXPECT_EQ(timeOf(e.Explain("www.plain.example").why["detail"]["until"]), at("2026-01-15T12:00:00Z"));

  // The daily budget: minutes used, of how many, and when the day ends.
  c.Time = {};
  // Clearing c.Time also removed the offline hours, which leaves the daily budget as the only time
  // block; the zone has to be set again.
  c.Time.TimeZone = "UTC";
  c.Time.DailyMinutes = 15;
  clk.set(at("2026-03-10T15:00:00Z"));
  e.SetConfig(c);
  auto used = std::make_shared<Usage>();
  used->Day = "2026-03-10";
  used->Minutes = 15;
  // The usage carries the clock's own day and all 15 minutes of the budget. UpdateTimeBlock then
  // has to run before Explain, since it works out the block from these numbers.
  e.setUsage(used);
  ASSERT_EQ(e.UpdateTimeBlock(), "today's time is used up");
  Explanation budget = e.Explain("www.plain.example");
  EXPECT_EQ(budget.why["layer"], "dailyTime");
  EXPECT_EQ(budget.why["detail"]["usedMinutes"], 15);
  EXPECT_EQ(budget.why["detail"]["dailyMinutes"], 15);
  EXPECT_EQ(timeOf(budget.why["detail"]["resets"]), at("2026-03-11T00:00:00Z"));
}

TEST(EngineExplain, ApprovedOnlyMode) {
  ServerConfig c = layered();
  c.Level = "approved_only";
  Engine e(c);
  // layered() does not name this host, yet it is allowed through the entry cloudfront.net. Both
  // outcomes of this mode report the same layer, so only the action tells them apart.
  Explanation cdn = e.Explain("x.cloudfront.net");
  EXPECT_EQ(cdn.decision.action, Action::Allow);
  EXPECT_EQ(cdn.why["layer"], "approvedOnly");
  EXPECT_EQ(cdn.why["detail"]["entry"], "cloudfront.net");
  Explanation other = e.Explain("www.plain.example");
  EXPECT_EQ(other.decision.action, Action::Block);
  EXPECT_EQ(other.why["layer"], "approvedOnly");
  EXPECT_EQ(e.Explain("kids.example").why["layer"], "parentsAllow");
}

// Explaining counts no use and notes no site, while the same name answered
// by the filter would do both; a site already waiting is shown as waiting.
TEST(EngineExplain, ChangesNothing) {
  FakeClock clk;
  ServerConfig c = layered();
  c.CheckUnknown = true;
  Engine e(c, clk.fn());
  // The clock moves a minute after each call, so if Explain counted use, the minutes would add up
  // here.
  for (int i = 0; i < 3; ++i, clk.advance(1min)) e.Explain("www.unknown.example");
  EXPECT_EQ(e.UsedMinutesToday(), 0);
  EXPECT_TRUE(e.TakePending(10).empty());

  // Note files the name under its site, waiting.example. TakePending hands the site out and moves
  // it from "waiting" to "asked", so the first state must be read before that call.
  e.Note("www.waiting.example");
  EXPECT_EQ(e.Explain("waiting.example").why["detail"]["verdict"], "waiting");
  ASSERT_EQ(e.TakePending(10), std::vector<std::string>{"waiting.example"});
  Explanation asked = e.Explain("www.waiting.example");
  EXPECT_EQ(asked.why["detail"]["verdict"], "asked");
  EXPECT_EQ(timeOf(asked.why["detail"]["askedAt"]), clk.get());
  EXPECT_EQ(e.UsedMinutesToday(), 1);  // the one Note, nothing from the explanations
}

}  // namespace
}  // namespace velmo
