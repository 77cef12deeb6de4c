// The built program, run as `velmo-guard run` against a data directory whose
// configuration names only loopback servers: a test DoH server, a test list
// server and (where pairing matters) a test cloud service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>

#include "base/json.h"
#include "support/fake_doh.h"
#include "support/process.h"
#include "support/service_env.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FakeDoH;
using velmo::testing::hm;
using velmo::testing::HttpsServer;
using velmo::testing::Process;
using velmo::testing::TempDir;
using velmo::testing::TestCA;

// Fixture for running the built program against loopback servers. The constructor fills the DoH
// server and picks the port. A test then writes its config, starts the program and waits for its
// "filtering on" line before it asks anything.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest()
      : lists_([this](httplib::Server& s) {
          // The capture is the category, so "/adult.txt" gives "adult". Each category takes a
          // different path: adult returns one name, bypass a body without names, and everything
          // else a 404.
          s.Get(R"(/(.*)\.txt)", [this](const httplib::Request& req, httplib::Response& res) {
            ++listRequests_;
            std::string cat = req.matches[1];
            if (cat == "adult") {
              res.set_content("# adult\nfresh-blocked.example\n" + std::string(100, '#') + "\n", "text/plain");
            } else if (cat == "bypass") {
              // A successful download whose lines are all comments, which tests the refusal of a
              // list without names separately from an HTTP failure.
              res.set_content(std::string(200, '#') + "\n# only comments\n", "text/plain");
            } else {
              // Gambling ends here, so a gambling name can only be blocked from a copy the test
              // has put on disk.
              res.status = 404;
            }
          });
        }) {
    // The list URLs use this host name, and the record leads it back to loopback.
    doh_.set("lists.test", {"127.0.0.1"});
    // One TTL above the filter's 300-second cap and one below: 86400 comes back as 300, while 20
    // comes back unchanged.
    doh_.set("allowed.example", {"192.0.2.7"}, 86400);
    doh_.set("short.example", {"192.0.2.8"}, 20);
    port_ = velmo::testing::freePort();
  }

  // config.json with a loopback upstream and loopback list sources.
  void writeConfig(Json extra = Json::object()) {
    Json lists = Json::array();
    for (const char* cat : {"adult", "gambling", "bypass"}) {
      lists.push_back(Json{{"category", cat}, {"url", lists_.url(std::string("/") + cat + ".txt", "lists.test")}});
    }
    Json cfg = velmo::testing::loopbackConfig(doh_.url(), lists);
    // Extras replace whole top-level keys and are not merged into them: an "upstream" passed here
    // would drop the loopback upstream set above.
    for (auto& [k, v] : extra.items()) cfg[k] = v;
    velmo::testing::writeAll(data_.file("config.json"), cfg.dump());
  }

  // Returns as soon as the process is launched. The config must already be written, and the caller
  // has to wait for the listening message before sending a query.
  std::unique_ptr<Process> start(std::vector<std::string> extraArgs = {}) {
    std::vector<std::string> argv = {velmo::testing::binaryPath(), "run", "-listen",
                                     "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    auto p = std::make_unique<Process>(argv, env());
    return p;
  }

  // No test gives the fallback server a record, so the addresses expected in the answers come from
  // doh_ alone.
  std::map<std::string, std::string> env() const {
    return velmo::testing::loopbackEnv(data_.path(), fallback_.url());
  }

  TempDir data_;
  FakeDoH doh_;
  FakeDoH fallback_;
  // Atomic because the list server's handler increments it on the server's threads. It is declared
  // before lists_ so that it is still alive while that server shuts down.
  std::atomic<int> listRequests_{0};
  HttpsServer lists_;
  int port_ = 0;
};

TEST_F(ServiceTest, FiltersWithListsOnDiskAndDownloadsAndStopsCleanly) {
  writeConfig();
  std::filesystem::create_directories(data_.file("lists"));
  // A fresh list on disk is used from the first answer; an old one is replaced
  // by a download only when the download holds names.
  velmo::testing::writeAll(data_.file("lists/gambling.txt"), "# gambling\nbet.example\n");
  // The .source file holds the same URL that writeConfig gives this category.
  velmo::testing::writeAll(data_.file("lists/gambling.source"), lists_.url("/gambling.txt", "lists.test"));
  velmo::testing::writeAll(data_.file("lists/bypass.txt"), "vpn.example\n");
  velmo::testing::writeAll(data_.file("lists/bypass.source"), lists_.url("/bypass.txt", "lists.test"));
  // Only bypass is made old; gambling keeps the age of a file just written.
  velmo::testing::setAge(data_.file("lists/bypass.txt"), 25h);

  auto p = start();
  ASSERT_TRUE(p->waitFor("filtering on [127.0.0.1:" + std::to_string(port_) + "]", 10s)) << p->output();
  EXPECT_NE(p->output().find("Velmō Guard 0.5.2 filtering on"), std::string::npos);
  EXPECT_NE(p->output().find("not paired ("), std::string::npos);

  auto blocked = velmo::testing::dig(port_, "www.bet.example", "A");
  EXPECT_EQ(blocked.status, "NOERROR") << blocked.raw;
  ASSERT_EQ(blocked.answers.size(), 1u) << blocked.raw;
  EXPECT_EQ(blocked.answers[0], "www.bet.example. 60 IN A 0.0.0.0");

  auto allowed = velmo::testing::dig(port_, "allowed.example", "A");
  ASSERT_EQ(allowed.answers.size(), 1u) << allowed.raw;
  EXPECT_EQ(allowed.answers[0], "allowed.example. 300 IN A 192.0.2.7");  // TTL capped
  auto kept = velmo::testing::dig(port_, "short.example", "A");
  ASSERT_EQ(kept.answers.size(), 1u) << kept.raw;
  EXPECT_EQ(kept.answers[0], "short.example. 20 IN A 192.0.2.8");

  // Asked in capitals: the name still matches, and the answer repeats the spelling of the
  // question.
  auto health = velmo::testing::dig(port_, "GUARD.VELMO.INVALID.", "TXT");
  ASSERT_EQ(health.answers.size(), 1u) << health.raw;
  EXPECT_EQ(health.answers[0], "GUARD.VELMO.INVALID. 0 IN TXT \"velmo-guard\" \"0.5.2\"");

  // The adult list is downloaded at start.
  EXPECT_TRUE(velmo::testing::digUntil(port_, "fresh-blocked.example", "fresh-blocked.example. 60 IN A 0.0.0.0"))
      << p->output();
  // The bypass download held no names: the old list stays, on disk and in force.
  EXPECT_TRUE(p->waitFor("list bypass: list had no names", 5s)) << p->output();
  EXPECT_EQ(velmo::testing::readAll(data_.file("lists/bypass.txt")), "vpn.example\n");
  EXPECT_EQ(velmo::testing::dig(port_, "vpn.example", "A").answers,
            std::vector<std::string>{"vpn.example. 60 IN A 0.0.0.0"});
  // Neither the accepted download nor the refused one leaves its temporary file behind.
  EXPECT_FALSE(std::filesystem::exists(data_.file("lists/adult.txt.tmp")));
  EXPECT_FALSE(std::filesystem::exists(data_.file("lists/bypass.txt.tmp")));

  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0) << p->output();
  // The allowed answers counted a minute of use, saved on the way out.
  auto usage = parseJSON(velmo::testing::readAll(data_.file("usage.json")));
  ASSERT_TRUE(usage.ok()) << velmo::testing::readAll(data_.file("usage.json"));
  // Two different names were allowed, yet the total is 1: it counts minutes, not queries.
  EXPECT_EQ((*usage)["minutes"].get<int64_t>(), 1);
}

TEST_F(ServiceTest, TimeBlockInForceAtStartAppliesToTheFirstQuery) {
  std::time_t now = std::time(nullptr);
  // The window reaches an hour to each side of now, so the test works at any time of day. At 00:30
  // it runs from 23:30 to 01:30, across midnight.
  writeConfig(Json{{"time", Json{{"offlineFrom", hm(now - 3600)}, {"offlineTo", hm(now + 3600)}}}});
  auto p = start();
  ASSERT_TRUE(p->waitFor("filtering on", 10s)) << p->output();
  EXPECT_EQ(velmo::testing::dig(port_, "allowed.example", "A").answers,
            std::vector<std::string>{"allowed.example. 60 IN A 0.0.0.0"});
  EXPECT_TRUE(p->waitFor("offline: offline hours", 5s)) << p->output();
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(10s), 0);
}

TEST_F(ServiceTest, DamagedStateFilesStillFilter) {
  // (A damaged config.json would mean the built-in settings, whose servers are
  // public: that case is covered without the network by the policy tests.)
  writeConfig();
  for (const char* f : {"usage.json", "verdicts.json", "state.json"}) {
    // Cut off inside an array, so none of the three files parses as JSON.
    velmo::testing::writeAll(data_.file(f), "{\"day\": [1, 2");
  }
  auto p = start();
  ASSERT_TRUE(p->waitFor("filtering on", 10s)) << p->output();
  auto health = velmo::testing::dig(port_, "guard.velmo.invalid", "TXT");
  EXPECT_EQ(health.answers.size(), 1u) << health.raw;
  EXPECT_EQ(velmo::testing::dig(port_, "allowed.example", "A").answers,
            std::vector<std::string>{"allowed.example. 300 IN A 192.0.2.7"});
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0) << p->output();
}

TEST_F(ServiceTest, PairedServiceChecksSitesAndSavesVerdictsOnStop) {
  // Declared before the cloud server, whose handler threads use it. Locals are destroyed in
  // reverse order: the process goes first, then the server, then this counter.
  std::atomic<int> checks{0};
  HttpsServer cloud([&](httplib::Server& s) {
    s.Post("/functions/v1/filter-domain", [&](const httplib::Request& req, httplib::Response& res) {
      EXPECT_EQ(req.get_header_value("x-velmo-device"), "device-token");
      auto body = nlohmann::json::parse(req.body);
      // Both kinds of request arrive at one path. The config pull returns before the counter, so
      // checks counts verdict requests only.
      if (body["action"] == "config") {
        // The configuration pull gets the loopback configuration back.
        res.set_content(velmo::testing::readAll(data_.file("config.json")), "application/json");
        return;
      }
      ++checks;
      auto sites = body["sites"];
      nlohmann::json v = nlohmann::json::array();
      for (auto& site : sites) v.push_back({{"site", site}, {"action", "block"}, {"ttlSeconds", 3600}});
      res.set_content(nlohmann::json{{"verdicts", v}}.dump(), "application/json");
    });
  });
  writeConfig(Json{{"checkUnknown", true}});
  // The stored token makes the program start as paired, and the cloud handler expects the same
  // value in the request header.
  velmo::testing::writeAll(data_.file("state.json"), R"({"deviceToken":"device-token","deviceId":"d1"})");
  auto e = env();
  e["VELMO_GUARD_API_URL"] = cloud.url("/functions/v1/");
  // Built directly because start() always uses the plain env(), without the cloud address.
  Process p({velmo::testing::binaryPath(), "run", "-listen", "127.0.0.1:" + std::to_string(port_)}, e);
  ASSERT_TRUE(p.waitFor("filtering on", 10s)) << p.output();
  EXPECT_EQ(p.output().find("not paired"), std::string::npos);

  // An allowed site nobody has decided about is answered, then sent for a verdict.
  EXPECT_EQ(velmo::testing::dig(port_, "www.allowed.example", "A").status, "NXDOMAIN");
  // The first answer is the real address: the query does not wait for the verdict.
  EXPECT_EQ(velmo::testing::dig(port_, "allowed.example", "A").answers,
            std::vector<std::string>{"allowed.example. 300 IN A 192.0.2.7"});
  // The verdict arrives in the background, so the test polls until the block replaces the answer.
  EXPECT_TRUE(velmo::testing::digUntil(port_, "allowed.example", "allowed.example. 60 IN A 0.0.0.0")) << p.output();
  EXPECT_GE(checks.load(), 1);

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0) << p.output();
  // Read only after the process has exited, since the verdicts are expected on disk once it has
  // stopped.
  auto verdicts = parseJSON(velmo::testing::readAll(data_.file("verdicts.json")));
  ASSERT_TRUE(verdicts.ok());
  ASSERT_TRUE(verdicts->contains("allowed.example")) << verdicts->dump();
  EXPECT_TRUE((*verdicts)["allowed.example"]["b"].get<bool>());
}

}  // namespace
}  // namespace velmo
