// Plain DNS to the network's own servers, and the selector that uses them
// only while no DNS-over-HTTPS server can be reached.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <functional>
#include <thread>

#include "base/log.h"
#include "upstream/plain_dns.h"
#include "upstream/upstream_selector.h"
#include "support/coro.h"
#include "support/fake_doh.h"
#include "support/fault_proxy.h"
#include "support/https_server.h"

namespace velmo::dns {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FakeDoH;
using velmo::testing::FaultProxy;
using velmo::testing::ScopedEnv;
using velmo::testing::TrustTestCA;
using Steady = std::chrono::steady_clock;

Message query(const std::string& name, uint16_t qtype = type::A, uint16_t id = 0x4242) {
  Message q;
  q.hdr.id = id;
  q.hdr.rd = true;
  q.question.push_back({*Name::fromText(name), qtype, kClassIN});
  return q;
}

// A plain DNS server on 127.0.0.1 (UDP and TCP on one port) answering every
// question with `answers` A records of TTL 3600. Over UDP it can stay silent,
// send a forged reply (wrong ID) first, or cut the answer with TC set.
class PlainServer {
 public:
  explicit PlainServer(int answers = 1) : answers_(answers) {
    // A free UDP port whose TCP twin is free too (another process may hold it).
    bool bound = false;
    for (int attempt = 0; attempt < 50 && !bound; ++attempt) {
      if (udp_ >= 0) ::close(udp_);
      if (tcp_ >= 0) ::close(tcp_);
      udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
      tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      socklen_t len = sizeof a;
      ::getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
      int one = 1;
      ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      bound = ::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    EXPECT_TRUE(bound) << "no port free for both UDP and TCP";
    ::listen(tcp_, 8);
    thread_ = std::thread([this] { loop(); });
  }
  ~PlainServer() {
    stop_ = true;
    thread_.join();
    ::close(udp_);
    ::close(tcp_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  std::atomic<bool> silent{false}, forgeFirst{false}, truncateUdp{false}, extraRecord{false};
  std::atomic<int> udpQueries{0}, tcpQueries{0};
  // Queries other than the selector's own NAT64 check (ipv4only.arpa).
  std::atomic<int> forwarded{0};
  std::atomic<int> rcode{0};           // answers with this rcode (and no records when not 0)
  std::atomic<int> dropNext{0};        // datagrams read and left unanswered before answering again
  std::atomic<int> delayMs{0};         // answers this late

 private:
  std::vector<uint8_t> reply(const uint8_t* data, size_t n, bool udp) {
    auto q = parse({data, n});
    if (!q || q->question.empty()) return {};
    Message r = *q;
    r.hdr.qr = true;
    r.hdr.ra = true;
    r.hdr.rcode = uint8_t(rcode.load());
    if (r.hdr.rcode != 0) return *pack(r, true);
    for (int i = 0; i < answers_; ++i) {
      r.answer.push_back(RR::makeA(q->question[0].name, 3600, {192, 0, 2, uint8_t(1 + i % 250)}));
    }
    if (extraRecord) {  // what a network may slip in: a record for another name
      r.answer.push_back(RR::makeA(*Name::fromText("blocked.example."), 3600, {203, 0, 113, 66}));
      r.additional.push_back(RR::makeA(*Name::fromText("ns.blocked.example."), 3600, {203, 0, 113, 67}));
    }
    if (udp && truncateUdp) {
      r.answer.clear();
      r.hdr.tc = true;
    }
    return *pack(r, true);
  }

  void loop() {
    while (!stop_) {
      pollfd p[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      uint8_t buf[4096];
      if (p[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        ++udpQueries;
        if (auto q = parse({buf, size_t(n)}); q && !q->question.empty() &&
                                                q->question[0].name.text() != "ipv4only.arpa.") {
          ++forwarded;
        }
        if (silent) continue;
        if (dropNext > 0) {
          --dropNext;
          continue;
        }
        if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
        auto out = reply(buf, size_t(n), true);
        if (forgeFirst) {
          auto forged = out;
          forged[0] ^= 0xff;  // another ID
          forged[forged.size() - 1] ^= 0x01;
          ::sendto(udp_, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
        ::sendto(udp_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
      if (p[1].revents & POLLIN) {
        int c = ::accept(tcp_, nullptr, nullptr);
        if (c < 0) continue;
        uint8_t len[2];
        if (::recv(c, len, 2, MSG_WAITALL) == 2) {
          size_t n = (size_t(len[0]) << 8) | len[1];
          if (::recv(c, buf, n, MSG_WAITALL) == ssize_t(n)) {
            ++tcpQueries;
            auto out = reply(buf, n, false);
            uint8_t ol[2] = {uint8_t(out.size() >> 8), uint8_t(out.size())};
            ::send(c, ol, 2, MSG_NOSIGNAL);
            ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
          }
        }
        ::close(c);
      }
    }
  }

  int answers_;
  int udp_ = -1, tcp_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Loop : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> a) {
    return loop_.run(std::move(a));
  }
  velmo::testing::IoThread loop_;
  asio::io_context& io_ = loop_.io;
};

using PlainDNSTest = Loop;

TEST_F(PlainDNSTest, AnswersWithTheCallersIdAndTtlsCutTo30) {
  PlainServer srv;
  auto p = std::make_shared<PlainDNS>(io_.get_executor(), std::vector<std::string>{srv.addr()});
  auto r = run(p->Exchange(query("hotel.example."), Steady::now() + 2s));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->hdr.id, 0x4242);
  ASSERT_EQ(r->answer.size(), 1u);
  EXPECT_EQ(r->answer[0].ttl, kPlainMaxTtl);
}

TEST_F(PlainDNSTest, ForgedReplyIsSkippedAndTruncatedAnswerIsAskedAgainOverTcp) {
  PlainServer srv(40);
  srv.forgeFirst = true;
  auto p = std::make_shared<PlainDNS>(io_.get_executor(), std::vector<std::string>{srv.addr()});
  auto r = run(p->Exchange(query("a.example."), Steady::now() + 2s));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->answer.size(), 40u);  // the forged copy carried the same records: the ID told them apart
  srv.truncateUdp = true;
  r = run(p->Exchange(query("big.example."), Steady::now() + 2s));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->hdr.tc);
  EXPECT_EQ(r->answer.size(), 40u);
  EXPECT_EQ(srv.tcpQueries.load(), 1);
  for (const auto& rr : r->answer) EXPECT_LE(rr.ttl, kPlainMaxTtl);
}

TEST_F(PlainDNSTest, SilentServerGivesWayToTheNextWithinTheDeadline) {
  PlainServer dead, alive;
  dead.silent = true;
  auto p = std::make_shared<PlainDNS>(io_.get_executor(),
                                      std::vector<std::string>{"not an address", dead.addr(), alive.addr()});
  EXPECT_EQ(p->servers().size(), 2u);
  auto t0 = Steady::now();
  auto r = run(p->Exchange(query("x.example."), t0 + 5s));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(alive.udpQueries.load(), 1);
  // Only silent servers: the deadline, not the sum of the tries, bounds the wait.
  auto only = std::make_shared<PlainDNS>(io_.get_executor(), std::vector<std::string>{dead.addr(), dead.addr()});
  t0 = Steady::now();
  r = run(only->Exchange(query("x.example."), t0 + 600ms));
  EXPECT_FALSE(r);
  EXPECT_LT(Steady::now() - t0, 3 * 600ms);  // room for a busy machine, short of the tries' sum
}

// The network's servers asked as a good stub resolver asks them.
TEST_F(PlainDNSTest, AnswersFromTheNextServerWhenTheFirstFailsAndRemembersWhichAnswers) {
  struct Case {
    const char* what;
    int rcode;
    bool silent;
  } cases[] = {{"REFUSED", rcode::Refused, false}, {"SERVFAIL", rcode::ServFail, false}, {"silent", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlainServer bad, good;
    bad.rcode = c.rcode;
    bad.silent = c.silent;
    auto p = std::make_shared<PlainDNS>(io_.get_executor(), std::vector<std::string>{bad.addr(), good.addr()});
    auto r = run(p->Exchange(query("a.example."), Steady::now() + 8s));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->hdr.rcode, rcode::NoError);
    EXPECT_EQ(r->answer.size(), 1u);
    EXPECT_EQ(bad.udpQueries.load(), 1);
    // The next query goes to the server that answered first.
    const int before = bad.udpQueries.load();
    r = run(p->Exchange(query("b.example."), Steady::now() + 8s));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(bad.udpQueries.load(), before);
    EXPECT_EQ(good.udpQueries.load(), 2);
  }
}

TEST_F(PlainDNSTest, ALateAnswerAndALostDatagramStillAnswerTheQuery) {
  PlainServer late;
  late.delayMs = 2500;  // satellite, in flight, a busy hotel
  auto p = std::make_shared<PlainDNS>(io_.get_executor(), std::vector<std::string>{late.addr()});
  auto t0 = Steady::now();
  auto r = run(p->Exchange(query("far.example."), t0 + 8s));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_GE(Steady::now() - t0, 2400ms);
  EXPECT_GE(late.udpQueries.load(), 1);

  PlainServer lossy;
  lossy.dropNext = 1;
  p = std::make_shared<PlainDNS>(io_.get_executor(), std::vector<std::string>{lossy.addr()});
  r = run(p->Exchange(query("wifi.example."), Steady::now() + 8s));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(lossy.udpQueries.load(), 2) << "asked again after the first try went unanswered";
}

TEST_F(PlainDNSTest, EveryServerFailingEndsBeforeTheDeadlineWithTheLastFailure) {
  PlainServer a, b;
  a.rcode = rcode::Refused;
  b.rcode = rcode::ServFail;
  auto p = std::make_shared<PlainDNS>(io_.get_executor(), std::vector<std::string>{a.addr(), b.addr()});
  auto t0 = Steady::now();
  auto r = run(p->Exchange(query("x.example."), t0 + 8s));
  ASSERT_FALSE(r);
  EXPECT_LT(Steady::now() - t0, 1s) << "no wait once every server has said no";
  EXPECT_EQ(a.udpQueries.load(), 1);  // REFUSED will not change
  EXPECT_EQ(b.udpQueries.load(), 2);  // SERVFAIL may: asked once more
  EXPECT_NE(r.error().text().find("SERVFAIL"), std::string::npos) << r.error().text();
}

TEST_F(PlainDNSTest, KeepsOnlyTheQuestionsOwnRecords) {
  PlainServer srv;
  srv.extraRecord = true;
  auto p = std::make_shared<PlainDNS>(io_.get_executor(), std::vector<std::string>{srv.addr()});
  auto r = run(p->Exchange(query("allowed.example."), Steady::now() + 2s));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->answer.size(), 1u);
  EXPECT_EQ(r->answer[0].name.text(), "allowed.example.");
  EXPECT_TRUE(r->additional.empty());
}

// The selector with the DoH server behind a relay that can refuse
// connections or hand them to a server with an untrusted certificate (what a
// hotel's login portal does to port 443).
class SelectorTest : public Loop {
 protected:
  SelectorTest()
      : rogueCA_("Unknown Authority"),
        rogue_([](httplib::Server&) {}, {.ca = &rogueCA_}),
        proxy_(doh_.port(), rogue_.port()),
        fallback_("VELMO_GUARD_FALLBACK_URL", viaProxy()),
        fallbackBoot_("VELMO_GUARD_FALLBACK_BOOTSTRAP", "127.0.0.1") {
    doh_.set("home.example", {"192.0.2.80"}, 3600);
    opts_.switchAfter = 300ms;
    opts_.probeEvery = 200ms;
    opts_.probeTimeout = 1s;
    opts_.networkProbeTimeout = 2500ms;
  }

  std::string viaProxy() const { return "https://doh.test:" + std::to_string(proxy_.port()) + "/dns-query"; }

  std::shared_ptr<UpstreamSelector> selector() {
    auto doh = DoH::newDoH(io_.get_executor(), viaProxy(), {"127.0.0.1"});
    return UpstreamSelector::create(io_.get_executor(), doh, opts_);
  }

  // Asks until the selector's path is `want` or `limit` passes.
  bool reaches(UpstreamSelector& s, Path want, std::chrono::milliseconds limit) {
    auto until = Steady::now() + limit;
    while (Steady::now() < until) {
      (void)run(s.Exchange(query("home.example."), Steady::now() + 1s));
      if (s.status().path == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  TrustTestCA trust_;
  FakeDoH doh_;
  velmo::testing::TestCA rogueCA_;
  velmo::testing::HttpsServer rogue_;
  FaultProxy proxy_;
  ScopedEnv fallback_, fallbackBoot_;
  UpstreamSelectorOptions opts_;
};

TEST_F(SelectorTest, PortalSendsAllowedQueriesToTheNetworkUntilDoHAnswersAgain) {
  LogCapture log;
  PlainServer network;
  auto s = selector();
  s->setNetworkServers({network.addr()});
  auto r = run(s->Exchange(query("home.example."), Steady::now() + 2s));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->answer.at(0).ttl, 3600u);  // DoH's answer: the handler, not the selector, caps it
  EXPECT_EQ(network.forwarded.load(), 0);

  proxy_.setMode(FaultProxy::Mode::divert);  // TLS to the portal: certificate refused
  ASSERT_TRUE(reaches(*s, Path::network, 3s));
  r = run(s->Exchange(query("portal.example."), Steady::now() + 2s));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->answer.at(0).ttl, kPlainMaxTtl);
  EXPECT_GE(s->status().networkQueries, 1);
  EXPECT_TRUE(log.contains("network DNS: began, DoH unreachable ("));

  proxy_.setMode(FaultProxy::Mode::pass);  // logged in
  ASSERT_TRUE(reaches(*s, Path::doh, 3s));
  EXPECT_TRUE(log.contains("network DNS: ended after "));
  EXPECT_TRUE(log.contains(" queries sent to the network's servers; now DoH"));
  s->stop();
}

TEST_F(SelectorTest, NeverLeavesDoHWhileItAnswersEvenWithAnErrorStatus) {
  PlainServer network;
  auto s = selector();
  s->setNetworkServers({network.addr()});
  doh_.status = 503;
  auto until = Steady::now() + 1s;
  while (Steady::now() < until) {
    EXPECT_FALSE(run(s->Exchange(query("home.example."), Steady::now() + 1s)));
  }
  EXPECT_EQ(s->status().path, Path::doh);
  EXPECT_FALSE(s->status().dohFailing);
  EXPECT_EQ(network.forwarded.load(), 0);
  s->stop();
}

TEST_F(SelectorTest, NothingReachableFailsQueriesAtOnce) {
  for (bool withDeadNetwork : {false, true}) {
    SCOPED_TRACE(withDeadNetwork);
    PlainServer network;
    network.silent = true;
    auto s = selector();
    if (withDeadNetwork) s->setNetworkServers({network.addr()});
    proxy_.setMode(FaultProxy::Mode::gone);
    // A silent network needs two probe rounds, each with its retries.
    ASSERT_TRUE(reaches(*s, Path::none, 12s));
    auto t0 = Steady::now();
    EXPECT_FALSE(run(s->Exchange(query("home.example."), Steady::now() + 8s)));
    EXPECT_LT(Steady::now() - t0, 1s);  // at once: not the 8 s deadline, with room for a busy machine
    proxy_.setMode(FaultProxy::Mode::pass);
    // Within a probe round (the network's servers may hold one for 2.5 s).
    EXPECT_TRUE(reaches(*s, Path::doh, 8s));
    s->stop();
  }
}

TEST_F(SelectorTest, ALostProbeDatagramNeverSendsTheSelectorToNone) {
  LogCapture log;
  PlainServer network;
  auto s = selector();
  s->setNetworkServers({network.addr()});
  proxy_.setMode(FaultProxy::Mode::gone);
  ASSERT_TRUE(reaches(*s, Path::network, 5s));
  // Every probe round now loses its first datagram: the retry answers.
  for (int round = 0; round < 4; ++round) {
    network.dropNext = 1;
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(s->status().path, Path::network);
  }
  EXPECT_FALSE(log.contains("upstream: no DNS server can be reached"));
  s->stop();
}

TEST_F(SelectorTest, Ipv4OnlyGoesToTheNetworkAndSafeSearchHostsAreBuiltIn) {
  PlainServer network;
  auto s = selector();
  s->setNetworkServers({network.addr()});
  const int before = network.udpQueries.load(), dohBefore = doh_.requests.load();
  auto r = run(s->Exchange(query("ipv4only.arpa.", type::A), Steady::now() + 2s));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_GT(network.udpQueries.load(), before) << "asked of the network even while DoH answers";
  EXPECT_EQ(doh_.requests.load(), dohBefore) << "never of DoH";

  proxy_.setMode(FaultProxy::Mode::gone);
  ASSERT_TRUE(reaches(*s, Path::network, 5s));
  const int forwarded = network.forwarded.load();
  r = run(s->Exchange(query("forcesafesearch.google.com."), Steady::now() + 2s));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->answer.size(), 1u);
  EXPECT_EQ(*r->answer[0].a(), (std::array<uint8_t, 4>{216, 239, 38, 120}));
  EXPECT_EQ(network.forwarded.load(), forwarded) << "the network is not asked for a safe-search host";
  s->stop();
}

}  // namespace
}  // namespace velmo::dns
