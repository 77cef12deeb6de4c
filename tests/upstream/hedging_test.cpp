// Server health, hedged requests, NAT64 prefixes and what the network's DNS
// may say.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <asio.hpp>
#include <thread>

#include "support/coro.h"
#include "support/fake_doh.h"
#include "upstream/doh.h"
#include "upstream/hedging.h"
#include "upstream/nat64.h"
#include "upstream/server_health.h"
#include "upstream/untrusted_reply.h"

namespace velmo::dns {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FakeDoH;
using velmo::testing::ScopedEnv;
using velmo::testing::TrustTestCA;
using Steady = std::chrono::steady_clock;

Message query(const std::string& name, uint16_t qtype = type::A) {
  Message q;
  q.hdr.id = 0x1234;
  q.hdr.rd = true;
  q.question.push_back({*Name::fromText(name), qtype, kClassIN});
  return q;
}

TEST(ServerHealth, ADownServerIsCheckedOnceWhenDueAndComesBackOnAnAnswer) {
  ServerHealth h;
  EXPECT_FALSE(h.down());
  EXPECT_EQ(h.hedgeDelay(), ServerHealth::Clock::duration(ServerHealth::kColdHedge)) << "before any answer";
  h.answered(5ms);
  EXPECT_EQ(h.hedgeDelay(), ServerHealth::Clock::duration(ServerHealth::kMinHedge));
  for (int i = 0; i < 50; ++i) h.answered(2s);  // a slow server: its delay grows, up to the bound
  EXPECT_EQ(h.hedgeDelay(), ServerHealth::Clock::duration(ServerHealth::kMaxHedge));

  const auto t0 = Steady::now();
  h.failed(t0);
  EXPECT_TRUE(h.down());
  EXPECT_FALSE(h.claimCheck(t0 + 500ms)) << "not due yet";
  EXPECT_TRUE(h.claimCheck(t0 + ServerHealth::kFirstCheck));
  EXPECT_FALSE(h.claimCheck(t0 + ServerHealth::kFirstCheck)) << "one check at a time";
  h.failed(t0 + 1100ms);  // the check failed: the next one waits longer
  EXPECT_FALSE(h.claimCheck(t0 + 2s));
  EXPECT_TRUE(h.claimCheck(t0 + 3100ms));
  h.answered(20ms);
  EXPECT_FALSE(h.down());
  EXPECT_FALSE(h.claimCheck(t0 + 10s)) << "an up server needs no check";
}

TEST(Nat64, PrefixFoundAtEveryPositionAndAddressesSynthesized) {
  struct Case {
    const char* answer;  // AAAA of ipv4only.arpa from a DNS64
    const char* prefix;
    const char* synthesized;  // of 192.0.2.1
  } cases[] = {
      {"64:ff9b::c000:aa", "64:ff9b::/96", "64:ff9b::c000:201"},
      {"2001:db8:64::c000:ab", "2001:db8:64::/96", "2001:db8:64::c000:201"},
      {"2001:db8:122:344:c0:0:aa00:0", "2001:db8:122:344::/64", "2001:db8:122:344:c0:2:100:0"},
      {"2001:db8:c000:aa::", "2001:db8::/32", "2001:db8:c000:201::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Message reply = query("ipv4only.arpa.", type::AAAA);
    std::array<uint8_t, 16> ip{};
    ASSERT_EQ(::inet_pton(AF_INET6, c.answer, ip.data()), 1);
    reply.answer.push_back(RR::makeAAAA(reply.question[0].name, 60, ip));
    auto p = nat64PrefixFrom(reply);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->text(), c.prefix);
    EXPECT_EQ(synthesize(*p, "192.0.2.1"), c.synthesized);
  }
  // A network without DNS64: no AAAA, or one that embeds another address.
  Message plain = query("ipv4only.arpa.", type::AAAA);
  EXPECT_FALSE(nat64PrefixFrom(plain));
  std::array<uint8_t, 16> other{0x20, 0x01, 0x0d, 0xb8};
  other[15] = 1;
  plain.answer.push_back(RR::makeAAAA(plain.question[0].name, 60, other));
  EXPECT_FALSE(nat64PrefixFrom(plain));
}

TEST(UntrustedReply, OnlyTheQuestionsChainSurvives) {
  auto name = [](const char* n) { return *Name::fromText(n); };
  Message r = query("www.site.example.");
  r.hdr.qr = true;
  r.answer = {
      RR::makeA(name("blocked.example."), 60, {203, 0, 113, 1}),          // not asked: dropped
      RR::makeCNAME(name("www.site.example."), 60, name("cdn.example.")),  // the chain
      RR::makeCNAME(name("www.site.example."), 60, name("fork.example.")), // a second CNAME of one name: dropped
      RR::makeA(name("cdn.example."), 60, {192, 0, 2, 7}),                 // the chain's end
      RR::makeA(name("www.site.example."), 60, {203, 0, 113, 2}),          // beside a CNAME: dropped
  };
  r.authority = {RR::makeCNAME(name("x.example."), 60, name("y.example."))};
  r.additional = {RR::makeA(name("ns.blocked.example."), 60, {203, 0, 113, 3}), RR::makeOPT(1232)};
  keepOwnChain(r);
  ASSERT_EQ(r.answer.size(), 2u);
  EXPECT_EQ(r.answer[0].type, type::CNAME);
  EXPECT_EQ(r.answer[1].name.text(), "cdn.example.");
  EXPECT_TRUE(r.authority.empty());
  ASSERT_EQ(r.additional.size(), 1u);
  EXPECT_EQ(r.additional[0].type, type::OPT);

  // Safe-search hosts: their published addresses, or an empty answer.
  auto safe = builtInSafeSearchAnswer(query("restrictmoderate.youtube.com."), 30);
  ASSERT_TRUE(safe);
  ASSERT_EQ(safe->answer.size(), 1u);
  EXPECT_EQ(*safe->answer[0].a(), (std::array<uint8_t, 4>{216, 239, 38, 119}));
  safe = builtInSafeSearchAnswer(query("strict.bing.com.", type::AAAA), 30);
  ASSERT_TRUE(safe);
  EXPECT_TRUE(safe->answer.empty());
  EXPECT_FALSE(builtInSafeSearchAnswer(query("www.google.com."), 30));
}

// A configured server that stops answering (its requests vanish) beside a
// working fallback: the first query waits its hedge delay, the next ones go
// straight to the fallback, and a check brings the server back once it answers.
TEST(Hedging, ASilentServerCostsOnceAndIsCheckedBack) {
  TrustTestCA trust;
  FakeDoH configured(false, true), fallback(false, true);
  configured.set("www.example.com", {"192.0.2.1"});
  fallback.set("www.example.com", {"192.0.2.2"});
  configured.set("captive.apple.com", {"192.0.2.80"});
  ScopedEnv fbURL("VELMO_GUARD_FALLBACK_URL", fallback.url());
  ScopedEnv fbBoot("VELMO_GUARD_FALLBACK_BOOTSTRAP", "127.0.0.1");
  velmo::testing::IoThread loop;
  auto doh = DoH::newDoH(loop.io.get_executor(), configured.url(), {"127.0.0.1"});
  auto ask = [&] {
    auto t0 = Steady::now();
    auto r = loop.run(doh->Exchange(query("www.example.com."), Steady::now() + 8s));
    return std::make_pair(std::move(r), Steady::now() - t0);
  };
  auto first = ask();
  ASSERT_TRUE(first.first) << first.first.error().text();
  EXPECT_EQ(*first.first->answer.at(0).a(), (std::array<uint8_t, 4>{192, 0, 2, 1}));

  configured.delayMs = 6000;  // silent from now on, as far as any query can tell
  auto hedged = ask();
  ASSERT_TRUE(hedged.first) << hedged.first.error().text();
  EXPECT_EQ(*hedged.first->answer.at(0).a(), (std::array<uint8_t, 4>{192, 0, 2, 2}));
  EXPECT_LT(hedged.second, 3s) << "the fallback was asked after the hedge delay, not the timeout";
  EXPECT_TRUE(doh->servers()[0].health->down());

  const int before = configured.requests.load();
  for (int i = 0; i < 5; ++i) {
    auto next = ask();
    ASSERT_TRUE(next.first);
    EXPECT_EQ(*next.first->answer.at(0).a(), (std::array<uint8_t, 4>{192, 0, 2, 2}));
    EXPECT_LT(next.second, 1s) << "the silent server is not asked first";
  }
  EXPECT_LE(configured.requests.load() - before, 1) << "at most its one due check";

  configured.delayMs = 0;  // back
  bool back = false;
  for (auto until = Steady::now() + 20s; Steady::now() < until && !back;) {
    auto r = ask();
    back = r.first && *r.first->answer.at(0).a() == std::array<uint8_t, 4>{192, 0, 2, 1};
    if (!back) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(back) << "a check showed it answers: asked first again";
  // A check still under way holds the upstream until it ends (within its
  // limit): let it end before the loop stops.
  std::this_thread::sleep_for(3500ms);
}

// A server that answers other requests but not this one (its request waits
// for a connection that never comes) is given more time while busy, but not
// the request's whole timeout: the next server is asked within the limit.
TEST(Hedging, ABusyServerThatNeverAnswersThisRequestIsNotWaitedForForever) {
  velmo::testing::IoThread loop;
  auto ex = loop.io.get_executor();
  Message answer = query("www.example.com.");
  auto stuck = [ex]() -> asio::awaitable<Result<Message>> {
    asio::steady_timer t(ex, 20s);
    asio::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return Error::New("timeout");
  };
  auto answers = [answer]() -> asio::awaitable<Result<Message>> { co_return answer; };
  std::vector<HedgeAttempt> attempts{
      {stuck, 100ms, [](Steady::time_point) { return true; }},  // busy with others all along
      {answers, 100ms, nullptr},
  };
  std::vector<size_t> won;
  auto t0 = Steady::now();
  auto r = loop.run(hedged(ex, std::move(attempts), [&](size_t i, const Result<Message>& res, auto, bool) {
    if (res) won.push_back(i);
  }));
  auto took = Steady::now() - t0;
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(won, std::vector<size_t>{1});
  EXPECT_GE(took, 1s) << "a busy server is given more than one hedge delay";
  EXPECT_LT(took, 10s) << "but not its request's whole time";
}

}  // namespace
}  // namespace velmo::dns
