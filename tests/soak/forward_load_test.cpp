// The built program forwarding at saturation through real DoH servers: dnsperf
// as fast as it can go (4 clients, 100 queries outstanding each) for a few
// seconds, every name answered by the server. There is no working fallback, so
// any request the upstream loses would come back as SERVFAIL: every query must
// be answered NOERROR, and the program must log no failed forward.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <random>
#include <regex>

#include "base/run.h"
#include "support/doh_servers.h"
#include "support/process.h"
#include "support/service_env.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::ThirdPartyDoH;
using Kind = ThirdPartyDoH::Kind;

int loadSeconds() {
  const char* s = std::getenv("VELMO_SOAK_SECONDS");
  int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : 5;
}

class ForwardLoad : public ::testing::TestWithParam<Kind> {};

TEST_P(ForwardLoad, EveryQueryAtSaturationIsAnswered) {
  if (!velmo::testing::privateNetwork()) GTEST_SKIP() << "needs root and a private network namespace";
  if (auto why = ThirdPartyDoH::missing(GetParam()); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/dnsperf")) << "dnsperf is installed by scripts/setup.sh";

  constexpr int kNames = 200;
  std::map<std::string, std::vector<std::string>> names;
  for (int i = 0; i < kNames; ++i) {
    names["n" + std::to_string(i) + ".load.example"] = {"192.0.2." + std::to_string(i % 250 + 1)};
  }
  ThirdPartyDoH server(GetParam(), names);
  ASSERT_TRUE(server.waitReady()) << server.output();

  velmo::testing::TempDir data;
  std::string queries;
  std::mt19937 rng(23);
  for (int i = 0; i < 20000; ++i) queries += "n" + std::to_string(rng() % kNames) + ".load.example A\n";
  velmo::testing::writeAll(data.file("queries.txt"), queries);
  velmo::testing::writeAll(data.file("config.json"), velmo::testing::loopbackConfig(server.url()).dump());
  const int port = velmo::testing::freePort();
  // The fallback is a closed port: a request the upstream loses is not hidden.
  velmo::testing::Process proc(
      {velmo::testing::binaryPath(), "run", "-listen", "127.0.0.1:" + std::to_string(port)},
      velmo::testing::loopbackEnv(data.path(), "https://doh.test:1/dns-query"));
  ASSERT_TRUE(proc.waitFor("filtering on", 10s)) << proc.output();
  ASSERT_TRUE(velmo::testing::digUntil(port, "n1.load.example", "n1.load.example. 300 IN A 192.0.2.2"))
      << proc.output() << server.output();

  auto r = velmo::run("/usr/bin/dnsperf", {"-s", "127.0.0.1", "-p", std::to_string(port), "-d", data.file("queries.txt"),
                                           "-l", std::to_string(loadSeconds()), "-c", "4", "-q", "100", "-t", "5"});
  std::smatch m;
  long sent = -1, completed = -1, noerror = -1;
  if (std::regex_search(r.output, m, std::regex(R"(Queries sent:\s+(\d+))"))) sent = std::stol(m[1]);
  if (std::regex_search(r.output, m, std::regex(R"(Queries completed:\s+(\d+))"))) completed = std::stol(m[1]);
  if (std::regex_search(r.output, m, std::regex(R"(NOERROR (\d+))"))) noerror = std::stol(m[1]);
  ASSERT_GT(sent, 1000) << r.output;
  EXPECT_EQ(completed, sent) << r.output;
  EXPECT_EQ(noerror, sent) << r.output;
  EXPECT_EQ(proc.output().find("forward: "), std::string::npos) << proc.output();

  proc.signal(SIGTERM);
  EXPECT_EQ(proc.wait(10s), 0) << proc.output();
}

INSTANTIATE_TEST_SUITE_P(Servers, ForwardLoad, ::testing::Values(Kind::unbound, Kind::kresd),
                         [](const auto& info) { return std::string(ThirdPartyDoH::name(info.param)); });

}  // namespace
}  // namespace velmo
