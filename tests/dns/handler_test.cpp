// The handler called directly: the decisions, counters and fixed answers,
// and the acceptance screening on raw bytes.
#include <gtest/gtest.h>

#include "dns_fixture.h"

namespace velmo::dns {
namespace {

using testing::N;
using testing::query;

class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() : engine(testing::testConfig()), h(engine, std::chrono::milliseconds(300)) {
    r = std::make_shared<testing::FakeResolver>();
    h.SetUpstream(r);
    r->on("www.site.test.", [](const Message& q) {
      return testing::replyWith(q, {RR::makeA(q.question[0].name, 86400, {192, 0, 2, 1}),
                                    RR::makeA(q.question[0].name, 20, {192, 0, 2, 2})});
    });
    r->on("safe.search.test.", [](const Message& q) {
      return testing::replyWith(q, {RR::makeA(q.question[0].name, 86400, {192, 0, 2, 9})});
    });
  }
  Message resolve(const Message& q) { return testing::runCo(h.Resolve(q)); }

  Engine engine;
  Handler h;
  std::shared_ptr<testing::FakeResolver> r;
};

TEST_F(HandlerTest, WrongQuestionCountIsServfailAndCountedAsQueryOnly) {
  Message none;
  none.hdr.id = 7;
  Message two = query("a.test", type::A);
  two.question.push_back(two.question[0]);
  for (const Message* m : {&none, &two}) {
    const Message rep = resolve(*m);
    EXPECT_EQ(rep.hdr.rcode, rcode::ServFail);
    EXPECT_TRUE(rep.hdr.qr && rep.hdr.ra);
  }
  EXPECT_EQ(h.Queries.load(), 2);
  EXPECT_EQ(h.Blocked.load(), 0);
  EXPECT_EQ(r->calls.load(), 0);
}

TEST_F(HandlerTest, HealthProbeNeedsNoUpstreamAndIsNotBlocked) {
  h.SetUpstream(nullptr);
  Message txt = resolve(query("GUARD.Velmo.INVALID.", type::TXT, 99));
  ASSERT_EQ(txt.answer.size(), 1u);
  EXPECT_EQ(txt.hdr.id, 99);
  EXPECT_EQ(txt.answer[0].name.text(), "GUARD.Velmo.INVALID.");
  EXPECT_EQ(txt.answer[0].ttl, 0u);
  EXPECT_EQ(*txt.answer[0].txt(), (std::vector<std::string>{"velmo-guard", "0.5.2"}));
  Message a = resolve(query("guard.velmo.invalid", type::A));
  EXPECT_EQ(a.hdr.rcode, rcode::NoError);
  EXPECT_TRUE(a.answer.empty());
  EXPECT_EQ(h.Blocked.load(), 0);
  EXPECT_EQ(h.Queries.load(), 2);
}

TEST_F(HandlerTest, CanaryNamesAreRefusedExactlyAndCountAsBlocked) {
  for (const char* n : {"mask.icloud.com", "MASK-H2.icloud.com.", "use-application-dns.net"}) {
    for (uint16_t t : {type::A, type::AAAA, type::TXT}) {
      const Message rep = resolve(query(n, t));
      EXPECT_EQ(rep.hdr.rcode, rcode::NXDomain) << n;
      EXPECT_TRUE(rep.answer.empty());
    }
  }
  EXPECT_EQ(h.Blocked.load(), 9);
  EXPECT_EQ(r->calls.load(), 0);
  // One label more is not a canary: it goes to the engine and upstream.
  r->on("x.mask.icloud.com.", [](const Message& q) { return testing::replyWith(q, {}); });
  EXPECT_EQ(resolve(query("x.mask.icloud.com", type::A)).hdr.rcode, rcode::NoError);
  EXPECT_EQ(r->calls.load(), 1);
  EXPECT_EQ(h.Blocked.load(), 9);
}

TEST_F(HandlerTest, BlockedNamesGetZeroAddressesOrNoData) {
  h.SetUpstream(nullptr);  // blocking needs no upstream
  const Message a = resolve(query("www.Blocked.test", type::A));
  ASSERT_EQ(a.answer.size(), 1u);
  EXPECT_EQ(testing::ipText(a.answer[0]), "0.0.0.0");
  EXPECT_EQ(a.answer[0].ttl, 60u);
  EXPECT_EQ(a.answer[0].name.text(), "www.Blocked.test.");
  const Message aaaa = resolve(query("blocked.test", type::AAAA));
  ASSERT_EQ(aaaa.answer.size(), 1u);
  EXPECT_EQ(testing::ipText(aaaa.answer[0]), "::");
  const Message mx = resolve(query("blocked.test", type::MX));
  EXPECT_EQ(mx.hdr.rcode, rcode::NoError);
  EXPECT_TRUE(mx.answer.empty());
  EXPECT_EQ(h.Blocked.load(), 3);
  EXPECT_EQ(h.Queries.load(), 3);
}

TEST_F(HandlerTest, RewriteAnswersCnameThenUpstreamAddresses) {
  const Message rep = resolve(query("Search.test", type::A));
  ASSERT_EQ(rep.answer.size(), 2u);
  EXPECT_EQ(rep.answer[0].type, type::CNAME);
  EXPECT_EQ(rep.answer[0].name.text(), "Search.test.");
  EXPECT_EQ(rep.answer[0].ttl, 300u);
  EXPECT_EQ(rep.answer[0].cnameTarget()->text(), "safe.search.test.");
  EXPECT_EQ(rep.answer[1].ttl, 86400u);  // rewrite answers keep the upstream's TTLs
  EXPECT_EQ(r->questions(), std::vector<std::string>{"safe.search.test."});
  EXPECT_EQ(h.Blocked.load(), 0);

  // Other types: empty NOERROR and no upstream question.
  EXPECT_TRUE(resolve(query("search.test", type::TXT)).answer.empty());
  EXPECT_EQ(r->calls.load(), 1);

  // Upstream NXDOMAIN still gives NOERROR with the CNAME alone.
  r->on("safe.search.test.", [](const Message& q) { return testing::replyWith(q, {}, rcode::NXDomain); });
  const Message nx = resolve(query("search.test", type::AAAA));
  EXPECT_EQ(nx.hdr.rcode, rcode::NoError);
  ASSERT_EQ(nx.answer.size(), 1u);
  EXPECT_EQ(nx.answer[0].type, type::CNAME);
}

TEST_F(HandlerTest, ForwardCapsTtlsRestoresIdAndNotesTheSite) {
  const Message rep = resolve(query("www.site.test", type::A, 0x4242));
  EXPECT_EQ(rep.hdr.id, 0x4242);
  ASSERT_EQ(rep.answer.size(), 2u);
  EXPECT_EQ(rep.answer[0].ttl, 300u);
  EXPECT_EQ(rep.answer[1].ttl, 20u);
  EXPECT_EQ(engine.TakePending(10), std::vector<std::string>{"site.test"});
}

TEST_F(HandlerTest, ForwardedCnameToBlockedNameIsBlocked) {
  r->on("cdn.site.test.", [](const Message& q) {
    return testing::replyWith(q, {RR::makeCNAME(q.question[0].name, 60, N("a.evil.example")),
                                  RR::makeA(N("a.evil.example"), 60, {198, 51, 100, 1})});
  });
  const Message rep = resolve(query("cdn.site.test", type::A));
  ASSERT_EQ(rep.answer.size(), 1u);
  EXPECT_EQ(testing::ipText(rep.answer[0]), "0.0.0.0");
  EXPECT_EQ(h.Blocked.load(), 1);
  EXPECT_TRUE(engine.TakePending(10).empty());  // not noted
}

TEST_F(HandlerTest, UpstreamFailuresAreServfail) {
  // No answer configured: the resolver errs.
  EXPECT_EQ(resolve(query("unknown.test", type::A)).hdr.rcode, rcode::ServFail);
  // Slower than the deadline: SERVFAIL on time; the resolver was given the
  // query's deadline and gave up at it.
  r->on("slow.test.", [](const Message& q) { return testing::replyWith(q, {}); });
  r->slow("slow.test.", std::chrono::seconds(20));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(resolve(query("slow.test", type::A)).hdr.rcode, rcode::ServFail);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(r->gaveUp.load(), 1);
  // No upstream at all.
  h.SetUpstream(nullptr);
  EXPECT_EQ(resolve(query("www.site.test", type::A)).hdr.rcode, rcode::ServFail);
  EXPECT_EQ(resolve(query("search.test", type::A)).hdr.rcode, rcode::ServFail);
  EXPECT_EQ(h.Blocked.load(), 0);
}

TEST_F(HandlerTest, SkeletonCopiesRdCdOnlyForQueries) {
  Message q = query("blocked.test", type::A);
  q.hdr.cd = true;
  q.hdr.ad = true;
  q.hdr.aa = true;
  Message rep = h.blockedReply(q);
  EXPECT_TRUE(rep.hdr.qr && rep.hdr.rd && rep.hdr.cd && rep.hdr.ra);
  EXPECT_FALSE(rep.hdr.aa || rep.hdr.ad || rep.hdr.tc);
  q.hdr.opcode = opcode::Notify;
  rep = h.servfail(q);
  EXPECT_EQ(rep.hdr.opcode, opcode::Notify);
  EXPECT_FALSE(rep.hdr.rd || rep.hdr.cd);
  EXPECT_EQ(rep.hdr.rcode, rcode::ServFail);
  EXPECT_EQ(rep.question.size(), 1u);
  EXPECT_TRUE(rep.additional.empty());  // no OPT added
}

// ---- acceptance screening on raw bytes ----

std::vector<uint8_t> wireOf(const Message& m) { return *pack(m, true); }

TEST(Screening, RulesAndRejectReplies) {
  Message ok = query("a.test", type::A, 0x0102);
  auto edit = [&](auto f) {
    Message m = ok;
    f(m);
    return wireOf(m);
  };
  const RR extra = RR::makeA(N("a.test"), 1, {1, 2, 3, 4});
  const struct {
    const char* what;
    std::vector<uint8_t> wire;
    Screen want;
  } cases[] = {
      {"plain query", wireOf(ok), Screen::Accept},
      {"notify", edit([](Message& m) { m.hdr.opcode = opcode::Notify; }), Screen::Accept},
      {"edns with one answer and two additional", edit([&](Message& m) {
         m.answer = {extra};
         m.additional = {extra, RR::makeOPT(1232)};
       }), Screen::Accept},
      {"short header", std::vector<uint8_t>(11, 0), Screen::Drop},
      {"response", edit([](Message& m) { m.hdr.qr = true; }), Screen::Drop},
      {"status opcode", edit([](Message& m) { m.hdr.opcode = 2; }), Screen::NotImp},
      {"update opcode with no question", edit([](Message& m) {
         m.hdr.opcode = 5;
         m.question.clear();
       }), Screen::NotImp},
      {"no question", edit([](Message& m) { m.question.clear(); }), Screen::FormErr},
      {"two questions", edit([](Message& m) { m.question.push_back(m.question[0]); }), Screen::FormErr},
      {"two answers", edit([&](Message& m) { m.answer = {extra, extra}; }), Screen::FormErr},
      {"two authority", edit([&](Message& m) { m.authority = {extra, extra}; }), Screen::FormErr},
      {"three additional", edit([&](Message& m) { m.additional = {extra, extra, extra}; }), Screen::FormErr},
      {"body cut", [&] {
         auto w = wireOf(ok);
         w.resize(w.size() - 2);
         return w;
       }(), Screen::FormErr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(screen(c.wire), c.want) << c.what;
    if (c.want == Screen::FormErr || c.want == Screen::NotImp) {
      uint8_t out[kHeaderSize];
      ASSERT_EQ(rejectReply(c.wire, c.want, out), kHeaderSize);
      auto rep = parse({out, kHeaderSize});
      ASSERT_TRUE(rep.ok()) << c.what;
      EXPECT_EQ(rep->hdr.id, 0x0102) << c.what;
      EXPECT_TRUE(rep->hdr.qr);
      EXPECT_TRUE(rep->hdr.rd);
      EXPECT_EQ(rep->hdr.rcode, c.want == Screen::FormErr ? rcode::FormErr : rcode::NotImp);
      EXPECT_EQ(rep->hdr.opcode, c.want == Screen::FormErr ? opcode::Query : parse(c.wire)->hdr.opcode) << c.what;
      EXPECT_TRUE(rep->question.empty() && rep->answer.empty() && rep->authority.empty() && rep->additional.empty());
    }
  }
}

TEST(Screening, ScreenedMessagesAreNotCounted) {
  Engine engine(testing::testConfig());
  Handler h(engine);
  uint8_t out[kFastReplyMax];
  size_t n = 0;
  Decision d;
  Message two = query("blocked.test", type::A);
  two.question.push_back(two.question[0]);
  EXPECT_EQ(h.serveFast(wireOf(two), out, n, d), Handler::Step::Reply);
  Message resp = query("blocked.test", type::A);
  resp.hdr.qr = true;
  EXPECT_EQ(h.serveFast(wireOf(resp), out, n, d), Handler::Step::Drop);
  EXPECT_EQ(h.Queries.load(), 0);
  EXPECT_EQ(h.serveFast(wireOf(query("blocked.test", type::A)), out, n, d), Handler::Step::Reply);
  EXPECT_EQ(h.serveFast(wireOf(query("www.site.test", type::A)), out, n, d), Handler::Step::Forward);
  EXPECT_EQ(h.Queries.load(), 2);
  EXPECT_EQ(h.Blocked.load(), 1);
}

}  // namespace
}  // namespace velmo::dns

namespace velmo::dns {
namespace {

// Queries on several threads while the upstream is swapped over and over: each
// query finishes with the upstream it started with, and every one is answered.
TEST(HandlerConcurrency, QueriesDuringUpstreamSwaps) {
  Engine engine(testing::testConfig());
  Handler h(engine, std::chrono::milliseconds(2000));
  auto makeUpstream = [](uint8_t last) {
    auto r = std::make_shared<testing::FakeResolver>();
    r->on("www.site.test.", [last](const Message& q) {
      return testing::replyWith(q, {RR::makeA(q.question[0].name, 60, {192, 0, 2, last})});
    });
    return r;
  };
  h.SetUpstream(makeUpstream(1));
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    for (uint8_t i = 2; !done.load(); ++i) h.SetUpstream(makeUpstream(i));
  });
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Message reply = testing::runCo(h.Resolve(query("www.site.test.", type::A)));
        if (reply.hdr.rcode == rcode::NoError && reply.answer.size() == 1) ++answered;
      }
    });
  }
  for (auto& c : clients) c.join();
  done = true;
  swapper.join();
  EXPECT_EQ(answered.load(), 800);
  EXPECT_EQ(h.Queries.load(), 800);
}

}  // namespace
}  // namespace velmo::dns
