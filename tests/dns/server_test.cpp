// Real listeners on loopback asked by dig and kdig, and peers that misbehave.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string_view>
#include <thread>

#include "wire/limits.h"
#include "dns_fixture.h"

namespace velmo::dns {
namespace {

using testing::dig;
using testing::kdig;
using testing::N;

class ServedTest : public ::testing::Test {
 protected:
  ServedTest() : s(std::chrono::milliseconds(400)) {
    auto& r = *s.resolver;
    r.on("www.site.test.", [](const Message& q) {
      return testing::replyWith(q, {RR::makeA(q.question[0].name, 86400, {192, 0, 2, 1}),
                                    RR::makeA(q.question[0].name, 20, {192, 0, 2, 2})});
    });
    r.on("safe.search.test.", [](const Message& q) {
      return testing::replyWith(q, {RR::makeA(q.question[0].name, 600, {192, 0, 2, 9})});
    });
    r.on("large.test.", [](const Message& q) {
      std::vector<RR> rrs;
      for (int i = 0; i < 40; ++i) rrs.push_back(RR::makeA(q.question[0].name, 60, {10, 0, 0, uint8_t(i)}));
      return testing::replyWith(q, std::move(rrs));
    });
    r.on("slow.test.", [](const Message& q) { return testing::replyWith(q, {}); });
    r.slow("slow.test.", std::chrono::seconds(30));
  }
  void SetUp() override { ASSERT_EQ(s.servers.size(), 2u) << "could not listen"; }

  testing::Served s;
};

TEST_F(ServedTest, HealthProbeCanaryAndBlockedAnswers) {
  auto health = dig(s.port, "GUARD.VELMO.INVALID. TXT");
  EXPECT_EQ(health.status, "NOERROR") << health.raw;
  ASSERT_EQ(health.answerLines.size(), 1u) << health.raw;
  EXPECT_EQ(health.answerLines[0], "GUARD.VELMO.INVALID. 0 IN TXT \"velmo-guard\" \"0.5.2\"");
  auto healthTcp = kdig(s.port, "+tcp guard.velmo.invalid TXT");
  ASSERT_EQ(healthTcp.answerLines.size(), 1u) << healthTcp.raw;
  EXPECT_TRUE(answeringOn("127.0.0.1:" + std::to_string(s.port)));

  EXPECT_EQ(dig(s.port, "mask.icloud.com A").status, "NXDOMAIN");
  EXPECT_EQ(kdig(s.port, "use-application-dns.net AAAA").status, "NXDOMAIN");

  auto a = dig(s.port, "www.blocked.test A");
  ASSERT_EQ(a.answerLines.size(), 1u) << a.raw;
  EXPECT_EQ(a.answerLines[0], "www.blocked.test. 60 IN A 0.0.0.0");
  EXPECT_TRUE(a.hasFlag("qr") && a.hasFlag("rd") && a.hasFlag("ra") && !a.hasFlag("aa")) << a.flags;
  auto aaaa = kdig(s.port, "+tcp blocked.test AAAA");
  ASSERT_EQ(aaaa.answerLines.size(), 1u) << aaaa.raw;
  EXPECT_EQ(aaaa.answerLines[0], "blocked.test. 60 IN AAAA ::");
  auto mx = dig(s.port, "blocked.test MX");
  EXPECT_EQ(mx.status, "NOERROR");
  EXPECT_EQ(mx.answers, 0);
  EXPECT_EQ(s.handler.Blocked.load(), 5);
  EXPECT_EQ(s.resolver->calls.load(), 0);
}

TEST_F(ServedTest, RewriteAndForwardedAnswers) {
  auto rw = dig(s.port, "search.test A");
  ASSERT_EQ(rw.answerLines.size(), 2u) << rw.raw;
  EXPECT_EQ(rw.answerLines[0], "search.test. 300 IN CNAME safe.search.test.");
  EXPECT_EQ(rw.answerLines[1], "safe.search.test. 600 IN A 192.0.2.9");
  EXPECT_EQ(dig(s.port, "search.test TXT").answers, 0);

  // The fake upstream answers with another ID: dig only accepts the reply
  // when it carries its own ID back.
  auto fw = dig(s.port, "www.site.test A");
  ASSERT_EQ(fw.answerLines.size(), 2u) << fw.raw;
  EXPECT_EQ(fw.answerLines[0], "www.site.test. 300 IN A 192.0.2.1");
  EXPECT_EQ(fw.answerLines[1], "www.site.test. 20 IN A 192.0.2.2");
  auto fwTcp = kdig(s.port, "+tcp www.site.test A");
  EXPECT_EQ(fwTcp.answers, 2) << fwTcp.raw;
}

TEST_F(ServedTest, TruncationFollowsTheClientsPayloadSize) {
  const struct {
    const char* args;
    bool tc;
  } cases[] = {
      {"+noedns +ignore large.test A", true},
      {"+bufsize=300 +ignore large.test A", true},  // below 512 counts as 512
      {"+bufsize=4096 +ignore large.test A", false},
      {"+tcp +noedns large.test A", false},
  };
  for (const auto& c : cases) {
    auto r = dig(s.port, c.args);
    EXPECT_EQ(r.status, "NOERROR") << r.raw;
    EXPECT_EQ(r.hasFlag("tc"), c.tc) << c.args << "\n" << r.raw;
    if (c.tc) {
      EXPECT_GT(r.answers, 0) << c.args;
      EXPECT_LT(r.answers, 40) << c.args;
      EXPECT_LE(r.size, 512) << c.args;
      EXPECT_GT(r.size + 16, 512) << c.args << ": as many records as fit";
    } else {
      EXPECT_EQ(r.answers, 40) << c.args << "\n" << r.raw;
    }
  }
  EXPECT_EQ(kdig(s.port, "+tcp large.test A").answers, 40);
}

TEST_F(ServedTest, ScreeningOverTheWire) {
  auto two = dig(s.port, "+opcode=2 www.site.test A");  // STATUS
  EXPECT_EQ(two.status, "NOTIMP") << two.raw;

  Message q = testing::query("www.blocked.test", type::A, 0x7777);
  Message none = q;
  none.question.clear();
  Message twice = q;
  twice.question.push_back(q.question[0]);
  for (const Message* m : {&none, &twice}) {
    auto rep = testing::udpAsk(s.port, *pack(*m, true));
    ASSERT_TRUE(rep.has_value());
    auto p = parse(*rep);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->hdr.rcode, rcode::FormErr);
    EXPECT_EQ(p->hdr.id, 0x7777);
  }
  Message resp = q;
  resp.hdr.qr = true;
  EXPECT_FALSE(testing::udpAsk(s.port, *pack(resp, true), 300).has_value());
  EXPECT_EQ(s.handler.Queries.load(), 0);  // none reached the handler's count
}

TEST_F(ServedTest, SlowUpstreamGivesServfailAtTheDeadline) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = dig(s.port, "slow.test A");
  EXPECT_EQ(r.status, "SERVFAIL") << r.raw;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  // The exchange was held to the query's deadline and gave up at it.
  EXPECT_EQ(s.resolver->gaveUp.load(), 1);
}

TEST_F(ServedTest, BurstsFromSeveralPeersEachGetTheirOwnAnswers) {
  // Many datagrams waiting at once, from several sockets: whether taken in
  // batches or one per call, each answer goes back to the peer that asked.
  constexpr int kPeers = 4, kEach = 40;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s.port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  std::vector<int> fds;
  for (int p = 0; p < kPeers; ++p) fds.push_back(::socket(AF_INET, SOCK_DGRAM, 0));
  for (int i = 0; i < kEach; ++i) {
    for (int p = 0; p < kPeers; ++p) {
      auto q = *pack(testing::query("www.blocked.test", type::A, uint16_t(p * 1000 + i)), true);
      ::sendto(fds[p], q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  }
  for (int p = 0; p < kPeers; ++p) {
    std::set<uint16_t> ids;
    std::vector<uint8_t> buf(4096);
    pollfd pf{fds[p], POLLIN, 0};
    while (ids.size() < size_t(kEach) && ::poll(&pf, 1, 2000) == 1) {
      const ssize_t n = ::recv(fds[p], buf.data(), buf.size(), 0);
      ASSERT_GT(n, 0);
      auto m = parse({buf.data(), size_t(n)});
      ASSERT_TRUE(m.ok());
      EXPECT_EQ(m->hdr.id / 1000, p) << "answer sent to the wrong peer";
      EXPECT_EQ(m->answer.size(), 1u);
      ids.insert(m->hdr.id);
    }
    EXPECT_EQ(ids.size(), size_t(kEach)) << "peer " << p;
    ::close(fds[p]);
  }
}

TEST(UdpIO, FollowsTheBuildAndTheSetting) {
  // The forced run of these tests (VELMO_GUARD_UDP_PORTABLE=1) must really
  // take the one-per-call path, or it would test the batched one twice.
  const char* force = std::getenv("VELMO_GUARD_UDP_PORTABLE");
  if (force && std::string_view(force) == "1") {
    EXPECT_EQ(udpIO(), UdpIO::Single);
  } else {
#if defined(__linux__)
    EXPECT_EQ(udpIO(), UdpIO::Batch);  // the default build on Linux
#else
    EXPECT_EQ(udpIO(), UdpIO::Single);
#endif
  }
}

// The UDP listener holds a burst of as many queries as may be in flight:
// its receive buffer is sized, not left at the system's default (which
// dropped queries at 300 outstanding).
TEST_F(ServedTest, TheUdpListenerHoldsABurstOfTheInFlightCap) {
  int found = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    int type = 0;
    socklen_t len = sizeof type;
    sockaddr_storage ss{};
    socklen_t alen = sizeof ss;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &alen) != 0 || ss.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port) != s.port) continue;
    int rcvbuf = 0;
    len = sizeof rcvbuf;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len), 0);
    EXPECT_GE(rcvbuf, kUdpReceiveBuffer);
    ++found;
  }
  EXPECT_EQ(found, 1);
}

// ---- bad peers ----

TEST_F(ServedTest, RandomBytesAndBadDatagramsDoNotHurt) {
  std::mt19937 rng(42);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s.port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  auto valid = *pack(testing::query("www.blocked.test", type::A), true);
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> b;
    if (i % 3 == 0) {
      b.resize(rng() % 600);
      for (auto& x : b) x = uint8_t(rng());
    } else {
      b = valid;  // a valid query with a few bytes flipped or cut
      b.resize(rng() % (b.size() + 1));
      for (int k = 0; k < 3 && !b.empty(); ++k) b[rng() % b.size()] = uint8_t(rng());
    }
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // A datagram over 512 bytes is cut to 512: the body no longer parses.
  Message big = testing::query("www.blocked.test", type::A);
  big.additional.push_back(RR{N("pad.test"), 65280, kClassIN, 0, std::string(600, 'p')});
  // (The flood may have filled the socket's receive buffer: ask again.)
  std::optional<std::vector<uint8_t>> bigRep;
  for (int i = 0; i < 5 && !bigRep; ++i) bigRep = testing::udpAsk(s.port, *pack(big, true));
  ASSERT_TRUE(bigRep.has_value());
  EXPECT_EQ(parse(*bigRep)->hdr.rcode, rcode::FormErr);
  ::close(fd);
  EXPECT_EQ(dig(s.port, "www.blocked.test A").answers, 1);
  EXPECT_TRUE(answeringOn("127.0.0.1:" + std::to_string(s.port)));
}

TEST_F(ServedTest, TcpPeersThatStallAreClosed) {
  // One that sends nothing, one that drips a byte at a time, one that
  // announces 65535 bytes and sends three: all are closed after the first
  // message's 2 seconds, while others are answered meanwhile.
  const int silent = testing::tcpConnect(s.port);
  const int drip = testing::tcpConnect(s.port);
  const int liar = testing::tcpConnect(s.port);
  ASSERT_GE(silent, 0);
  ASSERT_GE(drip, 0);
  ASSERT_GE(liar, 0);
  const uint8_t prefix[5] = {0xFF, 0xFF, 1, 2, 3};
  ::send(liar, prefix, sizeof prefix, 0);
  const auto t0 = std::chrono::steady_clock::now();
  const auto q = *pack(testing::query("www.blocked.test", type::A), true);
  std::vector<uint8_t> framed = {0, uint8_t(q.size())};
  framed.insert(framed.end(), q.begin(), q.end());
  bool dripClosed = false;
  for (size_t i = 0; i < framed.size() && !dripClosed; ++i) {
    ::send(drip, &framed[i], 1, MSG_NOSIGNAL);
    dripClosed = testing::closedWithin(drip, 400);
  }
  EXPECT_EQ(dig(s.port, "+tcp www.blocked.test A").answers, 1);
  EXPECT_TRUE(dripClosed || testing::closedWithin(drip, 3000));
  EXPECT_TRUE(testing::closedWithin(silent, 3000));
  EXPECT_TRUE(testing::closedWithin(liar, 3000));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GT(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  for (int fd : {silent, drip, liar}) ::close(fd);
}

TEST_F(ServedTest, TcpConnectionServesManyMessagesThenCloses) {
  const int fd = testing::tcpConnect(s.port);
  ASSERT_GE(fd, 0);
  int answered = 0;
  for (int i = 0; i < kTcpMaxQueries + 5; ++i) {
    const auto q = *pack(testing::query("www.blocked.test", type::A, uint16_t(i)), true);
    std::vector<uint8_t> framed = {0, uint8_t(q.size())};
    framed.insert(framed.end(), q.begin(), q.end());
    if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) < 0) break;
    uint8_t buf[2 + 512];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 2) break;
    auto rep = parse({buf + 2, size_t(n - 2)});
    if (!rep.ok() || rep->hdr.id != uint16_t(i)) break;
    ++answered;
  }
  EXPECT_EQ(answered, kTcpMaxQueries);
  ::close(fd);
}

TEST_F(ServedTest, ManyIdleTcpConnectionsAreBoundedAndOthersAnswered) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<int> fds;
  for (size_t i = 0; i < kMaxTcpConnections + 100; ++i) {
    const int fd = testing::tcpConnect(s.port);
    if (fd >= 0) fds.push_back(fd);
  }
  ASSERT_EQ(fds.size(), kMaxTcpConnections + 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  size_t open = 0;
  for (int fd : fds) open += !testing::closedWithin(fd, 0);
  EXPECT_LE(open, kMaxTcpConnections);
  // Unless the first ones already reached their 2 s, only what the cap
  // needed was closed (the oldest idle ones).
  if (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(1500)) {
    EXPECT_GE(open, kMaxTcpConnections - 2);
    EXPECT_TRUE(testing::closedWithin(fds.front(), 0));
    EXPECT_FALSE(testing::closedWithin(fds.back(), 0));
  }
  // New clients still get answers, over TCP and UDP.
  EXPECT_EQ(dig(s.port, "+tcp www.blocked.test A").answers, 1);
  EXPECT_EQ(dig(s.port, "www.blocked.test A").answers, 1);
  for (int fd : fds) ::close(fd);
}

TEST_F(ServedTest, ShutdownStopsAnswering) {
  for (auto& srv : s.servers) srv->Shutdown();
  EXPECT_FALSE(answeringOn("127.0.0.1:" + std::to_string(s.port)));
  EXPECT_LT(testing::tcpConnect(s.port), 0);
}

}  // namespace
}  // namespace velmo::dns
