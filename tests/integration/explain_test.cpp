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
#include <thread>

#include "base/json.h"
#include "policy/unicode.h"
#include "service/control.h"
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

// Names as parents type them: the Unicode entries block and allow what a
// browser asks (the "xn--" form dig sends), and explain of the typed form and
// of the ASCII form both give the filter's own answer.
TEST_F(ExplainTest, NamesInEveryFormAgreeWithTheFilter) {
  doh_.set("xn--schul-bungen-ilb.example", {"192.0.2.7"});
  doh_.set("ab--cd.example", {"192.0.2.8"});
  doh_.set("xn--cole-9oa.example", {"192.0.2.10"});
  writeData(Json{{"block", Json::array({"spiele-f\u00fcr-kinder.example", "\u00e4b--cd.example", "XN--4CA.example"})},
                 {"allow", Json::array({"schul-\u00fcbungen.example", "\u00e9cole.example"})}});
  velmo::testing::writeAll(data_.file("lists/gambling.txt"), "\u00e9cole.example\n\u00e4b--cd.example\nwette.example\n");
  auto p = start();
  struct NameRow {
    std::string typed, ascii, decision, layer;
  };
  const NameRow rows[] = {
      {"spiele-f\u00fcr-kinder.example", "xn--spiele-fr-kinder-qzb.example", "blocked", "parentsBlock"},  // Unicode
      {"www.Spiele-F\u00dcR-Kinder.example.", "www.xn--spiele-fr-kinder-qzb.example", "blocked",
       "parentsBlock"},                                                                  // mixed case, trailing dot
      {"\u00e4.example", "xn--4ca.example", "blocked", "parentsBlock"},                   // an ASCII entry in capitals
      {"schul-\u00fcbungen.example", "xn--schul-bungen-ilb.example", "allowed", "parentsAllow"},
      {"\u00e9cole.example", "xn--cole-9oa.example", "allowed", "parentsAllow"},  // allowed over the list
      {"AB--CD.example", "ab--cd.example", "allowed", "default"},  // hyphens at 3-4 in ASCII: an ordinary name
      {"Wette.Example.", "wette.example", "blocked", "list"},
  };
  for (const NameRow& r : rows) {
    SCOPED_TRACE(r.typed);
    Explained typed = explain({r.typed});
    Explained ascii = explain({r.ascii});
    ASSERT_EQ(typed.code, 0) << typed.raw;
    ASSERT_EQ(ascii.code, 0) << ascii.raw;
    EXPECT_EQ(typed.json.value("decision", ""), r.decision) << typed.raw;
    EXPECT_EQ(typed.json.value("layer", ""), r.layer) << typed.raw;
    EXPECT_EQ(ascii.json.value("decision", ""), r.decision) << ascii.raw;
    EXPECT_EQ(ascii.json.value("layer", ""), r.layer) << ascii.raw;
    if (!isASCII(r.typed)) {
      EXPECT_EQ(typed.json.value("asciiName", ""), r.ascii) << typed.raw;
    }
    auto d = velmo::testing::dig(port_, r.ascii, "A");
    EXPECT_EQ(decisionOf(d, ""), r.decision) << d.raw;
  }
  // A name with no ASCII form is no DNS name: explain says so, and the
  // entry and list line that hold it block nothing (the filter still runs
  // every other rule).
  Explained invalid = explain({"\u00e4b--cd.example"});
  EXPECT_EQ(invalid.code, 1) << invalid.raw;
  EXPECT_EQ(invalid.json["error"], "not a DNS name: \u00e4b--cd.example (it has no ASCII form)") << invalid.raw;
  EXPECT_EQ(decisionOf(velmo::testing::dig(port_, "ab--cd.example", "A"), ""), "allowed");
}

// A connection to the control socket that sends nothing.
int connectSilently(const std::string& sock) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// With an upstream slower than explain waits, many parents asking at once
// and silent connections holding the socket open: every explain gets its
// decision, the allowed ones saying that their CNAME check did not finish;
// the silent connections are dropped after their limit; a client beyond the
// bound hears that the filter is busy.
TEST_F(ExplainTest, AnswersManyClientsWhileTheUpstreamIsSlow) {
  writeData();
  auto p = start();
  doh_.delayMs = 6000;
  fallback_.delayMs = 6000;
  const std::string sock = data_.file("control.sock");

  std::vector<int> silent;
  for (int i = 0; i < 12; ++i) silent.push_back(connectSilently(sock));
  std::vector<std::unique_ptr<Process>> asks;
  for (int i = 0; i < 40; ++i) {
    std::string name = i % 2 ? "plain.example" : "parent-blocked.example";
    asks.push_back(std::make_unique<Process>(
        std::vector<std::string>{velmo::testing::binaryPath(), "explain", name}, env()));
  }
  int allowed = 0, blocked = 0;
  for (auto& a : asks) {
    ASSERT_EQ(a->wait(30s), 0) << a->output();
    const std::string out = a->output();
    if (out.find("\"decision\":\"blocked\"") != std::string::npos) {
      ++blocked;
    } else {
      EXPECT_NE(out.find("\"decision\":\"allowed\""), std::string::npos) << out;
      EXPECT_NE(out.find("\"checked\":false,\"error\":\"the check did not finish in time"), std::string::npos) << out;
      ++allowed;
    }
  }
  EXPECT_EQ(allowed, 20);
  EXPECT_EQ(blocked, 20);
  // Each silent connection was closed by the filter without a word.
  for (int fd : silent) {
    ASSERT_GE(fd, 0);
    char c;
    EXPECT_EQ(::read(fd, &c, 1), 0);
    ::close(fd);
  }

  // At the bound: the next client is told the filter is busy, at once, and
  // the request of a client already taken is still answered.
  std::vector<int> held;
  for (int i = 0; i < kControlClients; ++i) held.push_back(connectSilently(sock));
  std::this_thread::sleep_for(300ms);  // all taken by the filter
  auto busy = askControl(sock, R"({"explain":"parent-blocked.example"})", 5s);
  ASSERT_TRUE(busy.ok()) << busy.error().text();
  EXPECT_EQ(*busy, writeCompactJSON(Json{{"error", kControlBusy}}));
  const std::string req = "{\"explain\":\"parent-blocked.example\"}\n";
  ASSERT_EQ(::write(held[0], req.data(), req.size()), ssize_t(req.size()));
  char buf[4096];
  ssize_t n = ::read(held[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, size_t(n)).find("\"decision\":\"blocked\""), std::string::npos);
  for (int fd : held) ::close(fd);
  // The command itself waits out a busy filter.
  for (int i = 0; i < kControlClients; ++i) held[size_t(i)] = connectSilently(sock);
  Explained waited = explain({"parent-blocked.example"});
  EXPECT_EQ(waited.code, 0) << waited.raw;
  EXPECT_EQ(waited.json["decision"], "blocked") << waited.raw;
  for (int fd : held) ::close(fd);
}

// The filter answers SERVFAIL when the upstream cannot be reached, for a
// rewrite (the safe host is looked up) as for an allowed name; explain says
// so and why.
TEST_F(ExplainTest, SaysServfailWhenTheUpstreamFails) {
  writeData();
  auto p = start();
  doh_.status = 500;
  fallback_.status = 500;
  for (const char* name : {"search.example", "plain.example"}) {
    SCOPED_TRACE(name);
    Explained x = explain({name});
    ASSERT_EQ(x.code, 0) << x.raw;
    EXPECT_EQ(x.json["answer"], "SERVFAIL") << x.raw;
    EXPECT_NE(x.json.value("why", "").find("the upstream did not"), std::string::npos) << x.raw;
    EXPECT_EQ(velmo::testing::dig(port_, name, "A").status, "SERVFAIL");
  }
  Explained rewrite = explain({"search.example"});
  EXPECT_EQ(rewrite.json["decision"], "rewritten") << rewrite.raw;
  EXPECT_EQ(rewrite.json["rewrite"]["checked"], false) << rewrite.raw;
  EXPECT_NE(rewrite.json.value("why", "").find("safe.search.example"), std::string::npos) << rewrite.raw;
  // A rewrite of another type needs no upstream: no records, as before.
  Explained txt = explain({"search.example", "-type", "TXT"});
  EXPECT_EQ(txt.json["answer"], "no records") << txt.raw;

  // The upstream back: the rewrite's answer is the safe host again.
  doh_.status = 200;
  fallback_.status = 200;
  Explained back = explain({"search.example"});
  EXPECT_EQ(back.json["answer"], "CNAME safe.search.example") << back.raw;
  EXPECT_EQ(back.json["rewrite"]["checked"], true) << back.raw;
}

// The socket is where the command looks: a data directory too deep for a
// socket's address gets one in the runtime folder, named in the health file;
// a file or folder at the socket's name is replaced; a second filter on the
// same data directory refuses to start and leaves the first one's socket.
TEST_F(ExplainTest, TheSocketIsWhereTheCommandLooks) {
  // Something in the way, of each kind.
  for (bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "a folder" : "a file");
    writeData();
    const std::string sock = data_.file("control.sock");
    std::filesystem::remove_all(sock);
    if (folder) {
      std::filesystem::create_directories(sock + "/inside");
    } else {
      velmo::testing::writeAll(sock, "not a socket");
    }
    auto p = start();
    Explained x = explain({"parent-blocked.example"});
    EXPECT_EQ(x.code, 0) << x.raw;
    EXPECT_EQ(x.json["decision"], "blocked") << x.raw;
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(10s), 0) << p->output();
  }

  // A second filter on the same data directory.
  {
    auto first = start();
    Process second({velmo::testing::binaryPath(), "run", "-listen",
                    "127.0.0.1:" + std::to_string(velmo::testing::freePort())},
                   env());
    EXPECT_EQ(second.wait(20s), 1) << second.output();
    EXPECT_NE(second.output().find("a filter is already running on this data directory"), std::string::npos)
        << second.output();
    Explained x = explain({"parent-blocked.example"});
    EXPECT_EQ(x.code, 0) << x.raw;
    EXPECT_EQ(x.json["decision"], "blocked") << x.raw;
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(10s), 0) << first->output();
    EXPECT_FALSE(std::filesystem::exists(data_.file("control.sock")));
  }
}

TEST_F(ExplainTest, ADeepDataDirectoryGetsItsSocketInTheRuntimeFolder) {
  // A data directory whose control.sock path would not fit a socket address.
  TempDir deep;
  const std::string dir = deep.path() + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
  std::filesystem::create_directories(dir);
  ASSERT_GT((dir + "/control.sock").size(), kSocketPathMax);
  std::filesystem::remove_all(dir);
  std::filesystem::create_symlink(data_.path(), dir);
  auto deepEnv = env();
  deepEnv["VELMO_GUARD_DIR"] = dir;
  writeData();
  Process p({velmo::testing::binaryPath(), "run", "-listen", "127.0.0.1:" + std::to_string(port_)}, deepEnv);
  ASSERT_TRUE(p.waitFor("filtering on", 10s)) << p.output();

  Process x({velmo::testing::binaryPath(), "explain", "parent-blocked.example"}, deepEnv);
  EXPECT_EQ(x.wait(20s), 0) << x.output();
  EXPECT_NE(x.output().find("\"decision\":\"blocked\""), std::string::npos) << x.output();

  // The health file names it; the folder is root's alone.
  std::string named;
  for (int i = 0; i < 100 && named.empty(); ++i) {
    if (auto h = parseJSON(velmo::testing::readAll(data_.file("health.json"))); h.ok() && h->is_object()) {
      named = h->value("controlSocket", "");
    }
    if (named.empty()) std::this_thread::sleep_for(100ms);
  }
  const std::string runtime = velmo::testing::FakeMac::shared().root() + kControlRuntimeDir;
  EXPECT_EQ(named.rfind(runtime + "/", 0), 0u) << named;
  EXPECT_LE(named.size(), kSocketPathMax);
  struct stat st{};
  ASSERT_EQ(::stat(runtime.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_socket(named));
  EXPECT_FALSE(std::filesystem::exists(data_.file("control.sock")));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0) << p.output();
  EXPECT_FALSE(std::filesystem::exists(named));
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
