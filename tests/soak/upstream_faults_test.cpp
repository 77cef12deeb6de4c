// The built program forwarding through a DNS-over-HTTPS upstream that fails in
// every way a real one can, with its fallback (also on loopback) up or failing
// too: each query gets an answer or SERVFAIL within its 8-second deadline, and
// forwarding recovers as soon as the upstream is back. The upstream behind the
// fault relay is the test server written here, then unbound, then kresd.
#include <thread>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <future>

#include "support/doh_servers.h"
#include "support/fake_doh.h"
#include "support/fault_proxy.h"
#include "support/process.h"
#include "support/service_env.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FakeDoH;
using velmo::testing::FaultProxy;
using Mode = FaultProxy::Mode;
using velmo::testing::ThirdPartyDoH;

// The upstream behind the relay: this project's test server, or a real one.
enum class Upstream { fake, unbound, kresd };

constexpr auto kDeadline = 8s;
// Room for a loaded machine and the sanitizer build on top of the deadline.
constexpr auto kSlack = 1500ms;

struct Timed {
  velmo::testing::DigAnswer answer;
  std::chrono::milliseconds took;
};

Timed timedDig(int port, const std::string& name) {
  auto t0 = std::chrono::steady_clock::now();
  Timed t;
  t.answer = velmo::testing::dig(port, name, "A", {"+time=15"});
  t.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  return t;
}

// A few queries at once, as a browser would send them.
std::vector<Timed> askTogether(int port, const std::vector<std::string>& names) {
  std::vector<std::future<Timed>> pending;
  for (const auto& n : names) pending.push_back(std::async(std::launch::async, timedDig, port, n));
  std::vector<Timed> out;
  for (auto& f : pending) out.push_back(f.get());
  return out;
}

std::string answerLine(const std::string& name, const std::string& ip) { return name + ". 300 IN A " + ip; }

class UpstreamFaults : public ::testing::TestWithParam<Upstream> {
 protected:
  UpstreamFaults() : rogue_("Unknown Authority"), wrongCert_([](httplib::Server&) {}, {.ca = &rogue_}) {}
  static ThirdPartyDoH::Kind kindOf(Upstream u) {
    return u == Upstream::unbound ? ThirdPartyDoH::Kind::unbound : ThirdPartyDoH::Kind::kresd;
  }

  void SetUp() override {
    int upPort = 0;
    for (const char* n : {"one.example", "two.example", "three.example"}) fallback_.set(n, {"192.0.2.99"}, 3600);
    if (GetParam() == Upstream::fake) {
      fake_ = std::make_unique<FakeDoH>();
      for (const char* n : {"one.example", "two.example", "three.example"}) fake_->set(n, {"192.0.2.1"}, 3600);
      upPort = fake_->port();
    } else {
      auto kind = kindOf(GetParam());
      if (!privateNet_) GTEST_SKIP() << "needs root and a private network namespace";
      if (auto why = ThirdPartyDoH::missing(kind); !why.empty()) GTEST_SKIP() << why;
      real_ = std::make_unique<ThirdPartyDoH>(kind, std::map<std::string, std::vector<std::string>>{
                                                        {"one.example", {"192.0.2.1"}},
                                                        {"two.example", {"192.0.2.1"}},
                                                        {"three.example", {"192.0.2.1"}}});
      ASSERT_TRUE(real_->waitReady()) << real_->output();
      upPort = real_->port();
    }
    upProxy_ = std::make_unique<FaultProxy>(upPort, wrongCert_.port());
    fbProxy_ = std::make_unique<FaultProxy>(fallback_.port(), wrongCert_.port());
    port_ = velmo::testing::freePort();
    auto upURL = "https://doh.test:" + std::to_string(upProxy_->port()) + "/dns-query";
    auto fbURL = "https://doh.test:" + std::to_string(fbProxy_->port()) + "/dns-query";
    velmo::testing::writeAll(data_.file("config.json"), velmo::testing::loopbackConfig(upURL).dump());
    proc_ = std::make_unique<velmo::testing::Process>(
        std::vector<std::string>{velmo::testing::binaryPath(), "run", "-listen", "127.0.0.1:" + std::to_string(port_)},
        velmo::testing::loopbackEnv(data_.path(), fbURL));
  }

  // The upstream's HTTP status (only the test server can be told to answer otherwise).
  void setUpStatus(int status) {
    if (fake_) fake_->status = status;
  }

  void healthy() {
    upProxy_->setMode(Mode::pass);
    fbProxy_->setMode(Mode::pass);
    setUpStatus(200);
    fallback_.status = 200;
  }

  // A real server runs only in a network namespace of the test's own, entered
  // before any socket of the test is made (sockets stay in the namespace they
  // were made in).
  const bool privateNet_ = GetParam() != Upstream::fake && velmo::testing::privateNetwork();
  velmo::testing::TempDir data_;
  std::unique_ptr<FakeDoH> fake_;
  std::unique_ptr<ThirdPartyDoH> real_;
  FakeDoH fallback_;
  velmo::testing::TestCA rogue_;
  velmo::testing::HttpsServer wrongCert_;
  std::unique_ptr<FaultProxy> upProxy_, fbProxy_;
  int port_ = 0;
  std::unique_ptr<velmo::testing::Process> proc_;
};

TEST_P(UpstreamFaults, EveryQueryEndsWithinItsDeadlineAndForwardingRecovers) {
  ASSERT_TRUE(proc_->waitFor("filtering on", 10s)) << proc_->output();
  const std::vector<std::string> names = {"one.example", "two.example", "three.example"};

  struct Case {
    const char* what;
    Mode up;
    int upStatus;
    Mode fb;
    int fbStatus;
    const char* expect;  // the address that must come back, or "SERVFAIL"
  };
  const Case cases[] = {
      {"upstream answers 503", Mode::pass, 503, Mode::pass, 200, "192.0.2.99"},
      {"upstream drops every connection", Mode::close, 200, Mode::pass, 200, "192.0.2.99"},
      {"upstream shows a certificate of an unknown authority", Mode::divert, 200, Mode::pass, 200, "192.0.2.99"},
      {"upstream gone", Mode::gone, 200, Mode::pass, 200, "192.0.2.99"},
      // One request timeout (6 s) passes before the fallback is asked.
      {"upstream never answers", Mode::silent, 200, Mode::pass, 200, "192.0.2.99"},
      {"both answer 503", Mode::pass, 503, Mode::pass, 503, "SERVFAIL"},
      {"both gone", Mode::gone, 200, Mode::gone, 200, "SERVFAIL"},
      {"upstream gone, fallback's certificate wrong", Mode::gone, 200, Mode::divert, 200, "SERVFAIL"},
      {"neither ever answers", Mode::silent, 200, Mode::silent, 200, "SERVFAIL"},
  };
  for (const auto& c : cases) {
    if (c.upStatus != 200 && !fake_) continue;  // a real server cannot be told to answer 503
    SCOPED_TRACE(c.what);
    upProxy_->setMode(c.up);
    fbProxy_->setMode(c.fb);
    setUpStatus(c.upStatus);
    fallback_.status = c.fbStatus;
    auto replies = askTogether(port_, names);
    for (size_t i = 0; i < names.size(); ++i) {
      const auto& r = replies[i];
      EXPECT_LE(r.took, kDeadline + kSlack) << names[i];
      if (std::string(c.expect) == "SERVFAIL") {
        EXPECT_EQ(r.answer.status, "SERVFAIL") << r.answer.raw;
      } else {
        EXPECT_EQ(r.answer.status, "NOERROR") << r.answer.raw;
        EXPECT_EQ(r.answer.answers, std::vector<std::string>{answerLine(names[i], c.expect)}) << r.answer.raw;
      }
    }

    // The upstream is back. A server that failed is asked first again once
    // a check shows it answers (its checks are spaced out while it stays
    // down), and forwarding that had given up on DoH altogether takes it back
    // within seconds: until then a query is answered by the fallback, or, when
    // both had failed, may get SERVFAIL. Within the limit every answer comes
    // from the upstream again.
    healthy();
    const bool bothFailed = std::string(c.expect) == "SERVFAIL";
    bool recovered = false;
    for (auto until = std::chrono::steady_clock::now() + 45s; !recovered && std::chrono::steady_clock::now() < until;) {
      recovered = true;
      for (const auto& r : askTogether(port_, names)) {
        EXPECT_LE(r.took, kDeadline + kSlack);
        if (bothFailed && r.answer.status == "SERVFAIL") {
          recovered = false;
          continue;
        }
        ASSERT_EQ(r.answer.status, "NOERROR") << r.answer.raw;
        ASSERT_EQ(r.answer.answers.size(), 1u) << r.answer.raw;
        recovered = recovered && r.answer.answers[0].find("192.0.2.1") != std::string::npos;
      }
      if (!recovered) std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(recovered);
  }

  proc_->signal(SIGTERM);
  EXPECT_EQ(proc_->wait(10s), 0) << proc_->output();
  // The service's log tells which way a failed query went.
  if (HasFailure()) std::cerr << "service log:\n" << proc_->output();
}

INSTANTIATE_TEST_SUITE_P(Upstreams, UpstreamFaults, ::testing::Values(Upstream::fake, Upstream::unbound, Upstream::kresd),
                         [](const auto& info) {
                           switch (info.param) {
                             case Upstream::fake: return std::string("TestServer");
                             case Upstream::unbound: return std::string("Unbound");
                             case Upstream::kresd: return std::string("Kresd");
                           }
                           return std::string("?");
                         });

}  // namespace
}  // namespace velmo
