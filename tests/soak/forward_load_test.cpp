// The built program forwarding under dnsperf load for a few seconds through
// DoH servers that limit it as real ones do: real servers at saturation, and
// this project's HTTP/2 test server and nginx going away every few requests,
// allowing one stream at a time, or answering late. Whatever the server does,
// a request it never processed can be sent again, so every query must be
// answered NOERROR by the configured upstream, and the program must log no
// failed forward. The fallback answers only after dnsperf has given up on a
// query: a request the upstream lost shows as a query not answered, while a
// hedge to it (the machine stalled past a hedge delay) does no harm.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <random>
#include <regex>

#include "base/run.h"
#include "support/doh_servers.h"
#include "support/fake_doh.h"
#include "support/process.h"
#include "support/service_env.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FakeDoH;
using velmo::testing::ThirdPartyDoH;
using Kind = ThirdPartyDoH::Kind;

int loadSeconds() {
  const char* s = std::getenv("VELMO_SOAK_SECONDS");
  int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : 5;
}

// The upstream: this project's HTTP/2 test server, or a real one.
enum class Server { testServer, unbound, kresd, dnsdist, nginx };

struct LoadCase {
  const char* name;
  Server server;
  // The test server's behaviours (h2_server.h).
  int goAwayAfter = 0;
  int maxStreams = 100;
  std::chrono::milliseconds answerDelay{0};
  // nginx's limits.
  ThirdPartyDoH::Options nginx = {};
  // dnsperf: clients (source ports), queries outstanding in all, queries a
  // second (0: as fast as it can).
  int clients = 4;
  int outstanding = 100;
  int qps = 0;
};

const LoadCase kCases[] = {
    {.name = "Unbound", .server = Server::unbound},
    {.name = "Kresd", .server = Server::kresd},
    {.name = "Dnsdist", .server = Server::dnsdist},
    {.name = "TestServerGoAwayEvery10", .server = Server::testServer, .goAwayAfter = 10},
    {.name = "TestServerOneStreamGoAwayEvery50", .server = Server::testServer, .goAwayAfter = 50, .maxStreams = 1},
    // 500 q/s answered 400 ms late: 200 in flight, twice what a connection
    // carries; dnsperf may have 300 outstanding, so it is the program that
    // must keep the pace.
    {.name = "TestServer100StreamsAnswers400msLate",
     .server = Server::testServer,
     .maxStreams = 100,
     .answerDelay = 400ms,
     .outstanding = 300,
     .qps = 500},
    // 300 outstanding: three times what a connection takes before its GOAWAY,
    // with nginx's default of 128 streams, so that a connection takes more
    // requests than it will process.
    {.name = "TestServerGoAwayEvery100",
     .server = Server::testServer,
     .goAwayAfter = 100,
     .maxStreams = 128,
     .clients = 3,
     .outstanding = 300},
    {.name = "NginxKeepaliveRequests10", .server = Server::nginx, .nginx = {.keepaliveRequests = 10}},
    {.name = "NginxOneStreamKeepaliveRequests50",
     .server = Server::nginx,
     .nginx = {.keepaliveRequests = 50, .maxConcurrentStreams = 1}},
};

Kind kindOf(Server s) {
  switch (s) {
    case Server::unbound: return Kind::unbound;
    case Server::kresd: return Kind::kresd;
    case Server::dnsdist: return Kind::dnsdist;
    default: return Kind::nginx;
  }
}

class ForwardLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ForwardLoad, EveryQueryIsAnsweredByTheConfiguredUpstream) {
  const LoadCase& c = GetParam();
  // Made before any socket of the test, so that all of them are in it.
  const bool privateNet = velmo::testing::privateNetwork();
  if (c.server != Server::testServer) {
    if (!privateNet) GTEST_SKIP() << "needs root and a private network namespace";
    if (auto why = ThirdPartyDoH::missing(kindOf(c.server)); !why.empty()) GTEST_SKIP() << why;
  }
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/dnsperf")) << "dnsperf is installed by scripts/setup.sh";

  constexpr int kNames = 200;
  std::map<std::string, std::vector<std::string>> names;
  for (int i = 0; i < kNames; ++i) {
    names["n" + std::to_string(i) + ".load.example"] = {"192.0.2." + std::to_string(i % 250 + 1)};
  }
  std::unique_ptr<FakeDoH> fake;
  std::unique_ptr<ThirdPartyDoH> real;
  std::string upstreamURL;
  if (c.server == Server::testServer) {
    fake = std::make_unique<FakeDoH>(/*ipv6=*/false, /*http2=*/true);
    for (const auto& [name, addrs] : names) fake->set(name, addrs);
    auto* h2 = fake->http2Server();
    h2->goAwayAfter = c.goAwayAfter;
    h2->maxStreams = c.maxStreams;
    h2->answerDelay = c.answerDelay;
    upstreamURL = fake->url();
  } else {
    real = std::make_unique<ThirdPartyDoH>(kindOf(c.server), names, c.nginx);
    ASSERT_TRUE(real->waitReady()) << real->output();
    upstreamURL = real->url();
  }
  // A fallback that knows every name but answers later than dnsperf waits
  // (-t 5), so that it cannot hide a query the upstream lost.
  FakeDoH fallback(/*ipv6=*/false, /*http2=*/true);
  for (const auto& [name, addrs] : names) fallback.set(name, {"192.0.2.254"});
  fallback.http2Server()->answerDelay = 8s;

  velmo::testing::TempDir data;
  std::string queries;
  std::mt19937 rng(23);
  for (int i = 0; i < 20000; ++i) queries += "n" + std::to_string(rng() % kNames) + ".load.example A\n";
  velmo::testing::writeAll(data.file("queries.txt"), queries);
  velmo::testing::writeAll(data.file("config.json"), velmo::testing::loopbackConfig(upstreamURL).dump());
  const int port = velmo::testing::freePort();
  velmo::testing::Process proc({velmo::testing::binaryPath(), "run", "-listen", "127.0.0.1:" + std::to_string(port)},
                               velmo::testing::loopbackEnv(data.path(), fallback.url()));
  auto serverOutput = [&] { return real ? real->output() : std::string(); };
  ASSERT_TRUE(proc.waitFor("filtering on", 10s)) << proc.output();
  ASSERT_TRUE(velmo::testing::digUntil(port, "n1.load.example", "n1.load.example. 300 IN A 192.0.2.2"))
      << proc.output() << serverOutput();
  const int fakeBefore = fake ? fake->requests.load() : 0;

  std::vector<std::string> args = {"-s", "127.0.0.1", "-p", std::to_string(port), "-d", data.file("queries.txt"),
                                   "-l", std::to_string(loadSeconds()), "-c", std::to_string(c.clients),
                                   "-q", std::to_string(c.outstanding), "-t", "5"};
  if (c.qps > 0) args.insert(args.end(), {"-Q", std::to_string(c.qps)});
  auto r = velmo::run("/usr/bin/dnsperf", args);
  std::smatch m;
  long sent = -1, completed = -1, noerror = -1;
  if (std::regex_search(r.output, m, std::regex(R"(Queries sent:\s+(\d+))"))) sent = std::stol(m[1]);
  if (std::regex_search(r.output, m, std::regex(R"(Queries completed:\s+(\d+))"))) completed = std::stol(m[1]);
  if (std::regex_search(r.output, m, std::regex(R"(NOERROR (\d+))"))) noerror = std::stol(m[1]);
  std::smatch rate;
  std::regex_search(r.output, rate, std::regex(R"(Queries per second:\s+([\d.]+))"));
  std::printf("[ figures  ] %s: sent %ld, completed %ld, NOERROR %ld (%.1f%%), %s q/s, hedged to the fallback %d\n",
              c.name, sent, completed, noerror, sent > 0 ? 100.0 * double(noerror) / double(sent) : 0.0,
              rate.size() > 1 ? rate[1].str().c_str() : "?", fallback.requests.load());
  if (fake) {
    std::printf("[ figures  ] %s: the test server processed %d requests on %d connections, refused %d streams\n",
                c.name, fake->requests.load() - fakeBefore, fake->connections(),
                fake->http2Server()->refusedStreams.load());
  }
  // Paced load is kept up with (so the program carried what was in flight);
  // unpaced load moves at some hundreds of queries a second at least.
  const long floor = c.qps > 0 ? long(0.9 * c.qps * loadSeconds()) : 200L * loadSeconds();
  ASSERT_GE(sent, floor) << r.output;
  EXPECT_EQ(completed, sent) << r.output << proc.output();
  EXPECT_EQ(noerror, sent) << r.output;
  EXPECT_EQ(proc.output().find("forward: "), std::string::npos) << proc.output();

  proc.signal(SIGTERM);
  EXPECT_EQ(proc.wait(10s), 0) << proc.output();
}

INSTANTIATE_TEST_SUITE_P(Servers, ForwardLoad, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmo
