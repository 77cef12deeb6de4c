// The DoH upstream and the codec against real third-party DNS-over-HTTPS
// servers: unbound and knot-resolver (kresd) on loopback, in a private network
// namespace, with certificates from the test CA, answering only from local
// data (they never ask another server, so nothing leaves the machine).
#include <gtest/gtest.h>

#include <asio.hpp>
#include <future>
#include <thread>

#include "upstream/doh.h"
#include "upstream/forward_failures.h"
#include "dns/server.h"
#include "support/coro.h"
#include "support/doh_servers.h"
#include "support/https_server.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::ScopedEnv;
using velmo::testing::ThirdPartyDoH;
using velmo::testing::TrustTestCA;
using velmo::testing::runOn;
using Kind = ThirdPartyDoH::Kind;

class DoHServers : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (!velmo::testing::privateNetwork()) GTEST_SKIP() << "needs root and a private network namespace";
    if (auto why = ThirdPartyDoH::missing(GetParam()); !why.empty()) GTEST_SKIP() << why;
    server_ = std::make_unique<ThirdPartyDoH>(
        GetParam(), std::map<std::string, std::vector<std::string>>{{"real.example", {"192.0.2.55", "2001:db8::55"}},
                                                                    {"many.example", {"192.0.2.77"}}});
    ASSERT_TRUE(server_->waitReady()) << server_->output();
    // The fallback is the same loopback server, so no failure can reach a public one.
    fb_ = std::make_unique<ScopedEnv>("VELMO_GUARD_FALLBACK_URL", server_->url());
    fbb_ = std::make_unique<ScopedEnv>("VELMO_GUARD_FALLBACK_BOOTSTRAP", "127.0.0.1");
  }

  static dns::Message query(const std::string& name, uint16_t qtype, uint16_t id) {
    dns::Message q;
    q.hdr.id = id;
    q.hdr.rd = true;
    q.question.push_back({*dns::Name::fromText(name), qtype, dns::kClassIN});
    return q;
  }

  TrustTestCA trust_;
  std::unique_ptr<ThirdPartyDoH> server_;
  std::unique_ptr<ScopedEnv> fb_, fbb_;
};

TEST_P(DoHServers, ForwardsRealQueriesAndResolvesNames) {
  dns::IoRunner io(2);
  auto doh = dns::DoH::newDoH(io.context().get_executor(), server_->url(), {"127.0.0.1"});

  auto r = runOn(io.context(), doh->Exchange(query("Real.Example.", dns::type::A, 0xBEEF)));
  ASSERT_TRUE(r.ok()) << r.error().text() << "\n" << server_->output();
  EXPECT_EQ(r->hdr.id, 0xBEEF);
  EXPECT_TRUE(r->hdr.qr);
  ASSERT_EQ(r->answer.size(), 1u);
  ASSERT_TRUE(r->answer[0].a().has_value());
  EXPECT_EQ((*r->answer[0].a())[0], 192);
  EXPECT_EQ((*r->answer[0].a())[3], 55);

  auto addrs = runOn(io.context(), doh->LookupIP("real.example"));
  ASSERT_TRUE(addrs.ok()) << addrs.error().text();
  EXPECT_EQ(*addrs, (std::vector<std::string>{"192.0.2.55", "2001:db8::55"}));

  auto none = runOn(io.context(), doh->LookupIP("missing.example"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "no address for missing.example");
  doh.reset();
}

// Many queries at once share one HTTP/2 connection. kresd takes one request
// at a time on a connection and refuses a stream whose frames arrive amid
// another's; each request must therefore go out whole, and none may be
// refused or lost.
TEST_P(DoHServers, ManyQueriesAtOnceAreAllAnswered) {
  dns::IoRunner io(2);
  auto doh = dns::DoH::newDoH(io.context().get_executor(), server_->url(), {"127.0.0.1"});
  auto& failures = dns::forwardFailures();
  const auto refusedBefore = failures.count(dns::ForwardFailure::refused);
  const auto unansweredBefore = failures.unansweredCount();
  constexpr int kRounds = 5, kQueries = 300;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::promise<Result<dns::Message>>> replies(kQueries);
    for (int i = 0; i < kQueries; ++i) {
      asio::co_spawn(
          io.context(),
          [&, i]() -> asio::awaitable<void> {
            replies[i].set_value(co_await doh->Exchange(query("many.example.", dns::type::A, uint16_t(i))));
          },
          asio::detached);
    }
    for (int i = 0; i < kQueries; ++i) {
      auto r = replies[i].get_future().get();
      ASSERT_TRUE(r.ok()) << "round " << round << ", query " << i << ": " << r.error().text();
      EXPECT_EQ(r->hdr.id, i);
      ASSERT_EQ(r->answer.size(), 1u);
    }
  }
  EXPECT_EQ(failures.count(dns::ForwardFailure::refused), refusedBefore);
  EXPECT_EQ(failures.unansweredCount(), unansweredBefore);
  doh.reset();
}

INSTANTIATE_TEST_SUITE_P(Servers, DoHServers, ::testing::Values(Kind::unbound, Kind::kresd),
                         [](const auto& info) { return std::string(ThirdPartyDoH::name(info.param)); });

}  // namespace
}  // namespace velmo
