#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/settings.h"
#include "policy/engine.h"
#include "support/test_support.h"

#include "support/fake_clock.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

using velmo::testing::FakeClock;

std::shared_ptr<const DomainSet> list(const std::string& text) { return *ParseDomainList(std::string_view(text)); }

ServerConfig baseConfig() {
  ServerConfig c = Defaults();
  c.Time.TimeZone = "UTC";
  return c;
}

Action act(const Engine& e, std::string_view n) { return e.Decide(n).action; }

TEST(PolicyEngine, LocalNamesAlwaysAllowed) {
  FakeClock clk;
  ServerConfig c = baseConfig();
  c.Level = "approved_only";
  c.Block = {"localhost", "printer.local", "1.168.192.in-addr.arpa", "192.168.1.1"};
  c.Time.OfflineFrom = "0:00";
  c.Time.OfflineTo = "23:59";
  Engine e(c, clk.fn());
  e.SetList("adult", list("printer.local\n192.168.1.1\n"));
  ASSERT_EQ(act(e, "anything.example"), Action::Block);  // offline, so the rest is meaningful
  for (const char* n : {"localhost", "printer.local", "PRINTER.LOCAL.", "router", "192.168.1.1", "::1",
                        "fe80::1", "1.1.168.192.in-addr.arpa", "x.home", "x.lan", "x.internal", "a.localhost", "",
                        ".", "  "}) {
    EXPECT_EQ(act(e, n), Action::Allow) << n;
  }
}

TEST(PolicyEngine, RuleOrder) {
  ServerConfig c = baseConfig();
  c.Allow = {"both.example", "*.kids.example", "www.google.com", "adult-allowed.example", "app.example"};
  c.Block = {"both.example", "bad.example"};
  c.Apps = {{"Game", {"game"}, {"*.app.example"}}};
  Engine e(c);
  e.SetList("adult", list("adult.example\nadult-allowed.example\nboth-lists.example\n"));
  e.SetList("gambling", list("both-lists.example\ncasino.example\n"));
  EXPECT_EQ(act(e, "both.example"), Action::Block);          // block before allow
  EXPECT_EQ(act(e, "x.app.example"), Action::Block);         // app before allow
  EXPECT_EQ(act(e, "sub.bad.example"), Action::Block);
  EXPECT_EQ(act(e, "adult-allowed.example"), Action::Allow);  // allow before lists
  EXPECT_EQ(act(e, "a.b.kids.example"), Action::Allow);
  EXPECT_EQ(act(e, "www.adult.example"), Action::Block);
  EXPECT_EQ(act(e, "casino.example"), Action::Block);
  EXPECT_EQ(act(e, "fine.example"), Action::Allow);
  Decision d = e.Decide("WWW.Google.COM.");  // allowed and a safe-search key
  EXPECT_EQ(d.action, Action::Rewrite);
  EXPECT_EQ(d.target, "forcesafesearch.google.com");
  d = e.Decide("bing.com");
  EXPECT_EQ(d.action, Action::Rewrite);
  EXPECT_EQ(d.target, "strict.bing.com");
  EXPECT_EQ(act(e, "images.bing.com"), Action::Allow);  // exact names only
  EXPECT_TRUE(e.Decide("fine.example").target.empty());

  // Removing one list leaves a name on both lists blocked by the other.
  ServerConfig noGambling = c;
  noGambling.Lists = {{"adult", "u"}};
  e.SetConfig(noGambling);
  EXPECT_EQ(e.ListSizes(), (std::map<std::string, int64_t>{{"adult", 3}}));
  EXPECT_EQ(act(e, "both-lists.example"), Action::Block);
  EXPECT_EQ(act(e, "casino.example"), Action::Allow);
  e.SetConfig(c);  // named again: no set until SetList
  EXPECT_EQ(e.ListSizes().count("gambling"), 0u);
  EXPECT_EQ(act(e, "casino.example"), Action::Allow);
}

TEST(PolicyEngine, SafeSearchTableIsNormalised) {
  ServerConfig c = baseConfig();
  c.SafeSearch = {{" Search.Example. ", "SAFE.Example."}};
  Engine e(c);
  Decision d = e.Decide("search.example");
  EXPECT_EQ(d.action, Action::Rewrite);
  EXPECT_EQ(d.target, "safe.example");
  EXPECT_EQ(act(e, "google.com"), Action::Allow);  // a table of its own replaces the built-in one
}

TEST(PolicyEngine, EssentialsAndTimeBlock) {
  FakeClock clk;
  clk.set(Time(std::chrono::sys_days(std::chrono::year{2024} / 3 / 4) + 22h));
  ServerConfig c = baseConfig();
  c.Time.OfflineFrom = "21:00";
  c.Time.OfflineTo = "7:00";
  c.Essentials = {"always.example"};
  c.Block = {"always.example"};
  Engine e(c, clk.fn());
  EXPECT_EQ(act(e, "x.always.example"), Action::Allow);  // essentials win even over block and offline
  EXPECT_EQ(act(e, "google.com"), Action::Block);
  EXPECT_EQ(act(e, "other.example"), Action::Block);
  clk.advance(9h);  // 07:00
  EXPECT_EQ(act(e, "other.example"), Action::Block);  // a value, recomputed only on update
  EXPECT_EQ(e.UpdateTimeBlock(), "");
  EXPECT_EQ(act(e, "other.example"), Action::Allow);
}

TEST(PolicyEngine, VerdictsAndApprovedOnly) {
  FakeClock clk;
  ServerConfig c = baseConfig();
  c.Allow = {"parent.example"};
  Engine e(c, clk.fn());
  e.RecordVerdicts({{"Example.CO.UK.", "block", 60}, {"good.example", "allow", 60}});
  EXPECT_EQ(act(e, "shop.example.co.uk"), Action::Block);
  EXPECT_EQ(act(e, "a.b.example.co.uk"), Action::Block);
  EXPECT_EQ(act(e, "other.co.uk"), Action::Allow);
  EXPECT_EQ(act(e, "www.good.example"), Action::Allow);
  clk.advance(24h);
  EXPECT_EQ(act(e, "shop.example.co.uk"), Action::Block);  // Until is not looked at

  c.Level = "approved_only";
  e.SetConfig(c);
  EXPECT_EQ(act(e, "cdnjs.cloudflare.com"), Action::Allow);
  EXPECT_EQ(act(e, "d1.cloudfront.net"), Action::Allow);
  EXPECT_EQ(act(e, "www.parent.example"), Action::Allow);
  EXPECT_EQ(act(e, "random.example"), Action::Block);
  c.Level = "strict";
  e.SetConfig(c);
  EXPECT_EQ(act(e, "random.example"), Action::Allow);
}

TEST(PolicyEngine, ToSetAndNameTests) {
  NameSet s = toSet({"*.example.com", "example.com", "EXAMPLE.COM.", " *.example.com", "", " . "});
  EXPECT_EQ(s.size(), 2u);
  EXPECT_TRUE(s.contains("example.com"));
  EXPECT_TRUE(s.contains("*.example.com"));
  EXPECT_TRUE(matchApp("a.example.com", s));
  EXPECT_FALSE(matchApp("xexample.com", s));

  EXPECT_EQ(plumbingSet().size(), 47u);
  EXPECT_EQ(approvedOnlySet().size(), 15u);
  EXPECT_TRUE(plumbingSet().contains(hostingDomain()));
  EXPECT_TRUE(plumbingSet().contains(webDomain()));
  for (const char* n : {"mask.icloud.com", "mask-h2.icloud.com", "use-application-dns.net"}) EXPECT_TRUE(isCanary(n));
  EXPECT_FALSE(isCanary("icloud.com"));
  EXPECT_FALSE(isCanary("x.use-application-dns.net"));

  Engine e(baseConfig());
  EXPECT_TRUE(e.isPlumbing("r1.googlevideo.com"));
  EXPECT_TRUE(e.isPlumbing("login.live.com"));      // essential
  EXPECT_TRUE(e.isPlumbing("x.s3.amazonaws.com"));  // registrable domain under a plumbing one
  EXPECT_FALSE(e.isPlumbing("example.com"));
  EXPECT_EQ(registrableDomain(std::string("a.b.example.co.uk")), "example.co.uk");
  EXPECT_EQ(registrableDomain(std::string("co.uk")), "co.uk");
}

TEST(PolicyEngine, CaseAndTrailingDotDoNotMatter) {
  ServerConfig c = baseConfig();
  c.Block = {"blocked.example"};
  Engine e(c);
  e.SetList("adult", list("listed.example\n"));
  for (const char* n : {"blocked.example", "listed.example", "free.example", "google.com"}) {
    std::string upper = n;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    Decision a = e.Decide(n), b = e.Decide(upper + ".");
    EXPECT_EQ(a.action, b.action) << n;
    EXPECT_EQ(a.target, b.target) << n;
  }
  // Very long names (beyond the stack buffer and the suffix table) still work.
  std::string longName;
  for (int i = 0; i < 200; ++i) longName += "a.";
  EXPECT_EQ(act(e, longName + "listed.example"), Action::Block);
  EXPECT_EQ(act(e, longName + "free.example"), Action::Allow);
}

// Parents, lists and the service write names in Unicode; queries carry the
// ASCII form. Every entry meets the query a browser sends.
TEST(PolicyEngine, UnicodeEntriesMeetTheirAsciiQueries) {
  ServerConfig c = baseConfig();
  c.Block = {"spiele-f\u00fcr-kinder.example", "*.B\u00dcCHER.example.", "\u00e4b--cd.example"};
  c.Allow = {"schul-\u00fcbungen.example"};
  c.Essentials = {"stra\u00dfe.example"};
  c.Time.DailyMinutes = 15;
  Engine e(c);
  e.SetList("adult", list("\u00e9cole.example\nschul-\u00fcbungen.example\n"));
  e.RecordVerdicts({{"M\u00fcnchen.example", "block", 600}});
  EXPECT_EQ(act(e, "xn--spiele-fr-kinder-qzb.example"), Action::Block);
  EXPECT_EQ(act(e, "WWW.xn--bcher-kva.example."), Action::Block);
  EXPECT_EQ(act(e, "xn--cole-9oa.example"), Action::Block);       // list line
  EXPECT_EQ(act(e, "xn--mnchen-3ya.example"), Action::Block);      // verdict site
  EXPECT_EQ(act(e, "xn--schul-bungen-ilb.example"), Action::Allow);  // allow entry beats the list
  // An essential in Unicode is essential in ASCII: never counted as use.
  EXPECT_TRUE(e.isPlumbing("xn--strae-oqa.example"));
}

TEST(PolicyEngine, ManyListsAndManyLabels) {
  // 20 lists times four suffixes is more lookups than one round of prefetched
  // probes holds; empty and missing sets sit between them.
  Engine e(baseConfig());
  for (int i = 0; i < 20; ++i) e.SetList("cat" + std::to_string(i), list("l" + std::to_string(i) + ".example\n"));
  e.SetList("cat05-empty", list("# nothing\n"));
  e.SetList("cat06-missing", nullptr);
  EXPECT_EQ(act(e, "a.b.c.l19.example"), Action::Block);
  EXPECT_EQ(act(e, "a.b.c.l0.example"), Action::Block);
  EXPECT_EQ(act(e, "L7.EXAMPLE."), Action::Block);
  EXPECT_EQ(act(e, "a.b.c.l20.example"), Action::Allow);
  EXPECT_EQ(act(e, "l19.example.org"), Action::Allow);
  // More labels than Decide hashes up front.
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "x.";
  EXPECT_EQ(act(e, deep + "l13.example"), Action::Block);
  EXPECT_EQ(act(e, deep + "l99.example"), Action::Allow);
}

TEST(PolicyEngine, DeepNamesMeetEveryParentSet) {
  // 64 labels above the pattern (a valid name of 139 characters): the
  // pattern's name is among the shortest suffixes, past the ones hashed first.
  std::string deep;
  for (int i = 0; i < 64; ++i) deep += "a.";
  FakeClock clk;
  clk.set(Time(std::chrono::sys_days(std::chrono::year{2024} / 3 / 4) + 22h));
  struct Case {
    const char* what;
    std::function<void(ServerConfig&)> set;
    std::string name;
    Action want;
  } cases[] = {
      {"block", [](ServerConfig& c) { c.Block = {"example.org"}; }, deep + "example.org", Action::Block},
      {"apps", [](ServerConfig& c) { c.Apps = {{"Game", {"game"}, {"*.example.org"}}}; }, deep + "example.org",
       Action::Block},
      {"essentials while offline",
       [](ServerConfig& c) {
         c.Essentials = {"example.org"};
         c.Time.OfflineFrom = "21:00";
         c.Time.OfflineTo = "7:00";
       },
       deep + "example.org", Action::Allow},
      {"allow in approved-only",
       [](ServerConfig& c) {
         c.Level = "approved_only";
         c.Allow = {"example.org"};
       },
       deep + "example.org", Action::Allow},
      {"approved-only CDN", [](ServerConfig& c) { c.Level = "approved_only"; }, deep + "cloudfront.net",
       Action::Allow},
      {"allow before lists", [](ServerConfig& c) { c.Allow = {"example.org"}; }, deep + "x.example.org",
       Action::Allow},
  };
  for (const Case& c : cases) {
    ServerConfig cfg = baseConfig();
    c.set(cfg);
    Engine e(cfg, clk.fn());
    e.SetList("adult", list("x.example.org\n"));
    EXPECT_EQ(act(e, c.name), c.want) << c.what;
  }
}

TEST(PolicyEngine, ConcurrentDecideAndUpdates) {
  ServerConfig c = baseConfig();
  Engine e(c);
  e.SetList("adult", list("listed.example\n"));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!stop) {
      if (e.Decide("www.listed.example").action != Action::Block) ++wrong;
      e.Note("some.site.example");
      e.MarkUsed("www.google.com");
    }
  });
  for (int i = 0; i < 200; ++i) {
    e.SetConfig(c);
    e.SetList("adult", list("listed.example\n"));
    e.RecordVerdicts({{"x" + std::to_string(i) + ".example", "block", 0}});
    (void)e.TakePending(25);
    (void)e.UpdateTimeBlock();
    (void)e.UsedMinutesToday();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velmo
