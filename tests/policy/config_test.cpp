#include <gtest/gtest.h>

#include "base/settings.h"
#include "policy/config.h"
#include "support/test_support.h"

namespace velmo {
namespace {

ServerConfig fromText(const std::string& text) {
  auto j = parseJSON(text);
  EXPECT_TRUE(j.ok()) << text;
  ServerConfig c;
  Error e = fromJSON(*j, c);
  EXPECT_FALSE(e) << e.text();
  return c;
}

TEST(PolicyConfig, EmptyObjectMergedGivesBuiltInsButCheckUnknownFalse) {
  ServerConfig m = merge(fromText("{}"));
  ServerConfig d = Defaults();
  EXPECT_EQ(m.Level, "open");
  ASSERT_EQ(m.Essentials.size(), 19u);
  EXPECT_EQ(m.Essentials[0], webDomain());
  EXPECT_EQ(m.Essentials[1], serviceHost());
  EXPECT_EQ(m.Essentials[18], "sectigo.com");
  ASSERT_EQ(m.Lists.size(), 4u);
  EXPECT_EQ(m.Lists[0].Category, "adult");
  EXPECT_EQ(m.Lists[1].Category, "gambling");
  EXPECT_EQ(m.Lists[2].Category, "bypass");
  EXPECT_EQ(m.Lists[3].Category, "no-safe-search");
  EXPECT_EQ(m.Upstream.URL, "https://family.cloudflare-dns.com/dns-query");
  EXPECT_EQ(m.Upstream.Bootstrap,
            (std::vector<std::string>{"1.1.1.3", "1.0.0.3", "2606:4700:4700::1113", "2606:4700:4700::1003"}));
  EXPECT_EQ(m.SafeSearch.size(), 12u);
  EXPECT_EQ(m.SafeSearch["youtube.com"], "restrictmoderate.youtube.com");
  EXPECT_EQ(m.SafeSearch["www.google.com"], "forcesafesearch.google.com");
  EXPECT_EQ(m.Browser.BlockedPrograms.size(), 15u);
  EXPECT_EQ(m.Browser.BlockedPrograms.front(), "firefox.exe");
  EXPECT_EQ(m.Browser.BlockedPrograms.back(), "thorium.exe");
  EXPECT_EQ(m.Browser.YouTubeRestrict, 1);
  EXPECT_FALSE(m.CheckUnknown);
  EXPECT_TRUE(d.CheckUnknown);
  EXPECT_EQ(m.AppMode, "block");
  EXPECT_EQ(d.AppMode, "");
  EXPECT_EQ(m.Time, TimeRules{});
  EXPECT_EQ(m.RefreshSeconds, 600);
  // Everything but CheckUnknown and AppMode equals the merged defaults.
  ServerConfig md = merge(d);
  md.CheckUnknown = false;
  EXPECT_EQ(m, md);
}

TEST(PolicyConfig, DefaultsAreFreshOnEveryCall) {
  ServerConfig a = Defaults();
  a.Essentials.clear();
  a.SafeSearch.clear();
  EXPECT_EQ(Defaults().Essentials.size(), 19u);
  EXPECT_EQ(Defaults().SafeSearch.size(), 12u);
}

TEST(PolicyConfig, MergeListsAppendsRequiredCategories) {
  struct Case {
    std::vector<ListSource> in;
    std::vector<std::string> categories;
    std::string firstURL, lastURL;
  };
  const std::string bypass = Defaults().Lists[2].URL;
  const Case cases[] = {
      {{{"gambling", "https://g.example/x"}}, {"gambling", "adult", "bypass"}, "https://g.example/x", bypass},
      {{{"adult", "https://mine.example/a"}}, {"adult", "bypass"}, "https://mine.example/a", bypass},
      {{{"Adult", "https://mine.example/a"}}, {"Adult", "adult", "bypass"}, "https://mine.example/a", bypass},
      {{{"bypass", "u1"}, {"bypass", "u2"}, {"adult", "u3"}}, {"bypass", "bypass", "adult"}, "u1", "u3"},
  };
  for (const Case& c : cases) {
    ServerConfig in;
    in.Lists = c.in;
    ServerConfig m = merge(in);
    std::vector<std::string> got;
    for (const auto& l : m.Lists) got.push_back(l.Category);
    EXPECT_EQ(got, c.categories);
    EXPECT_EQ(m.Lists[0].URL, c.firstURL);
    EXPECT_EQ(m.Lists.back().URL, c.lastURL);
  }
}

TEST(PolicyConfig, MergeFieldRules) {
  ServerConfig c;
  c.Upstream = {"http://plain.example/dns-query", {"10.0.0.1"}};
  EXPECT_EQ(merge(c).Upstream, Defaults().Upstream);
  c.Upstream = {"HTTPS://upper.example/dns-query", {}};
  EXPECT_EQ(merge(c).Upstream, Defaults().Upstream);
  c.Upstream = {"https://mine.example/dns-query", {}};
  EXPECT_EQ(merge(c).Upstream, c.Upstream);

  for (const char* bad : {"Strict", "approved-only", " open", ""}) {
    c.Level = bad;
    EXPECT_EQ(merge(c).Level, "open") << bad;
  }
  c.Level = "approved_only";
  EXPECT_EQ(merge(c).Level, "approved_only");

  c.AppMode = "Allow";
  EXPECT_EQ(merge(c).AppMode, "block");
  c.AppMode = "allow";
  EXPECT_EQ(merge(c).AppMode, "allow");

  for (auto [in, out] : std::vector<std::pair<int64_t, int64_t>>{{59, 600}, {60, 60}, {-1, 600}, {0, 600}}) {
    c.RefreshSeconds = in;
    EXPECT_EQ(merge(c).RefreshSeconds, out) << in;
  }
  c.Browser.YouTubeRestrict = -3;
  EXPECT_EQ(merge(c).Browser.YouTubeRestrict, -3);
  EXPECT_EQ(merge(c).SafeSearch["m.youtube.com"], "restrictmoderate.youtube.com");
}

TEST(PolicyConfig, YouTubeRestrictChoosesHostOnlyForBuiltInTable) {
  ServerConfig c;
  c.Browser.YouTubeRestrict = 2;
  ServerConfig m = merge(c);
  for (const char* n : {"youtube.com", "www.youtube.com", "m.youtube.com", "www.youtube-nocookie.com",
                        "youtubei.googleapis.com", "youtube.googleapis.com"}) {
    EXPECT_EQ(m.SafeSearch[n], "restrict.youtube.com") << n;
  }
  EXPECT_EQ(m.SafeSearch["bing.com"], "strict.bing.com");
  c.SafeSearch = {{"youtube.com", "custom.example"}};
  EXPECT_EQ(merge(c).SafeSearch, c.SafeSearch);
}

TEST(PolicyConfig, MergeIsIdempotentAndLeavesArgument) {
  ServerConfig c = fromText(R"({"level":"strict","lists":[{"category":"gambling","url":"u"}],
      "time":{"offlineFrom":" 22:00","offlineTo":"7:5","dailyMinutes":3},"browser":{"youtubeRestrict":2}})");
  ServerConfig before = c;
  ServerConfig once = merge(c);
  EXPECT_EQ(c, before);
  EXPECT_EQ(merge(once), once);
  EXPECT_EQ(once.Time.OfflineFrom, " 22:00");  // kept exactly as written
  EXPECT_EQ(once.Time.DailyMinutes, 15);
}

TEST(PolicyConfig, ParseHM) {
  struct Case {
    const char* text;
    int minute;
    bool ok;
  };
  const Case cases[] = {
      {"7:5", 425, true},     {"07:05", 425, true}, {" 23:59 ", 1439, true}, {"0:00", 0, true},
      {"+7:-0", 420, true},   {"24:00", 0, false},  {"23:60", 0, false},     {"23:59:00", 0, false},
      {"2359", 0, false},     {"7 :05", 0, false},  {"", 0, false},          {":", 0, false},
      {"-1:00", 0, false},    {"a:00", 0, false},   {"99999999999999:1", 0, false}, {"\u00a07:00\u2003", 420, true},
  };
  for (const Case& c : cases) {
    auto [m, ok] = parseHM(c.text);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(m, c.minute) << c.text;
  }
}

TEST(PolicyConfig, CleanTimeRules) {
  const std::pair<int64_t, int64_t> minutes[] = {{5, 15}, {14, 15}, {15, 15}, {-3, 0}, {1439, 1439}, {1440, 0}, {0, 0}};
  for (auto [in, out] : minutes) {
    TimeRules t;
    t.DailyMinutes = in;
    EXPECT_EQ(clean(t).DailyMinutes, out) << in;
  }
  struct W {
    const char *from, *to, *wantFrom, *wantTo;
  };
  const W windows[] = {{"22:00", "7:00", "22:00", "7:00"},
                       {"22:00", "24:00", "", ""},
                       {"", "07:00", "", ""},
                       {"8:00", "8:00", "8:00", "8:00"},
                       {"bad", "7:00", "", ""}};
  for (const W& w : windows) {
    TimeRules t{w.from, w.to, 0, "Europe/Paris"};
    TimeRules r = clean(t);
    EXPECT_EQ(r.OfflineFrom, w.wantFrom) << w.from << "-" << w.to;
    EXPECT_EQ(r.OfflineTo, w.wantTo) << w.from << "-" << w.to;
    EXPECT_EQ(r.TimeZone, "Europe/Paris");
  }
}

TEST(PolicyConfig, JSONRoundTripWithDeclaredOrderAndSortedSafeSearch) {
  ServerConfig d = merge(Defaults());
  d.Apps = {{"Game", {"game"}, {"game.example"}}};
  Json j = toJSON(d);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "allow", "block", "essentials", "lists", "upstream",
                                            "safeSearch", "browser", "checkUnknown", "apps", "appMode",
                                            "allowedPrograms", "time", "refreshSeconds"}));
  std::string text = writeJSON(j);
  EXPECT_LT(text.find("\"bing.com\""), text.find("\"duckduckgo.com\""));
  EXPECT_LT(text.find("\"www.youtube.com\""), text.find("\"youtube.com\": "));
  EXPECT_NE(text.find("\"allow\": []"), std::string::npos);  // empty keys still written
  EXPECT_EQ(fromText(text), d);
}

TEST(PolicyConfig, ReadingRules) {
  // Keys without regard to case, unknown keys ignored, null as empty.
  ServerConfig c = fromText(R"({"LEVEL":"strict","Allow":["a.example"],"unknown":{"x":1},"block":null,
      "Time":{"DAILYMINUTES":30},"upstream":null})");
  EXPECT_EQ(c.Level, "strict");
  EXPECT_EQ(c.Allow, std::vector<std::string>{"a.example"});
  EXPECT_TRUE(c.Block.empty());
  EXPECT_EQ(c.Time.DailyMinutes, 30);
  // A wrongly typed value anywhere fails the whole read.
  for (const char* bad : {R"({"refreshSeconds":"600"})", R"({"refreshSeconds":1.5})", R"({"allow":"a.example"})",
                          R"({"lists":[{"category":1}]})", R"({"time":{"dailyMinutes":true}})", R"([1,2])",
                          R"({"safeSearch":{"a":1}})", R"({"refreshSeconds":18446744073709551615})"}) {
    auto j = parseJSON(bad);
    ASSERT_TRUE(j.ok()) << bad;
    ServerConfig x;
    EXPECT_TRUE(fromJSON(*j, x)) << bad;
  }
}

TEST(PolicyConfig, LoadCachedConfig) {
  testing::TempDir dir;
  testing::ScopedEnv env("VELMO_GUARD_DIR", dir.path());
  EXPECT_EQ(loadCachedConfig(), Defaults());  // missing
  for (const char* bad : {"{", "", "null x", R"({"level":5})", "\xff\xfe{"}) {
    testing::writeAll(configPath(), bad);
    EXPECT_EQ(loadCachedConfig(), Defaults()) << bad;
  }
  testing::writeAll(configPath(), R"({"level":"approved_only"})");
  ServerConfig want;
  want.Level = "approved_only";
  EXPECT_EQ(loadCachedConfig(), merge(want));
  // A huge but valid file still loads.
  std::string big = R"({"block":[)";
  for (int i = 0; i < 200000; ++i) big += (i ? ",\"" : "\"") + std::to_string(i) + ".example\"";
  big += "]}";
  testing::writeAll(configPath(), big);
  EXPECT_EQ(loadCachedConfig().Block.size(), 200000u);
}

}  // namespace
}  // namespace velmo
