#include "api/api.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <mutex>
#include <thread>

#include "support/https_server.h"

namespace velmo {
namespace {

using velmo::testing::HttpsServer;
using velmo::testing::ScopedEnv;
using velmo::testing::TrustTestCA;

// What the fake cloud service saw of the last request.
struct Seen {
  std::mutex mu;
  std::string path, body, apikey, device, contentType;
  bool hasDevice = false, hasKey = false;
  int count = 0;
  void record(const httplib::Request& r) {
    std::lock_guard g(mu);
    ++count;
    path = r.path;
    body = r.body;
    hasKey = r.has_header("apikey");
    apikey = r.get_header_value("apikey");
    hasDevice = r.has_header("x-velmo-device");
    device = r.get_header_value("x-velmo-device");
    contentType = r.get_header_value("Content-Type");
  }
};

// One route answering every POST with a fixed status and body.
HttpsServer::Routes answer(Seen& seen, int status, std::string body) {
  return [&seen, status, body](httplib::Server& s) {
    s.Post(R"(/functions/v1/.*)", [&seen, status, body](const httplib::Request& req, httplib::Response& res) {
      seen.record(req);
      res.status = status;
      res.set_content(body, "application/json");
    });
  };
}

class ApiTest : public ::testing::Test {
 protected:
  ApiTest() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~ApiTest() override {
    clients_.clear();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // A client that reaches the test names (all on 127.0.0.1) and nothing else.
  std::shared_ptr<net::HttpClient> client() {
    net::Options o;
    o.requestTimeout = std::chrono::seconds(10);
    auto c = velmo::testing::loopbackClient(io_.get_executor(), o);
    clients_.push_back(c);
    return c;
  }

  API api(const HttpsServer& srv, const std::string& token) {
    return API(srv.url("/functions/v1/", "api.test"), token, client());
  }

  TrustTestCA trust_;
  ScopedEnv key_{"VELMO_GUARD_API_KEY", "test-api-key"};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::vector<std::shared_ptr<net::HttpClient>> clients_;
  Call call_{};
};

TEST_F(ApiTest, PairSendsSortedBodyWithoutDeviceHeader) {
  Seen seen;
  HttpsServer srv(answer(seen, 200, R"({"deviceToken":"tok","deviceId":"d1","account":"parent@example.com"})"));
  auto r = api(srv, "").Pair(call_, "AB12C-3DE45", "Kid's Mac");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->DeviceToken, "tok");
  EXPECT_EQ(r->DeviceID, "d1");
  EXPECT_EQ(r->Account, "parent@example.com");
  EXPECT_EQ(seen.path, "/functions/v1/device-pair");
  EXPECT_EQ(seen.body, R"({"code":"AB12C-3DE45","name":"Kid's Mac","platform":"Mac"})");
  EXPECT_EQ(seen.apikey, "test-api-key");
  EXPECT_EQ(seen.contentType, "application/json");
  EXPECT_FALSE(seen.hasDevice);
}

TEST_F(ApiTest, PairFailures) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {200, R"({"deviceToken":""})", "That code is not valid"},
      {400, R"({"error":"This code has expired"})", "This code has expired"},
      {401, R"({"error":"Invalid API key"})", "Invalid API key"},  // no token sent: a plain refusal
      {500, "", kUnreachableMessage},
      {502, "<html>bad gateway</html>", kUnreachableMessage},
  };
  for (const auto& c : cases) {
    Seen seen;
    HttpsServer srv(answer(seen, c.status, c.body));
    auto r = api(srv, "").Pair(call_, "AB12C3DE45", "Mac");
    ASSERT_FALSE(r.ok()) << c.status;
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_FALSE(r.error().is(errUnpaired));
    if (c.status != 200) {
      ASSERT_TRUE(r.error().as<APIError>().has_value());
      EXPECT_EQ(r.error().as<APIError>()->Status, c.status);
    }
  }
}

TEST_F(ApiTest, UnpairedOnlyWhenATokenWasSent) {
  Seen seen;
  HttpsServer srv(answer(seen, 401, R"({"error":"unknown device"})"));
  auto [cfg, err] = api(srv, "device-token").Config(call_, Stats{});
  EXPECT_TRUE(err.is(errUnpaired));
  EXPECT_EQ(err.text(), "this computer is no longer paired");
  EXPECT_EQ(seen.device, "device-token");
  Error wrapped = Error::Wrap("config: " + err.text(), err);
  EXPECT_TRUE(wrapped.is(errUnpaired));
}

TEST_F(ApiTest, DisconnectOutcomes) {
  {
    Seen seen;
    HttpsServer srv(answer(seen, 401, ""));
    auto r = api(srv, "tok").Disconnect(call_, "");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->OK);
    EXPECT_EQ(seen.body, R"({"action":"disconnect","passcode":null})");
  }
  {
    Seen seen;
    HttpsServer srv(answer(seen, 403, R"({"ok":false,"error":"Wrong passcode"})"));
    auto r = api(srv, "tok").Disconnect(call_, "1234");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->OK);
    EXPECT_EQ(r->Error, "Wrong passcode");
    EXPECT_EQ(seen.body, R"({"action":"disconnect","passcode":"1234"})");
  }
  {
    Seen seen;
    HttpsServer srv(answer(seen, 500, ""));
    auto r = api(srv, "tok").Disconnect(call_, "1234");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), kUnreachableMessage);
  }
}

TEST_F(ApiTest, ConfigSendsStatsWithDeviceHeaderAndDecodesTheAnswer) {
  Seen seen;
  HttpsServer srv(answer(seen, 200, R"({"level":"strict","Block":["bad.example"],"refreshSeconds":120})"));
  Stats st;
  st.Version = "0.5.2";
  st.Queries = 10;
  st.Blocked = 2;
  st.Lists = std::map<std::string, int64_t>{{"bypass", 3}, {"adult", 5}};
  st.UsedMinutesToday = 7;
  st.Problems = {"p"};
  auto [cfg, err] = api(srv, "tok").Config(call_, st);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(cfg.Level, "strict");
  EXPECT_EQ(cfg.Block, std::vector<std::string>{"bad.example"});
  EXPECT_EQ(cfg.RefreshSeconds, 120);
  EXPECT_EQ(seen.device, "tok");
  EXPECT_EQ(seen.body,
            R"({"action":"config","stats":{"version":"0.5.2","queries":10,"blocked":2,)"
            R"("lists":{"adult":5,"bypass":3},"usedMinutesToday":7,"problems":["p"]}})");
  EXPECT_EQ(writeCompactJSON(toJSON(Stats{})),
            R"({"version":"","queries":0,"blocked":0,"lists":null,"usedMinutesToday":0})");
}

TEST_F(ApiTest, UndecodableSuccessIsABadAnswerWithTheDecoderErrorKept) {
  for (std::string body : {std::string("<html>hi</html>"), std::string(R"({"level":)"),
                           std::string(R"({"refreshSeconds":"600"})"), std::string("[1,2]")}) {
    Seen seen;
    HttpsServer srv(answer(seen, 200, body));
    auto [cfg, err] = api(srv, "tok").Config(call_, Stats{});
    ASSERT_TRUE(err) << body;
    EXPECT_EQ(err.text().rfind("bad answer from Velmō: ", 0), 0u) << err.text();
    ASSERT_TRUE(err.cause());
    EXPECT_EQ(err.text(), "bad answer from Velmō: " + err.cause().text());
  }
}

TEST_F(ApiTest, AnswersAreCutAtFourMebibytes) {
  Seen seen;
  // A valid document of 5 MiB: cut to 4 MiB it no longer decodes.
  std::string big = R"({"level":"open","allow":[")" + std::string(5 << 20, 'a') + R"("]})";
  HttpsServer srv(answer(seen, 200, big));
  auto [cfg, err] = api(srv, "tok").Config(call_, Stats{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("bad answer from Velmō: ", 0), 0u);
}

TEST_F(ApiTest, CheckDecodesVerdicts) {
  Seen seen;
  HttpsServer srv(answer(seen, 200,
                         R"({"verdicts":[{"site":"a.example","action":"block","ttlSeconds":60},)"
                         R"({"site":"b.example","action":"allow"}]})"));
  auto [v, err] = api(srv, "tok").Check(call_, {"a.example", "b.example"});
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].Site, "a.example");
  EXPECT_EQ(v[0].Action, "block");
  EXPECT_EQ(v[0].TTLSeconds, 60);
  EXPECT_EQ(v[1].TTLSeconds, 0);
  EXPECT_EQ(seen.body, R"({"action":"check","sites":["a.example","b.example"]})");
}

TEST_F(ApiTest, RedirectToAnotherOriginCarriesNoCredentials) {
  Seen seen;
  HttpsServer target(answer(seen, 200, R"({"verdicts":[]})"));
  HttpsServer front([&](httplib::Server& s) {
    s.Post(R"(/functions/v1/.*)", [&](const httplib::Request& req, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", target.url(req.path, "other.test"));
    });
  });
  auto [v, err] = api(front, "secret-token").Check(call_, {"a.example"});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(seen.count, 1);
  EXPECT_FALSE(seen.hasKey);
  EXPECT_FALSE(seen.hasDevice);
  EXPECT_EQ(seen.body, R"({"action":"check","sites":["a.example"]})");  // 307 keeps the body
}

}  // namespace
}  // namespace velmo
