#include "service/checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/log.h"
#include "dns/server.h"
#include "service/filter.h"
#include "support/fake_doh.h"
#include "support/fakemac.h"
#include "support/https_server.h"

namespace velmo {
namespace {

using velmo::testing::HttpsServer;
using velmo::testing::ScopedEnv;
using velmo::testing::TempDir;
using velmo::testing::TrustTestCA;

TEST(CheckTime, AnnouncesEachChangeOnceAndFlushes) {
  velmo::testing::FakeMac mac;
  TempDir data;
  ScopedEnv dir("VELMO_GUARD_DIR", data.path());
  // A clock the test moves: 21:30 UTC, then 07:30 the next day.
  std::atomic<int64_t> now{int64_t(1700000000) - 1700000000 % 86400 + 21 * 3600 + 1800};
  ServerConfig cfg;
  cfg.Time = {"21:00", "7:00", 0, "UTC"};
  Engine engine(cfg, [&] { return Time{std::chrono::seconds(now.load())}; });
  Filter f;
  f.engine = &engine;
  LogCapture log;

  checkTime(f);
  EXPECT_EQ(log.count("offline: offline hours"), 1u);
  const std::vector<velmo::testing::FakeMac::Call> flush = {{"/usr/bin/dscacheutil", {"-flushcache"}, {}},
                                                             {"/usr/bin/killall", {"-HUP", "mDNSResponder"}, {}}};
  EXPECT_EQ(mac.calls(), flush);

  checkTime(f);  // same reason: nothing
  EXPECT_EQ(log.count("offline:"), 1u);
  EXPECT_EQ(mac.calls().size(), 2u);

  now += 10 * 3600;
  checkTime(f);
  EXPECT_EQ(log.count("back online"), 1u);
  EXPECT_EQ(mac.calls().size(), 4u);
  EXPECT_EQ(mac.cacheFlushes(), 2);
}

class PendingTest : public ::testing::Test {
 protected:
  PendingTest()
      : cloud_([this](httplib::Server& s) {
          s.Post("/functions/v1/filter-domain", [this](const httplib::Request& req, httplib::Response& res) {
            auto body = nlohmann::json::parse(req.body);
            std::lock_guard g(mu_);
            batches_.push_back(body["sites"].get<std::vector<std::string>>());
            res.status = status_;
            nlohmann::json v = nlohmann::json::array();
            for (auto& site : batches_.back()) v.push_back({{"site", site}, {"action", "block"}, {"ttlSeconds", 60}});
            res.set_content(nlohmann::json{{"verdicts", v}}.dump(), "application/json");
          });
        }) {
    ServerConfig cfg;
    cfg.CheckUnknown = true;
    engine_ = std::make_unique<Engine>(cfg);
    f_.engine = engine_.get();
    client_ = velmo::testing::loopbackClient(io_.context().get_executor());
    f_.api = std::make_shared<API>(cloud_.url("/functions/v1/", "api.test"), "token", client_);
    f_.paired = true;
  }
  ~PendingTest() override {
    f_.api.reset();
    client_.reset();
  }

  TempDir data_;
  ScopedEnv dir_{"VELMO_GUARD_DIR", data_.path()};
  TrustTestCA trust_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> batches_;
  int status_ = 200;
  HttpsServer cloud_;
  dns::IoRunner io_{2};
  std::unique_ptr<Engine> engine_;
  std::shared_ptr<net::HttpClient> client_;
  Filter f_;
};

TEST_F(PendingTest, SendsBatchesOfTwentyFiveAndRecordsVerdicts) {
  checkPending(f_, {});  // nothing pending: no request
  EXPECT_TRUE(batches_.empty());
  for (int i = 0; i < 30; ++i) engine_->Note("www.site" + std::to_string(100 + i) + ".example");
  checkPending(f_, {});
  checkPending(f_, {});
  ASSERT_EQ(batches_.size(), 2u);
  EXPECT_EQ(batches_[0].size(), 25u);
  EXPECT_TRUE(std::is_sorted(batches_[0].begin(), batches_[0].end()));
  EXPECT_EQ(batches_[1].size(), 5u);
  EXPECT_EQ(engine_->Decide("www.site100.example").action, Action::Block);
}

// The check task sleeps until a site is noted, with nothing to look at in
// between: a site noted long after it began still goes out at once, sites
// noted meanwhile go in the next batch, and the stop ends it while it waits.
TEST_F(PendingTest, TheTaskWakesWhenASiteIsNotedAndEndsAtTheStop) {
  using namespace std::chrono_literals;
  f_.timings.pendingCheck = 1s;  // the two sites noted after a batch go in the next
  auto sent = [&] {
    std::lock_guard g(mu_);
    return batches_.size();
  };
  auto waitFor = [&](size_t n) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end && sent() < n;) {
      std::this_thread::sleep_for(10ms);
    }
    return sent();
  };
  JoiningThread task([&](StopToken stop) { pendingCheckLoop(f_, stop); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sent(), 0u) << "nothing noted: nothing sent";
  engine_->Note("www.first.example");
  ASSERT_EQ(waitFor(1), 1u);
  engine_->Note("www.second.example");
  engine_->Note("www.third.example");
  ASSERT_EQ(waitFor(2), 2u);
  {
    std::lock_guard g(mu_);
    EXPECT_EQ(batches_[0], std::vector<std::string>{"first.example"});
    EXPECT_EQ(batches_[1], (std::vector<std::string>{"second.example", "third.example"}));
  }
  const auto t0 = std::chrono::steady_clock::now();
  task.request_stop();
  task = JoiningThread();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the stop ends a wait of up to an hour";
}

TEST(EngineWaitPending, EndsWithANoteTheLimitOrTheStop) {
  using namespace std::chrono_literals;
  ServerConfig cfg;
  cfg.CheckUnknown = true;
  Engine engine(cfg);
  EXPECT_FALSE(engine.WaitPending({}, 50ms)) << "nothing noted";
  std::thread noter([&] {
    std::this_thread::sleep_for(100ms);
    engine.Note("www.noted.example");
  });
  EXPECT_TRUE(engine.WaitPending({}, 10s));
  noter.join();
  EXPECT_TRUE(engine.WaitPending({}, 0ms)) << "still waiting to be taken";
  EXPECT_EQ(engine.TakePending(25), std::vector<std::string>{"noted.example"});
  StopSource stop;
  stop.request_stop();
  EXPECT_FALSE(engine.WaitPending(stop.get_token(), 1h));
}

TEST_F(PendingTest, UnpairedAnswerStopsChecksSilently) {
  status_ = 401;
  engine_->Note("a.example");
  LogCapture log;
  checkPending(f_, {});
  EXPECT_FALSE(f_.paired.load());
  EXPECT_EQ(log.count("check:"), 0u);
  engine_->Note("b.example");
  checkPending(f_, {});
  EXPECT_EQ(batches_.size(), 1u);
}

TEST_F(PendingTest, OtherErrorsAreLoggedOncePerBatch) {
  status_ = 500;
  engine_->Note("a.example");
  LogCapture log;
  checkPending(f_, {});
  EXPECT_EQ(log.count("check: Velmō couldn't be reached. Try again in a moment."), 1u);
  EXPECT_TRUE(f_.paired.load());
}

}  // namespace
}  // namespace velmo
