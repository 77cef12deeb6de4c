/*
 * Checks the health record a filter leaves on disk and the status that is built from it. The first
 * part sets and clears problem messages. The next writes health files of chosen ages and contents,
 * then reads them back through `statusFromHealth` with a fake probe in place of real DNS queries.
 * The last part runs `reportStartError` against a local HTTPS server and looks at the health file,
 * the marker file and the requests that arrived. The file tests point `VELMO_GUARD_DIR` at a
 * temporary directory, so each has its own files.
 */
#include "service/health.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/log.h"
#include "base/version.h"
#include "dns/server.h"
#include "service/filter.h"
#include "support/https_server.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::HttpsServer;
using velmo::testing::ScopedEnv;
using velmo::testing::TempDir;
using velmo::testing::TrustTestCA;

TEST(Problems, CutsSortsAndClears) {
  Problems p;
  p.set("dns", "b: dns");
  p.set("lists", "a: lists");
  // 400 bytes in, 300 out: a long message is cut, not refused.
  p.set("config", std::string(400, 'x'));
  // "é" is two bytes; at byte 300 the cut would split it and moves back instead.
  p.set("enforce", std::string(299, 'y') + "é" + "tail");
  auto l = p.list();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "a: lists");  // sorted by message, not by id
  EXPECT_EQ(l[1], "b: dns");
  EXPECT_EQ(l[2], std::string(300, 'x'));
  EXPECT_EQ(l[3], std::string(299, 'y'));
  // An empty message removes the entry of that id and leaves the others in their order.
  p.set("dns", "");
  p.set("config", "");
  EXPECT_EQ(p.list(), (std::vector<std::string>{"a: lists", std::string(299, 'y')}));
}

class HealthFileTest : public ::testing::Test {
 protected:
  // Fills the fields the status is built from with values other than their defaults, so that a key
  // lost on the way through the file shows up in the test.
  Health fileWith(std::chrono::seconds age, std::vector<std::string> listen) {
    Health h;
    h.At = systemNow() - age;
    h.Version = kVersion;
    h.Listen = std::move(listen);
    h.Protecting = true;
    h.SystemDNS = {"127.0.0.1", "::1"};
    h.Problems = {"a problem"};
    h.StartError = "port 53 is taken";
    h.CheckedIn = Time{std::chrono::seconds(1700000000)};
    return h;
  }

  // Must stay above `dir_`, whose initializer reads `data_.path()`; members are built in the order
  // they are declared.
  TempDir data_;
  ScopedEnv dir_{"VELMO_GUARD_DIR", data_.path()};
};

// The addresses the probe was asked about, and which of them answer.
std::vector<std::string> probed;
// Shared by the tests and not reset between them, so a test sets it before it relies on the probe.
std::vector<std::string> answering;
// Records the address before looking it up, so addresses that don't answer are listed too and the
// order of probing can be checked.
bool fakeProbe(const std::string& addr) {
  probed.push_back(addr);
  return std::find(answering.begin(), answering.end(), addr) != answering.end();
}

// A filter counts as running only if its file is younger than 180 seconds and one of its listen
// addresses answers. The 179-second case has at most a second to get from write to read. The
// 180-second case still expects a probe: an old file does not stop the probing, it only overrules
// the answer.
TEST_F(HealthFileTest, StatusFromHealthCases) {
  struct Case {
    const char* name;
    std::chrono::seconds age;
    std::vector<std::string> listen;
    std::vector<std::string> answer;
    bool running;
    std::vector<std::string> probedExpected;
  } cases[] = {
      {"fresh, second address answers", 179s, {"127.0.0.1:53", "[::1]:53"}, {"[::1]:53"}, true,
       {"127.0.0.1:53", "[::1]:53"}},
      {"fresh, first answers: probing stops", 10s, {"127.0.0.1:53", "[::1]:53"}, {"127.0.0.1:53", "[::1]:53"}, true,
       {"127.0.0.1:53"}},
      {"180 seconds old", 180s, {"127.0.0.1:53"}, {"127.0.0.1:53"}, false, {"127.0.0.1:53"}},
      {"nothing answers", 5s, {"127.0.0.1:53"}, {}, false, {"127.0.0.1:53"}},
      {"empty listen", 5s, {}, {"127.0.0.1:53"}, false, {}},
  };
  for (const auto& c : cases) {
    writeHealth(fileWith(c.age, c.listen));
    // `probed` only grows, so without this the addresses of the case before would be counted
    // again.
    probed.clear();
    answering = c.answer;
    Json st = Json::object();
    statusFromHealth(st, fakeProbe);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probed, c.probedExpected);
    EXPECT_EQ(st["running"], c.running);
    EXPECT_EQ(st["protecting"], c.running);  // the file says true; only a running filter shows it
    EXPECT_EQ(st["problems"], Json::array({"a problem"}));
    EXPECT_EQ(st["systemDNS"], "127.0.0.1, ::1");
    EXPECT_EQ(st["checkedIn"], toJSON(Time{std::chrono::seconds(1700000000)}));
    // A start error is shown only while nothing runs; once a filter answers, the one in the file
    // no longer matters.
    EXPECT_EQ(st.contains("startError"), !c.running);
    if (!c.running) {
      EXPECT_EQ(st["startError"], "port 53 is taken");
    }
  }

  // Keys the file does not have are left out.
  Health bare;
  // Only the time and the address are set. The comparison below takes in the whole object, so any
  // extra key, such as an empty "problems", fails it.
  bare.At = systemNow();
  bare.Listen = {"127.0.0.1:53"};
  writeHealth(bare);
  answering = {"127.0.0.1:53"};
  Json st = Json::object();
  statusFromHealth(st, fakeProbe);
  EXPECT_EQ(st, (Json{{"running", true}, {"protecting", false}}));

  // Written at the earliest time there is (what a year like 1000 reads as):
  // as old as a file gets, and no overflow on the way.
  Health ancient = fileWith(0s, {"127.0.0.1:53"});
  ancient.At = Time::min();
  writeHealth(ancient);
  // `answering` still holds the address, so the age alone must make this false.
  Json old = Json::object();
  statusFromHealth(old, fakeProbe);
  EXPECT_EQ(old["running"], false);
}

TEST_F(HealthFileTest, DamagedFilesAreNotReadableAndAreReplacedWhole) {
  const std::string good = writeJSON(toJSON(fileWith(0s, {"127.0.0.1:53"})));
  // Cut-off JSON, valid JSON that is not an object, a field of the wrong type and raw zero bytes.
  // The last needs its length given, since a string built from a plain literal would end at the
  // first zero.
  for (std::string bad : {std::string(), good.substr(0, good.size() / 2), std::string("null"),
                          std::string("[1,2]"), std::string("{\"at\": 5}"), std::string("\0\0\0", 3)}) {
    velmo::testing::writeAll(healthPath(), bad);
    EXPECT_FALSE(readHealth().second) << bad;
    // The address answers, so "running" is false only because the file can't be read, and nothing
    // else from it may reach the status.
    answering = {"127.0.0.1:53"};
    Json st = Json::object();
    statusFromHealth(st, fakeProbe);
    EXPECT_EQ(st, (Json{{"running", false}})) << bad;
  }
  ::umask(077);
  // Replaces the damaged file the loop left behind. Under umask 077 a file created with mode 0644
  // comes out as 0600, so the 0644 expected below has to be set explicitly.
  writeHealth(fileWith(0s, {"127.0.0.1:53"}));
  ::umask(022);
  auto [h, ok] = readHealth();
  ASSERT_TRUE(ok);
  EXPECT_EQ(h.Listen, std::vector<std::string>{"127.0.0.1:53"});
  // Reading and writing again gives the same bytes, so no field is lost or changed on the way.
  EXPECT_EQ(writeJSON(toJSON(h)), velmo::testing::readAll(healthPath()));
  struct stat st{};
  ASSERT_EQ(::stat(healthPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(healthPath() + ".tmp"));
}

// A failed start: the health file always; the report to a paired cloud
// service at most once every ten minutes.
class StartErrorTest : public ::testing::Test {
 protected:
  StartErrorTest()
      : cloud_([this](httplib::Server& s) {
          s.Post("/functions/v1/filter-domain", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard g(mu_);
            bodies_.push_back(nlohmann::json::parse(req.body));
            res.status = status_;
            res.set_content("{}", "application/json");
          });
        }) {
    net::Options o;
    o.resolver = net::cachingResolver([](std::string) -> asio::awaitable<Result<std::vector<std::string>>> {
      co_return std::vector<std::string>{"127.0.0.1"};
    });
    client_ = std::make_shared<net::HttpClient>(io_.context().get_executor(), o);
  }
  // Lets go of the API before the client it was built with, and of both while `io_`, whose
  // executor the client uses, still exists.
  ~StartErrorTest() override {
    f_.api.reset();
    client_.reset();
  }
  // A test that doesn't call this leaves `f_.api` unset, which is the unpaired state.
  void pair() { f_.api = std::make_shared<API>(cloud_.url("/functions/v1/", "api.test"), "token", client_); }
  size_t reports() {
    std::lock_guard g(mu_);
    return bodies_.size();
  }
  std::string marker() const { return data_.file("start-error-reported"); }

  TempDir data_;
  ScopedEnv dir_{"VELMO_GUARD_DIR", data_.path()};
  TrustTestCA trust_;
  std::mutex mu_;
  std::vector<nlohmann::json> bodies_;
  int status_ = 200;
  HttpsServer cloud_;
  dns::IoRunner io_{2};
  std::shared_ptr<net::HttpClient> client_;
  Filter f_;
};

TEST_F(StartErrorTest, ReportedAtMostEveryTenMinutes) {
  pair();
  f_.reportStartError({}, {"127.0.0.1:53"}, "Port 53 is in use by dnsmasq.");
  // Counted right after the call, so `reportStartError` must not return before the request has
  // arrived.
  ASSERT_EQ(reports(), 1u);
  EXPECT_EQ(bodies_[0]["action"], "config");
  EXPECT_EQ(bodies_[0]["stats"],
            (nlohmann::json{{"version", kVersion},
                            {"queries", 0},
                            {"blocked", 0},
                            {"lists", nullptr},
                            {"usedMinutesToday", 0},
                            {"startError", "Port 53 is in use by dnsmasq."}}));
  auto [h, ok] = readHealth();
  ASSERT_TRUE(ok);
  EXPECT_EQ(h.StartError, "Port 53 is in use by dnsmasq.");
  EXPECT_EQ(h.Listen, std::vector<std::string>{"127.0.0.1:53"});
  EXPECT_FALSE(h.Protecting);
  EXPECT_TRUE(h.Problems.empty() && h.SystemDNS.empty() && h.Lists.empty() && !h.CheckedIn);
  struct stat st{};
  ASSERT_EQ(::stat(marker().c_str(), &st), 0);
  // The marker has no content: its age alone tells when the last report was made, which is what
  // `setAge` changes below.
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  velmo::testing::setAge(marker(), 300s);
  f_.reportStartError({}, {"127.0.0.1:53"}, "second failure");
  EXPECT_EQ(reports(), 1u);
  EXPECT_EQ(readHealth().first.StartError, "second failure");  // the file is written all the same

  // 601 seconds is just past the ten minutes (600), where 300 was still inside them.
  velmo::testing::setAge(marker(), 601s);
  f_.reportStartError({}, {"127.0.0.1:53"}, "third failure");
  EXPECT_EQ(reports(), 2u);
}

// A failed attempt uses up the ten minutes as well: the second call neither sends a request nor
// logs another line.
TEST_F(StartErrorTest, AFailedReportIsLoggedAndNotRepeatedSoon) {
  pair();
  status_ = 500;
  LogCapture log;
  f_.reportStartError({}, {"127.0.0.1:53"}, "broken");
  EXPECT_EQ(log.count("couldn't report the start error: Velmō couldn't be reached. Try again in a moment."), 1u);
  f_.reportStartError({}, {"127.0.0.1:53"}, "broken");
  EXPECT_EQ(reports(), 1u);
  EXPECT_EQ(log.count("couldn't report the start error"), 1u);
}

// No marker may be left here, or it would hold back the first report after a later pairing.
TEST_F(StartErrorTest, UnpairedRecordsTheErrorAndSendsNothing) {
  f_.reportStartError({}, {"127.0.0.1:53"}, "broken");
  EXPECT_EQ(readHealth().first.StartError, "broken");
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_EQ(reports(), 0u);
}

}  // namespace
}  // namespace velmo
