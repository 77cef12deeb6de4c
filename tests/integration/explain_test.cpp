// `velmo-guard explain` against the running filter: for a table of names that
// covers every layer, the decision explain reports is the answer dig gets
// from the same filter at the same time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>

#include "base/json.h"
#include "support/fake_doh.h"
#include "support/process.h"
#include "support/service_env.h"
#include "support/test_support.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FakeDoH;
using velmo::testing::Process;
using velmo::testing::TempDir;

struct Explained {
  int code = -1;
  JsonValue json;
  std::string raw;
};

// What the filter answered, in explain's words.
std::string decisionOf(const velmo::testing::DigAnswer& d, const std::string& safeHost) {
  if (d.status == "NXDOMAIN") return "refused";
  if (d.status != "NOERROR") return d.status;
  if (d.answers.empty()) return "no records";
  const std::string& first = d.answers.front();
  if (first.find(" IN TXT \"velmo-guard\"") != std::string::npos) return "answered";
  if (d.answers.size() == 1 && (first.ends_with(" 60 IN A 0.0.0.0") || first.ends_with(" 60 IN AAAA ::"))) {
    return "blocked";
  }
  if (!safeHost.empty() && first.ends_with(" 300 IN CNAME " + safeHost + ".")) return "rewritten";
  return "allowed";
}

class ExplainTest : public ::testing::Test {
 protected:
  ExplainTest() {
    doh_.set("plain.example", {"192.0.2.1"});
    doh_.set("kids.example", {"192.0.2.2"});
    doh_.set("school.example", {"192.0.2.3"});
    doh_.set("safe.search.example", {"192.0.2.4"});
    doh_.set("x.cloudfront.net", {"192.0.2.5"});
    doh_.set("fine.example", {"192.0.2.6"});
    doh_.set("printer.local", {"192.0.2.9"});
    doh_.setCNAME("alias.example", "cdn.listed.example");
    doh_.setCNAME("good-alias.example", "plain.example");
    port_ = velmo::testing::freePort();
  }

  // A configuration with a layer of each kind, lists fresh on disk for
  // sources on loopback, and a stored block verdict.
  void writeData(Json extra = Json::object()) {
    Json lists = Json::array();
    std::filesystem::create_directories(data_.file("lists"));
    const std::map<std::string, std::string> content = {
        {"adult", "listed.example\nkids.example\nwww.bad.example\n"},
        {"gambling", "listed.example\ncasino.example\n"},
        {"bypass", "vpn.example\n"},
    };
    for (const auto& [cat, text] : content) {
      const std::string url = "https://127.0.0.1:1/" + cat + ".txt";
      lists.push_back(Json{{"category", cat}, {"url", url}});
      velmo::testing::writeAll(data_.file("lists/" + cat + ".txt"), text);
      velmo::testing::writeAll(data_.file("lists/" + cat + ".source"), url);
    }
    Json cfg = velmo::testing::loopbackConfig(doh_.url(), lists);
    cfg["essentials"] = Json::array({"school.example"});
    cfg["block"] = Json::array({"*.bad.example", "parent-blocked.example"});
    cfg["allow"] = Json::array({"kids.example"});
    cfg["apps"] = Json::array({Json{{"name", "Game"}, {"programs", Json::array({"game"})},
                                    {"domains", Json::array({"game.example"})}}});
    cfg["safeSearch"] = Json{{"search.example", "safe.search.example"}};
    for (auto& [k, v] : extra.items()) cfg[k] = v;
    velmo::testing::writeAll(data_.file("config.json"), cfg.dump());
    velmo::testing::writeAll(data_.file("verdicts.json"),
                             R"({"judged.example":{"b":true,"u":"2020-01-01T00:00:00Z"}})");
  }

  std::unique_ptr<Process> start() {
    auto p = std::make_unique<Process>(
        std::vector<std::string>{velmo::testing::binaryPath(), "run", "-listen", "127.0.0.1:" + std::to_string(port_)},
        env());
    if (!p->waitFor("filtering on", 10s)) ADD_FAILURE() << p->output();
    return p;
  }

  std::map<std::string, std::string> env() const {
    return velmo::testing::loopbackEnv(data_.path(), fallback_.url());
  }

  Explained explain(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(velmo::testing::binaryPath());
    argv.push_back("explain");
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, env());
    Explained out;
    out.code = p.wait(20s);
    out.raw = p.output();
    // The result is the last line that is a JSON object.
    size_t at = out.raw.rfind("\n{");
    std::string line = out.raw.substr(at == std::string::npos ? 0 : at + 1);
    if (auto j = parseJSON(line); j) out.json = std::move(*j);
    return out;
  }

  struct Row {
    std::string name, type, decision, layer;
  };
  // Each row: explain's decision and layer, and dig's answer from the same filter.
  void checkRows(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name + " " + r.type);
      Explained x = explain({r.name, "-type", r.type});
      ASSERT_EQ(x.code, 0) << x.raw;
      EXPECT_EQ(x.json.value("decision", ""), r.decision) << x.raw;
      EXPECT_EQ(x.json.value("layer", ""), r.layer) << x.raw;
      // An answer without records (a rewrite or a block of another type than
      // an address) is what dig must see then.
      const std::string expect = x.json.value("answer", "") == "no records" ? "no records" : r.decision;
      auto d = velmo::testing::dig(port_, r.name, r.type);
      EXPECT_EQ(decisionOf(d, x.json.value("safeHost", "")), expect) << d.raw << "\n" << x.raw;
    }
  }

  TempDir data_;
  FakeDoH doh_;
  FakeDoH fallback_;
  int port_ = 0;
};

TEST_F(ExplainTest, AgreesWithTheFilterOnEveryLayer) {
  writeData();
  auto p = start();
  checkRows({
      {"guard.velmo.invalid", "TXT", "answered", "healthProbe"},
      {"use-application-dns.net", "A", "refused", "canary"},
      {"mask.icloud.com", "AAAA", "refused", "canary"},
      {"school.example", "A", "allowed", "essential"},
      {"parent-blocked.example", "A", "blocked", "parentsBlock"},
      {"www.bad.example", "AAAA", "blocked", "parentsBlock"},  // a parent domain's entry
      {"x.game.example", "A", "blocked", "app"},
      {"kids.example", "A", "allowed", "parentsAllow"},  // also on the adult list
      {"search.example", "A", "rewritten", "safeSearch"},
      {"search.example", "TXT", "rewritten", "safeSearch"},
      {"listed.example", "A", "blocked", "list"},
      {"www.casino.example", "A", "blocked", "list"},
      {"vpn.example", "A", "blocked", "list"},
      {"shop.judged.example", "A", "blocked", "verdict"},
      {"plain.example", "A", "allowed", "default"},
      {"alias.example", "A", "blocked", "cname"},
      {"good-alias.example", "A", "allowed", "default"},
  });

  // The details a parent reads.
  Explained listed = explain({"www.listed.example"});
  EXPECT_EQ(listed.json["detail"]["category"], "adult") << listed.raw;
  EXPECT_EQ(listed.json["detail"]["source"], "https://127.0.0.1:1/adult.txt");
  ASSERT_EQ(listed.json["alsoBlockedBy"].size(), 1u) << listed.raw;
  EXPECT_EQ(listed.json["alsoBlockedBy"][0]["category"], "gambling");
  Explained chain = explain({"alias.example"});
  EXPECT_EQ(chain.json["cname"]["blocked"], "cdn.listed.example") << chain.raw;
  EXPECT_EQ(chain.json["cname"]["layer"], "list");
  EXPECT_EQ(chain.json["nameLayer"], "default");
  Explained kids = explain({"kids.example"});
  EXPECT_EQ(kids.json["detail"]["entry"], "kids.example");
  EXPECT_EQ(kids.json["alsoBlockedBy"][0]["category"], "adult") << kids.raw;

  // Bad input is the usual error object.
  Explained badType = explain({"plain.example", "-type", "BOGUS"});
  EXPECT_EQ(badType.code, 1);
  EXPECT_EQ(badType.json["ok"], false);
  EXPECT_EQ(badType.json["error"], "unknown query type: BOGUS");

  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0) << p->output();
  EXPECT_FALSE(std::filesystem::exists(data_.file("control.sock")));
}

TEST_F(ExplainTest, AgreesDuringOfflineHours) {
  const std::time_t now = std::time(nullptr);
  writeData(Json{{"time", Json{{"offlineFrom", velmo::testing::hm(now - 3600)},
                               {"offlineTo", velmo::testing::hm(now + 3600)},
                               {"timeZone", "UTC"}}}});
  auto p = start();
  checkRows({
      {"plain.example", "A", "blocked", "offlineHours"},
      {"school.example", "A", "allowed", "essential"},
      {"printer.local", "A", "allowed", "local"},
  });
  Explained x = explain({"plain.example"});
  EXPECT_EQ(x.json["detail"]["to"], velmo::testing::hm(now + 3600)) << x.raw;
  EXPECT_TRUE(x.json["detail"].contains("until")) << x.raw;
}

TEST_F(ExplainTest, AgreesWhenTheDailyTimeIsUsedUpAndInApprovedOnlyMode) {
  char day[16];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  writeData(Json{{"time", Json{{"dailyMinutes", 30}, {"timeZone", "UTC"}}}});
  velmo::testing::writeAll(data_.file("usage.json"),
                           std::string(R"({"day":")") + day + R"(","minutes":30,"lastMinute":0})");
  {
    auto p = start();
    checkRows({{"plain.example", "A", "blocked", "dailyTime"}});
    Explained x = explain({"plain.example"});
    EXPECT_EQ(x.json["detail"]["usedMinutes"], 30) << x.raw;
    EXPECT_EQ(x.json["detail"]["dailyMinutes"], 30);
    // Explaining counted nothing: the budget's minutes are where they were.
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(10s), 0);
  }

  std::filesystem::remove(data_.file("usage.json"));
  writeData(Json{{"level", "approved_only"}});
  auto p = start();
  checkRows({
      {"plain.example", "A", "blocked", "approvedOnly"},
      {"x.cloudfront.net", "A", "allowed", "approvedOnly"},
      {"kids.example", "A", "allowed", "parentsAllow"},
  });
}

// Only root asks, and the filter answers no one else.
TEST_F(ExplainTest, RootOnlyAndChangesNothing) {
  writeData(Json{{"checkUnknown", true}});
  auto p = start();
  const int before = doh_.requests.load();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(explain({"www.parent-blocked.example"}).code, 0);
  EXPECT_EQ(doh_.requests.load(), before);  // a blocked name is not forwarded
  // An allowed one is, once, for its CNAME check.
  ASSERT_EQ(explain({"plain.example"}).code, 0);
  EXPECT_EQ(doh_.requests.load(), before + 1);

  Explained child = explain({"plain.example"}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(child.code, 1) << child.raw;
  EXPECT_EQ(child.json["ok"], false);
  EXPECT_EQ(child.json["error"],
            "Seeing why a site is blocked needs a Mac administrator. Type an administrator's password when the Mac "
            "asks.");
  EXPECT_EQ(child.json.size(), 2u) << child.raw;

  // Even with the file opened up, another user's connection gets no answer.
  const std::string sock = data_.file("control.sock");
  struct stat st{};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::chmod(data_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(11);
    // The filter may close before the request is even written.
    const char req[] = "{\"explain\":\"plain.example\"}\n";
    ::signal(SIGPIPE, SIG_IGN);
    (void)!::write(fd, req, sizeof req - 1);
    char buf[64];
    ::_exit(::read(fd, buf, sizeof buf) <= 0 ? 0 : 13);  // closed without a byte
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // No minute of use was counted.
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);
  if (std::filesystem::exists(data_.file("usage.json"))) {
    auto usage = parseJSON(velmo::testing::readAll(data_.file("usage.json")));
    ASSERT_TRUE(usage.ok());
    EXPECT_EQ((*usage)["minutes"].get<int64_t>(), 0);
  }

  // Without a running filter: a clear error.
  Explained stopped = explain({"plain.example"});
  EXPECT_EQ(stopped.code, 1);
  EXPECT_EQ(stopped.json["error"], "the filter is not running") << stopped.raw;
}

}  // namespace
}  // namespace velmo
