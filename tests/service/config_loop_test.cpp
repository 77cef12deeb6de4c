/*
 * Drives refreshConfig and configLoop against a cloud service, a list server and two
 * DNS-over-HTTPS upstreams on loopback, with the Mac's tools faked. A test sets the cloud's reply
 * with answer(), then either calls refreshConfig itself or lets Loop make passes on another
 * thread, and compares the engine, the upstream, the stored file and the recorded requests. mu_
 * guards what the server callbacks share with the test thread: the reply, the request log and the
 * list counters. The ConfigWait test needs none of this and checks the wait calculation alone.
 */
#include "service/config_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <stdexcept>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "base/settings.h"
#include "dns/server.h"
#include "service/checks.h"
#include "service/filter.h"
#include "support/coro.h"
#include "support/fake_clock.h"
#include "support/fake_doh.h"
#include "support/fakemac.h"
#include "support/https_server.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FakeDoH;
using velmo::testing::FakeMac;
using velmo::testing::HttpsServer;
using velmo::testing::ScopedEnv;
using velmo::testing::TempDir;
using velmo::testing::TrustTestCA;

std::string listOf(const std::string& name) { return "# list\n" + name + "\n" + std::string(120, '#') + "\n"; }

// A service paired with a cloud service on loopback, with its upstream, list
// server and the simulated Mac on loopback and in files.
class ConfigLoopTest : public ::testing::Test {
 protected:
  // The server callbacks capture this, and startConfig() asks lists_ and doh1_ for their URLs
  // while engine_ is being built. Members are built in the order of their declaration, so those
  // must stay declared before engine_.
  ConfigLoopTest()
      : lists_([this](httplib::Server& s) {
          s.Get(R"(/(.*)\.txt)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard g(mu_);
            std::string cat = req.matches[1];
            // Counted before the 404 below, so that failed downloads show up in listHits() too.
            ++listHits_[cat];
            if (cat == "missing") {
              res.status = 404;
              return;
            }
            // The blocked name carries the category: once "games-listed.example" is blocked, the
            // list for "games" must have been loaded.
            res.set_content(listOf(cat + "-listed.example"), "text/plain");
          });
        }),
        cloud_([this](httplib::Server& s) {
          s.Post("/functions/v1/filter-domain", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard g(mu_);
            // A request counts as soon as it arrives, before its reply is sent. After
            // waitForFetches(n) the service may still be busy with fetch n, and only the earlier
            // ones are surely finished.
            requests_.push_back(nlohmann::json::parse(req.body));
            devices_.push_back(req.get_header_value("x-velmo-device"));
            res.status = status_;
            res.set_content(answer_, "application/json");
            changed_.notify_all();
          });
        }),
        engine_(startConfig(), clock_.fn()) {
    for (FakeDoH* d : {&doh1_, &doh2_}) d->set("lists.test", {"127.0.0.1"});
    // Only the second upstream knows this name, so a successful lookup proves that the switch to
    // it took place.
    doh2_.set("only-on-doh2.example", {"192.0.2.2"});
    f_.engine = &engine_;
    f_.io = &io_.context();
    f_.started = systemNow();
    f_.setUpstream(doh1_.url(), {"127.0.0.1"});
    {
      std::lock_guard g(f_.mu);
      f_.handler = &handler_;
      handler_.SetUpstream(f_.doh);
    }
    client_ = velmo::testing::loopbackClient(io_.context().get_executor());
    f_.api = std::make_shared<API>(cloud_.url("/functions/v1/", "api.test"), "token", client_);
    f_.paired = true;
    // One configured second lasts 50 ms: a refreshSeconds of 600 waits 600 x 50 ms = 30 s. The
    // wait after a failure is far shorter, so the tests can tell the two apart by counting
    // fetches.
    f_.timings.configSecond = 50ms;
    f_.timings.configFailedWait = 300ms;
  }
  // Unlinks the handler under the same lock that linked it, and drops the references to the DoH,
  // the API and the client while io_, whose executor the client was given, still exists.
  ~ConfigLoopTest() override {
    std::lock_guard g(f_.mu);
    f_.handler = nullptr;
    handler_.SetUpstream(nullptr);
    f_.doh.reset();
    f_.api.reset();
    client_.reset();
  }

  // Only loopback servers; "adult" and "bypass" named so that the built-in
  // sources are never added.
  Json configJSON(std::vector<std::string> categories, const std::string& upstream) const {
    Json lists = Json::array();
    for (const auto& c : categories) lists.push_back(Json{{"category", c}, {"url", listURL(c)}});
    Json j = Json::object();
    j["level"] = "open";
    j["block"] = Json::array({"still-blocked.example"});
    j["lists"] = lists;
    j["upstream"] = Json{{"url", upstream}, {"bootstrap", Json::array({"127.0.0.1"})}};
    j["refreshSeconds"] = 600;
    return j;
  }
  std::string listURL(const std::string& cat) const { return lists_.url("/" + cat + ".txt", "lists.test"); }
  // fromJSON returns an Error that tests true on failure, hence EXPECT_FALSE. The result is
  // merged, as a fetched configuration is, so that fetching the same JSON later compares equal.
  ServerConfig startConfig() const {
    ServerConfig c;
    EXPECT_FALSE(fromJSON(configJSON({"adult", "bypass", "gambling"}, doh1_.url()), c));
    return merge(c);
  }
  void answer(int status, std::string body) {
    std::lock_guard g(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  size_t fetches() {
    std::lock_guard g(mu_);
    return requests_.size();
  }
  // n is the total since the fixture was built, not a number of new requests. It returns at once
  // when that many are already in; to wait for a further one, pass fetches() + 1.
  bool waitForFetches(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock g(mu_);
    return changed_.wait_for(g, timeout, [&] { return requests_.size() >= n; });
  }
  int listHits(const std::string& cat) {
    std::lock_guard g(mu_);
    return listHits_[cat];
  }
  bool blocks(const std::string& name) { return engine_.Decide(name).action == Action::Block; }
  bool hasProblem(const std::string& message) {
    auto l = f_.problems.list();
    return std::find(l.begin(), l.end(), message) != l.end();
  }
  // Enforcement is recognised by its networksetup calls, counted since the last mac_.clearCalls().
  size_t enforcements() { return mac_.callsOf("/usr/sbin/networksetup").size(); }

  // Runs the loop until the object goes.
  struct Loop {
    // Declared before t because the constructor takes a token from it while t is being built. The
    // destructor joins, so a Loop must end before the Filter it runs on, or the engine that filter
    // points to, goes away.
    StopSource stop;
    std::thread t;
    Loop(Filter& f) : t([&f, token = stop.get_token()] { configLoop(f, token); }) {}
    ~Loop() {
      stop.request_stop();
      t.join();
    }
  };

  TempDir data_;
  // The environment overrides come before f_ so that they are in place before the filter is built
  // and stay until it is gone.
  ScopedEnv dir_{"VELMO_GUARD_DIR", data_.path()};
  TrustTestCA trust_;
  FakeMac mac_;
  FakeDoH doh1_, doh2_;
  ScopedEnv fb_{"VELMO_GUARD_FALLBACK_URL", doh1_.url()};
  ScopedEnv fbb_{"VELMO_GUARD_FALLBACK_BOOTSTRAP", "127.0.0.1"};
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, int> listHits_;
  std::vector<nlohmann::json> requests_;
  std::vector<std::string> devices_;
  int status_ = 200;
  std::string answer_ = "{}";
  HttpsServer lists_, cloud_;
  velmo::testing::FakeClock clock_;
  Engine engine_;
  dns::IoRunner io_{2};
  dns::Handler handler_{engine_};
  std::shared_ptr<net::HttpClient> client_;
  Filter f_;
};

TEST_F(ConfigLoopTest, AChangedConfigurationReachesEngineUpstreamListsAndDisk) {
  // Downloads the starting lists once. The later count of 2 for "adult" can then only come from a
  // second download caused by the change.
  refreshLists(f_, {}, false);
  ASSERT_TRUE(blocks("gambling-listed.example"));
  ASSERT_EQ(listHits("adult"), 1);
  f_.problems.set("config", "Can't reach Velmō: earlier");

  // Changes three things at once: "games" replaces "gambling", the upstream moves to doh2_, and
  // one more name is blocked.
  Json changed = configJSON({"adult", "bypass", "games"}, doh2_.url());
  changed["block"].push_back("newly-blocked.example");
  answer(200, changed.dump());
  ASSERT_FALSE(refreshConfig(f_, {}));

  EXPECT_TRUE(blocks("newly-blocked.example"));
  // The new upstream answers, for the handler and for the lists' name lookups.
  EXPECT_EQ(f_.upURL, doh2_.url());
  // The handler keeps its selector; the selector now holds the new DoH.
  EXPECT_EQ(handler_.Upstream()->r, f_.currentSelector());
  EXPECT_EQ(f_.currentSelector()->doh(), f_.currentDoH());
  auto ips = velmo::testing::runOn(io_.context(), f_.currentDoH()->LookupIP("only-on-doh2.example"));
  ASSERT_TRUE(ips.ok());
  EXPECT_EQ(*ips, std::vector<std::string>{"192.0.2.2"});
  // The lists: the new source downloaded, the dropped one gone, and every
  // remaining one downloaded again although fresh.
  EXPECT_TRUE(blocks("games-listed.example"));
  EXPECT_FALSE(blocks("gambling-listed.example"));
  EXPECT_EQ(listHits("adult"), 2);
  // Stored whole and merged; enforced; checked in; the problem is gone.
  ServerConfig stored;
  auto text = parseJSON(velmo::testing::readAll(configPath()));
  ASSERT_TRUE(text.ok());
  ASSERT_FALSE(fromJSON(*text, stored));
  EXPECT_EQ(stored, engine_.Config());
  // Merging the stored configuration again must change nothing, which shows that the merged form
  // was written and not the raw reply.
  EXPECT_EQ(stored, merge(stored));
  EXPECT_GT(enforcements(), 0u);
  EXPECT_EQ(mac_.dnsOf("Wi-Fi"), (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_TRUE(f_.checkedIn().has_value());
  EXPECT_FALSE(hasProblem("Can't reach Velmō: earlier"));
  // The device header holds the token that the API object was built with.
  EXPECT_EQ(devices_.back(), "token");
}

TEST_F(ConfigLoopTest, AnEqualConfigurationIsNotSavedOrEnforcedButTimeRulesStillApply) {
  // 20:00 UTC, offline from 21:00.
  clock_.set(Time{std::chrono::seconds(1700000000 - 1700000000 % 86400 + 20 * 3600)});
  // Equal to the starting configuration except for the time rule, so the first fetch counts as a
  // change and saves the file. The second fetch brings the same JSON again.
  Json cfg = configJSON({"adult", "bypass", "gambling"}, doh1_.url());
  cfg["time"] = Json{{"offlineFrom", "21:00"}, {"offlineTo", "7:00"}, {"timeZone", "UTC"}};
  answer(200, cfg.dump());
  ASSERT_FALSE(refreshConfig(f_, {}));
  ASSERT_TRUE(std::filesystem::exists(configPath()));
  // With the file removed and the calls cleared, a needless save or enforcement in the second
  // fetch would be visible.
  std::filesystem::remove(configPath());
  mac_.clearCalls();
  auto listsBefore = listHits("adult");
  int flushesBefore = mac_.cacheFlushes();

  // 20:00 plus 90 minutes is 21:30, inside the offline hours that run past midnight to 7:00. Only
  // the clock has changed, yet the fetch must notice it, log it once and flush the DNS cache once.
  clock_.advance(90min);
  LogCapture log;
  ASSERT_FALSE(refreshConfig(f_, {}));
  EXPECT_FALSE(std::filesystem::exists(configPath()));
  EXPECT_EQ(enforcements(), 0u);
  EXPECT_EQ(listHits("adult"), listsBefore);  // same sources: no forced refresh
  EXPECT_EQ(log.count("offline: offline hours"), 1u);
  EXPECT_EQ(mac_.cacheFlushes(), flushesBefore + 1);
}

TEST_F(ConfigLoopTest, StatisticsCarryCountersListsMinutesAppsAndProblems) {
  engine_.setUsage(std::make_shared<Usage>());
  refreshLists(f_, {}, false);
  handler_.Queries = 7;
  handler_.Blocked = 3;
  engine_.MarkUsed("www.example.com");
  // "enforce" is reported ahead of "dns" below, so the expected order does not follow the keys.
  f_.problems.set("enforce", "Couldn't set up this computer: b");
  f_.problems.set("dns", "This computer's DNS is a");
  // The app inventory: a scanned app, and one seen running that no scan found.
  f_.apps.setScanned({{"Notes", "notes"}});
  f_.apps.saw("Tool", "tool");
  answer(200, configJSON({"adult", "bypass", "gambling"}, doh1_.url()).dump());
  ASSERT_FALSE(refreshConfig(f_, {}));
  ASSERT_EQ(fetches(), 1u);
  EXPECT_EQ(requests_[0]["action"], "config");
  // Compares the whole object, so an extra or missing field fails as well. Each list holds one
  // name, hence the counts of 1, and the single MarkUsed gives one used minute.
  EXPECT_EQ(requests_[0]["stats"],
            (nlohmann::json{{"blocked", 3},
                            {"installedApps", {{{"name", "Notes"}, {"program", "notes"}}, {{"name", "Tool"}, {"program", "tool"}}}},
                            {"lists", {{"adult", 1}, {"bypass", 1}, {"gambling", 1}}},
                            {"problems", {"Couldn't set up this computer: b", "This computer's DNS is a"}},
                            {"queries", 7},
                            {"usedMinutesToday", 1},
                            {"version", "0.5.2"}}));
}

TEST_F(ConfigLoopTest, NoLongerPairedEndsFetchesAndChecksButNotFilteringOrLists) {
  answer(401, R"({"error":"unknown device"})");
  // A list that never downloads shows each pass's list refresh.
  Json cfg = configJSON({"adult", "bypass", "missing"}, doh1_.url());
  cfg["refreshSeconds"] = 60;  // 3 s here, 0.3 s after the failure
  ServerConfig c;
  ASSERT_FALSE(fromJSON(cfg, c));
  // Set directly on the engine so that the loop starts with the short refresh and the "missing"
  // list; the 401 replies never deliver a configuration.
  engine_.SetConfig(c);
  LogCapture log;
  {
    Loop loop(f_);
    ASSERT_TRUE(waitForFetches(1, 10s));
    // Waits up to 400 x 50 ms = 20 s for three passes. Each retries the missing list, while the
    // number of fetches must stay at 1.
    for (int i = 0; i < 400 && listHits("missing") < 3; ++i) std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(listHits("missing"), 3);
  EXPECT_EQ(fetches(), 1u);
  EXPECT_FALSE(f_.paired.load());
  EXPECT_EQ(log.count("config: this computer is no longer paired"), 1u);
  EXPECT_TRUE(hasProblem("Can't reach Velmō: this computer is no longer paired"));
  // Gives checkPending a name to ask about, so that the unchanged count shows that an unpaired
  // service sends nothing.
  engine_.Note("unknown-site.example");
  checkPending(f_, {});
  EXPECT_EQ(fetches(), 1u);
  EXPECT_TRUE(blocks("still-blocked.example"));
}

TEST_F(ConfigLoopTest, AFailedFetchBringsTheNextPassWithin120Seconds) {
  answer(500, "<html>down</html>");
  LogCapture log;
  {
    Loop loop(f_);
    // RefreshSeconds 600 is 30 s here; the failed wait 0.3 s.
    ASSERT_TRUE(waitForFetches(3, 15s)) << fetches();
    EXPECT_TRUE(hasProblem("Can't reach Velmō: Velmō couldn't be reached. Try again in a moment."));
    // At least 2 and not 3, because the third request may have arrived without its failure being
    // logged yet.
    EXPECT_GE(log.count("config: Velmō couldn't be reached. Try again in a moment."), 2u);

    answer(200, configJSON({"adult", "bypass", "gambling"}, doh1_.url()).dump());
    size_t seen = fetches();
    ASSERT_TRUE(waitForFetches(seen + 1, 10s));
    // Five times the failed wait of 300 ms but far below the full 30 s, so a loop still using the
    // short wait would fetch again here.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(fetches(), seen + 1);  // after a success the full wait holds
    EXPECT_FALSE(hasProblem("Can't reach Velmō: Velmō couldn't be reached. Try again in a moment."));
  }
}

TEST_F(ConfigLoopTest, BadAnswersNeverStopFilteringOrDamageTheStoredConfiguration) {
  answer(200, configJSON({"adult", "bypass", "gambling"}, doh1_.url()).dump());
  ASSERT_FALSE(refreshConfig(f_, {}));
  const std::string stored = velmo::testing::readAll(configPath());

  // Grows past 5 MiB and ends as well-formed JSON, so its size is what gets it refused.
  std::string manySources = R"({"lists":[)";
  while (manySources.size() < (5u << 20)) manySources += R"({"category":"c","url":"https://lists.test/c.txt"},)";
  manySources += R"({"category":"c","url":"https://lists.test/c.txt"}]})";
  struct Case {
    const char* name;
    std::string body;
  } rejected[] = {
      {"malformed", "{\"level\": \"strict\", "},
      {"wrongly typed", R"({"level": 5, "block": "one.example"})"},
      {"a fraction in an integer", R"({"refreshSeconds": 60.5})"},
      {"not an object", "[]"},
      {"past the 4 MiB cap", manySources},
  };
  for (const auto& c : rejected) {
    SCOPED_TRACE(c.name);
    answer(200, c.body);
    Error e = refreshConfig(f_, {});
    ASSERT_TRUE(e);
    // rfind with position 0 matches only at the start, which makes this a prefix check; the rest
    // of the text differs from case to case.
    EXPECT_EQ(e.text().rfind("bad answer from Velmō: ", 0), 0u) << e.text();
    EXPECT_TRUE(blocks("still-blocked.example"));
    EXPECT_EQ(velmo::testing::readAll(configPath()), stored);
    EXPECT_EQ(f_.upURL, doh1_.url());
  }

  // Hostile values are repaired by the merge; an upstream that cannot be
  // built leaves the working one.
  Json hostile = configJSON({"adult", "bypass", "gambling"}, "https://");
  hostile["upstream"]["bootstrap"] = Json::array();
  hostile["refreshSeconds"] = 0;
  // The length of 16 keeps the bytes after the NUL; without it the string would end at "nul". The
  // valid name next to it must still be blocked.
  hostile["block"] = Json::array({std::string("nul\0byte.example", 16), "hostile-blocked.example"});
  answer(200, hostile.dump());
  ASSERT_FALSE(refreshConfig(f_, {}));
  // The 0 from the reply comes out of the merge as 600.
  EXPECT_EQ(engine_.Config().RefreshSeconds, 600);
  EXPECT_EQ(f_.upURL, doh1_.url());
  EXPECT_TRUE(blocks("hostile-blocked.example"));
  ServerConfig onDisk;
  auto text = parseJSON(velmo::testing::readAll(configPath()));
  ASSERT_TRUE(text.ok());
  ASSERT_FALSE(fromJSON(*text, onDisk));
  EXPECT_EQ(onDisk, engine_.Config());
  // Loading the cached file must give the configuration in use, so a restart would go on with the
  // same rules.
  EXPECT_EQ(loadCachedConfig(), engine_.Config());
}

TEST(ConfigWait, RefreshSecondsIsKeptWithinADay) {
  ServiceTimings real;
  ServiceTimings scaled;
  scaled.configSecond = 50ms;
  // The seconds are held between 1 and 86400 and then multiplied by configSecond. At 50 ms the
  // upper limit gives 86400 x 50 ms = 4320 s = 72 min. The limit has to apply before the
  // multiplication, since INT64_MAX times 50 would overflow.
  struct Case {
    int64_t refreshSeconds;
    std::chrono::milliseconds real, scaled;
  } cases[] = {
      {600, 600s, 30s},
      {60, 60s, 3s},
      {86400, 24h, 72min},
      {86401, 24h, 72min},
      {9999999999, 24h, 72min},
      {INT64_MAX, 24h, 72min},
      // Below what the merge lets through: never a wait of nothing.
      {0, 1s, 50ms},
      {INT64_MIN, 1s, 50ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(configWait(c.refreshSeconds, real), c.real) << c.refreshSeconds;
    EXPECT_EQ(configWait(c.refreshSeconds, scaled), c.scaled) << c.refreshSeconds;
  }
}

// A RefreshSeconds of 9999999999 kept in config.json used to overflow the
// wait into a busy loop of fetches.
TEST_F(ConfigLoopTest, AHugeRefreshSecondsWaitsInsteadOfSpinning) {
  f_.timings.configSecond = 1s;
  Json cfg = configJSON({"adult", "bypass", "gambling"}, doh1_.url());
  cfg["refreshSeconds"] = 9999999999;
  ServerConfig c;
  ASSERT_FALSE(fromJSON(cfg, c));
  engine_.SetConfig(c);
  // The engine keeps the huge value as it is, so the bound on the wait has to come from
  // configWait.
  ASSERT_EQ(engine_.Config().RefreshSeconds, 9999999999);
  answer(200, cfg.dump());
  LogCapture log;
  {
    Loop loop(f_);
    ASSERT_TRUE(waitForFetches(1, 10s));
    // A wait that overflowed would end at once and bring many fetches in this time; with the day's
    // limit there is just the first.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(fetches(), 1u);
  }  // and the stop ends the day's wait
  EXPECT_EQ(log.count("config: "), 0u);
}

// Something throws after the engine took a changed configuration and before
// it was saved (here the engine's clock, read by the time check). The pass
// counts as failed, and the next fetch, although it brings nothing new to the
// engine, saves and enforces it.
TEST_F(ConfigLoopTest, AChangeAppliedButNotSavedIsSavedAfterTheNextFetch) {
  std::atomic<bool> armed{true};
  // Stays null while the engine is being built, so a clock reading during construction does not
  // touch an unfinished object.
  Engine* self = nullptr;
  Engine engine(startConfig(), [&]() -> Time {
    if (armed.load() && self) {
      auto block = self->Config().Block;
      if (std::find(block.begin(), block.end(), "newly-blocked.example") != block.end()) {
        // Disarmed before the throw so that it happens once and the next pass can finish.
        armed = false;
        throw std::runtime_error("clock failed");
      }
    }
    return systemNow();
  });
  self = &engine;
  f_.engine = &engine;
  Json changed = configJSON({"adult", "bypass", "gambling"}, doh1_.url());
  changed["block"].push_back("newly-blocked.example");
  answer(200, changed.dump());
  LogCapture log;
  {
    Loop loop(f_);
    // RefreshSeconds 600 is 30 s here: a second fetch this soon comes from
    // the shortened wait of a failed pass.
    ASSERT_TRUE(waitForFetches(2, 10s)) << fetches();
    // The second request is counted before its reply is handled, so the save is waited for
    // separately, for up to 200 x 50 ms = 10 s.
    for (int i = 0; i < 200 && !std::filesystem::exists(configPath()); ++i) std::this_thread::sleep_for(50ms);
  }
  // The local engine dies with this test body, while f_ lives until the fixture goes, so the
  // pointer is put back after the loop has been joined.
  f_.engine = &engine_;
  EXPECT_FALSE(armed.load());
  EXPECT_EQ(log.count("recovered: clock failed"), 1u);
  EXPECT_EQ(engine.Decide("newly-blocked.example").action, Action::Block);
  ServerConfig stored;
  auto text = parseJSON(velmo::testing::readAll(configPath()));
  ASSERT_TRUE(text.ok());
  ASSERT_FALSE(fromJSON(*text, stored));
  EXPECT_EQ(stored, engine.Config());
  EXPECT_GT(enforcements(), 0u);
}

}  // namespace
}  // namespace velmo
