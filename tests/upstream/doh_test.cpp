#include "upstream/doh.h"
#include "upstream/doh_http2.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <future>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "upstream/forward_failures.h"
#include "support/fake_doh.h"
#include "support/fault_proxy.h"

#include "support/coro.h"

namespace velmo::dns {
namespace {

using velmo::testing::FakeDoH;
using velmo::testing::HttpsServer;
using velmo::testing::ScopedEnv;
using velmo::testing::TrustTestCA;

// Every case runs against a server speaking HTTP/1.1 (false) and one speaking
// HTTP/2 (true): the transport takes a different path for each.
class DoHTest : public ::testing::TestWithParam<bool> {
 protected:
  template <class T>
  T run(asio::awaitable<T> a) {
    return loop_.run(std::move(a));
  }

  static Message query(const std::string& name, uint16_t qtype, uint16_t id) {
    Message q;
    q.hdr.id = id;
    q.hdr.rd = true;
    q.question.push_back({*Name::fromText(name), qtype, kClassIN});
    return q;
  }

  static void known(FakeDoH& d) {
    d.set("only-here.test", {"127.0.0.1"});
    d.set("v6only.test", {"::1"});
    d.set("www.example.com", {"93.184.216.34"});
  }

  static bool http2() { return GetParam(); }

  // `n` queries for www.example.com sent at once (IDs 0..n-1), as a page load does.
  std::vector<Result<Message>> together(DoH& doh, int n) {
    std::vector<std::promise<Result<Message>>> replies(n);
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(
          io_,
          [&, i]() -> asio::awaitable<void> {
            replies[i].set_value(co_await doh.Exchange(query("www.example.com.", type::A, uint16_t(i))));
          },
          asio::detached);
    }
    std::vector<Result<Message>> out;
    for (auto& p : replies) out.push_back(p.get_future().get());
    return out;
  }

  TrustTestCA trust_;
  FakeDoH fallback_{false, http2()};
  int known_ = (known(fallback_), 0);
  ScopedEnv fbURL_{"VELMO_GUARD_FALLBACK_URL", fallback_.url()};
  ScopedEnv fbBoot_{"VELMO_GUARD_FALLBACK_BOOTSTRAP", "127.0.0.1"};
  velmo::testing::IoThread loop_;
  asio::io_context& io_ = loop_.io;
};

TEST_P(DoHTest, UnusableConfiguredServersLeaveOnlyTheFallback) {
  FakeDoH primary{false, http2()};
  struct Case {
    std::string url;
    std::vector<std::string> bootstrap;
    size_t servers;
  } cases[] = {
      {primary.url(), {"127.0.0.1"}, 2},
      {"http://doh.test/dns-query", {"127.0.0.1"}, 1},
      {primary.url(), {}, 1},
      {primary.url(), {"doh.example"}, 1},
      {"not a url", {"127.0.0.1"}, 1},
  };
  for (const auto& c : cases) {
    auto doh = DoH::newDoH(io_.get_executor(), c.url, c.bootstrap);
    ASSERT_EQ(doh->servers().size(), c.servers) << c.url;
    EXPECT_EQ(doh->servers().back().url, fallback_.url());
  }
  auto bad = newDoHServer(io_.get_executor(), "http://doh.test/", {"127.0.0.1"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "bad upstream \"http://doh.test/\"");
}

TEST_P(DoHTest, SendsIDZeroAndRestoresTheCallersID) {
  FakeDoH primary{false, http2()};
  known(primary);
  auto doh = DoH::newDoH(io_.get_executor(), primary.url(), {"127.0.0.1"});
  Message q = query("www.example.com.", type::A, 4321);
  auto r = run(doh->Exchange(q));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(primary.lastID.load(), 0);
  EXPECT_EQ(r->hdr.id, 4321);
  EXPECT_EQ(q.hdr.id, 4321);
  ASSERT_EQ(r->answer.size(), 1u);
  EXPECT_EQ(fallback_.requests.load(), 0);
  EXPECT_EQ(primary.lastContentType(), "application/dns-message");
  EXPECT_EQ(primary.lastAccept(), "application/dns-message");
}

TEST_P(DoHTest, BootstrapEntriesThatAreNotAddressesAreIgnored) {
  // The host name among the entries must not spoil the addresses around it:
  // every query goes to the configured server, none to the fallback.
  FakeDoH primary{false, http2()};
  known(primary);
  const std::vector<std::string> lists[] = {
      {"127.0.0.1", "doh.example"},
      {"doh.example", "127.0.0.1"},
      {"not an address", "[::1]", "127.0.0.1", ""},
  };
  for (const auto& bootstrap : lists) {
    auto doh = DoH::newDoH(io_.get_executor(), primary.url(), bootstrap);
    ASSERT_EQ(doh->servers().size(), 2u) << bootstrap[0];
    auto r = run(doh->Exchange(query("www.example.com.", type::A, 9)));
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  EXPECT_EQ(primary.requests.load(), 3);
  EXPECT_EQ(fallback_.requests.load(), 0);
}

TEST_P(DoHTest, FailingServerFallsBackAndTheLastErrorWins) {
  FakeDoH primary{false, http2()};
  primary.status = 503;
  auto doh = DoH::newDoH(io_.get_executor(), primary.url(), {"127.0.0.1"});
  auto r = run(doh->Exchange(query("www.example.com.", type::A, 7)));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(primary.requests.load(), 1);
  EXPECT_EQ(fallback_.requests.load(), 1);

  fallback_.status = 500;
  auto both = run(doh->Exchange(query("www.example.com.", type::A, 7)));
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().text(), "upstream answered 500");
}

TEST_P(DoHTest, TheQueryDeadlineEndsTheExchange) {
  // A primary slower than the time left: its request ends at the deadline and
  // the fallback is not asked; with no time left nothing is asked at all.
  FakeDoH primary{false, http2()};
  known(primary);
  primary.delayMs = 3000;
  auto doh = DoH::newDoH(io_.get_executor(), primary.url(), {"127.0.0.1"});
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run(doh->Exchange(query("www.example.com.", type::A, 7), t0 + std::chrono::milliseconds(500)));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::milliseconds(2500)) << r.error().text();
  EXPECT_EQ(fallback_.requests.load(), 0) << r.error().text();

  const int before = primary.requests.load();
  auto late = run(doh->Exchange(query("www.example.com.", type::A, 8), std::chrono::steady_clock::now()));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), "dns: query deadline exceeded");
  EXPECT_EQ(primary.requests.load(), before);
  EXPECT_EQ(fallback_.requests.load(), 0);
}

TEST_P(DoHTest, IPv6BootstrapIsDialled) {
  FakeDoH primary(/*ipv6=*/true, http2());
  known(primary);
  fallback_.status = 500;
  auto doh = DoH::newDoH(io_.get_executor(), primary.url(), {"::1"});
  auto r = run(doh->Exchange(query("www.example.com.", type::A, 1)));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(primary.requests.load(), 1);
}

TEST_P(DoHTest, LookupIP) {
  FakeDoH primary{false, http2()};
  known(primary);
  auto doh = DoH::newDoH(io_.get_executor(), primary.url(), {"127.0.0.1"});
  auto literal = run(doh->LookupIP("127.0.0.1"));
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(*literal, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(primary.requests.load(), 0);

  auto v6 = run(doh->LookupIP("v6only.test"));
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(*v6, std::vector<std::string>{"::1"});

  auto none = run(doh->LookupIP("nowhere.test"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "no address for nowhere.test");
}

TEST_P(DoHTest, HttpClientResolvesOnlyThroughTheUpstreamAndCaches) {
  FakeDoH primary{false, http2()};
  known(primary);
  std::atomic<int> hits{0};
  HttpsServer site([&](httplib::Server& s) {
    s.Get("/list.txt", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("example.com\n", "text/plain");
    });
  });
  auto doh = DoH::newDoH(io_.get_executor(), primary.url(), {"127.0.0.1"});
  auto client = doh->httpClient(std::chrono::seconds(10));
  // "only-here.test" exists only in the test DoH server: the system resolver
  // could never find it.
  net::Request req;
  req.url = site.url("/list.txt", "only-here.test");
  auto first = client->requestBlocking(req);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->status, 200);
  int lookups = primary.requests.load();
  EXPECT_EQ(lookups, 2);  // A and AAAA
  auto second = client->requestBlocking(req);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(primary.requests.load(), lookups);  // answered from the cache
  EXPECT_EQ(hits.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Protocols, DoHTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Http2" : "Http1"; });

// A server restarting refuses connections for a moment: the queries that
// come meanwhile wait for it instead of going to the fallback. One that stays
// away sends them to the fallback after about a second, not at their deadline.
TEST_P(DoHTest, AServerThatJustBeganToRefuseIsWaitedForBriefly) {
  using namespace std::chrono_literals;
  FakeDoH primary{false, http2()};
  known(primary);
  velmo::testing::FaultProxy proxy(primary.port(), primary.port());
  auto doh = DoH::newDoH(io_.get_executor(), "https://doh.test:" + std::to_string(proxy.port()) + "/dns-query",
                         {"127.0.0.1"});
  ASSERT_TRUE(run(doh->Exchange(query("www.example.com.", type::A, 1))).ok());

  proxy.setMode(velmo::testing::FaultProxy::Mode::gone);  // its connections end, new ones are refused
  // (A query written to the ended connection before the client reads its end
  // may have been answered, and is not sent again: let the client see it.)
  std::this_thread::sleep_for(100ms);
  std::thread back([&] {
    std::this_thread::sleep_for(300ms);
    proxy.setMode(velmo::testing::FaultProxy::Mode::pass);
  });
  auto replies = together(*doh, 20);
  back.join();
  // Every query answered: by the server once it is back, or by the fallback
  // once the server had its hedge delay (the server's own requests wait on).
  for (size_t i = 0; i < replies.size(); ++i) ASSERT_TRUE(replies[i].ok()) << i << ": " << replies[i].error().text();
  EXPECT_GE(primary.requests.load() + fallback_.requests.load(), 21);
  const int fallbackBefore = fallback_.requests.load();

  proxy.setMode(velmo::testing::FaultProxy::Mode::gone);
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(doh->Exchange(query("www.example.com.", type::A, 2)));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(fallback_.requests.load(), fallbackBefore + 1);
  EXPECT_LT(took, 4s);  // not the query's whole 6 s
  // Still refused: the next query goes to the fallback at once.
  t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(doh->Exchange(query("www.example.com.", type::A, 3))).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
  EXPECT_EQ(fallback_.requests.load(), fallbackBefore + 2);
  // A check of the refusing server may still be waiting for a connection:
  // end it, as the service does when it stops, before the loop stops.
  doh->shutdown(1s);
}

// A server ends a kept-alive connection a moment before a query goes out on
// it, while the client has not yet read the end (its loop is held here until
// the end has arrived): the query takes a new connection to the same server,
// as nothing of it was written, and neither fails nor goes to the fallback.
TEST_P(DoHTest, AConnectionTheServerHasJustEndedIsNotUsed) {
  using namespace std::chrono_literals;
  using Mode = velmo::testing::FaultProxy::Mode;
  FakeDoH primary{false, http2()};
  known(primary);
  velmo::testing::FaultProxy proxy(primary.port(), primary.port());  // both modes reach the same server
  auto doh = DoH::newDoH(io_.get_executor(), "https://doh.test:" + std::to_string(proxy.port()) + "/dns-query",
                         {"127.0.0.1"});
  ASSERT_TRUE(run(doh->Exchange(query("www.example.com.", type::A, 1))).ok());
  for (uint16_t id = 2; id < 6; ++id) {
    SCOPED_TRACE(id);
    std::promise<void> release;
    asio::post(io_, [held = release.get_future().share()] { held.wait(); });
    proxy.setMode(id % 2 ? Mode::pass : Mode::divert);  // ends the open connection
    std::this_thread::sleep_for(50ms);                  // its end reaches the client's socket
    std::promise<Result<Message>> reply;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { reply.set_value(co_await doh->Exchange(query("www.example.com.", type::A, id))); },
        asio::detached);
    release.set_value();
    auto r = reply.get_future().get();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->hdr.id, id);
  }
  EXPECT_EQ(primary.requests.load(), 5);
  EXPECT_EQ(fallback_.requests.load(), 0);
}

class DoHHttp2Test : public DoHTest {};

// 200 queries at once to a server taking 100 streams a connection: two
// connections carry them all, not one a query and not one only.
TEST_P(DoHHttp2Test, QueriesAtOnceShareAsFewConnectionsAsTheServerAllows) {
  FakeDoH primary{false, true};
  known(primary);
  auto doh = DoH::newDoH(io_.get_executor(), primary.url(), {"127.0.0.1"});
  constexpr int kQueries = 200;  // more than the streams one connection allows at once
  auto replies = together(*doh, kQueries);
  for (int i = 0; i < kQueries; ++i) {
    const auto& r = replies[i];
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().text();
    EXPECT_EQ(r->hdr.id, i);
    EXPECT_EQ(r->answer.size(), 1u);
  }
  EXPECT_EQ(primary.requests.load(), kQueries);
  EXPECT_EQ(primary.connections(), 2);
  EXPECT_EQ(fallback_.requests.load(), 0);
}

TEST_P(DoHHttp2Test, AConnectionTheServerEndedIsReplaced) {
  FakeDoH primary{false, true};
  known(primary);
  auto doh = DoH::newDoH(io_.get_executor(), primary.url(), {"127.0.0.1"});
  ASSERT_TRUE(run(doh->Exchange(query("www.example.com.", type::A, 1))).ok());
  ASSERT_TRUE(run(doh->Exchange(query("www.example.com.", type::A, 2))).ok());
  EXPECT_EQ(primary.connections(), 1);  // kept and reused
  primary.dropConnections();
  // The transport reads the end at once; the next query then goes out on a
  // new connection to the same server. (A query already written when the end
  // is read may have been answered, and goes to the next server instead: see
  // ARequestTheServerMayHaveAnsweredIsNotSentAgain.)
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto r = run(doh->Exchange(query("www.example.com.", type::A, 3)));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->hdr.id, 3);
  EXPECT_EQ(primary.connections(), 2);
  EXPECT_EQ(fallback_.requests.load(), 0);
}

TEST_P(DoHHttp2Test, ACanceledQueryLeavesTheConnectionUsable) {
  FakeDoH primary{false, true};
  known(primary);
  auto doh = DoH::newDoH(io_.get_executor(), primary.url(), {"127.0.0.1"});
  ASSERT_TRUE(run(doh->Exchange(query("www.example.com.", type::A, 1))).ok());
  primary.delayMs = 300;
  auto raced = run([&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    auto r = co_await (doh->Exchange(query("www.example.com.", type::A, 2)) || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(raced);  // the timer won; the query was dropped
  primary.delayMs = 0;
  auto r = run(doh->Exchange(query("www.example.com.", type::A, 3)));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(primary.connections(), 1);
  EXPECT_EQ(fallback_.requests.load(), 0);
}

// A server that takes one request at a time on a connection (knot-resolver
// does) refuses any stream whose frames arrive amid another's. Each request
// must go out whole, HEADERS and body together, however many are sent at once.
TEST_P(DoHHttp2Test, EachRequestGoesOutWholeToAServerTakingOneAtATime) {
  FakeDoH primary{false, true};
  known(primary);
  primary.http2Server()->oneRequestAtATime = true;
  auto doh = DoH::newDoH(io_.get_executor(), primary.url(), {"127.0.0.1"});
  constexpr int kRounds = 3, kQueries = 250;
  for (int round = 0; round < kRounds; ++round) {
    auto replies = together(*doh, kQueries);
    for (int i = 0; i < kQueries; ++i) {
      ASSERT_TRUE(replies[i].ok()) << "round " << round << ", query " << i << ": " << replies[i].error().text();
      EXPECT_EQ(replies[i]->hdr.id, i);
    }
  }
  EXPECT_EQ(primary.http2Server()->refusedStreams.load(), 0);
  EXPECT_EQ(primary.requests.load(), kRounds * kQueries);
  EXPECT_EQ(fallback_.requests.load(), 0);
}

// Streams above the last one a GOAWAY names were never processed: each is
// sent again on a new connection to the same server, as often as it takes,
// however few requests each connection serves. No request is processed twice
// and none goes to the fallback.
TEST_P(DoHHttp2Test, StreamsAboveAGoAwayGoAgainUntilAnswered) {
  struct Case {
    int goAwayAfter, queries;
  } cases[] = {{150, 400}, {10, 200}, {2, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "GOAWAY after " << c.goAwayAfter);
    FakeDoH primary{false, true};
    known(primary);
    primary.http2Server()->goAwayAfter = c.goAwayAfter;
    auto doh = DoH::newDoH(io_.get_executor(), primary.url(), {"127.0.0.1"});
    auto replies = together(*doh, c.queries);
    for (int i = 0; i < c.queries; ++i) {
      ASSERT_TRUE(replies[i].ok()) << i << ": " << replies[i].error().text();
      EXPECT_EQ(replies[i]->hdr.id, i);
    }
    EXPECT_EQ(primary.requests.load(), c.queries);
    EXPECT_GE(primary.connections(), (c.queries + c.goAwayAfter - 1) / c.goAwayAfter);
    EXPECT_EQ(fallback_.requests.load(), 0);
  }
}

// A server that goes away after every 10 requests, under steady load (100
// queries in flight, each answered one starting the next): the requests a
// GOAWAY left unprocessed go out again before those that came after them.
// Sent after the newer ones, each would sit beyond the next connection's
// first ten streams and be refused again, round after round, while the
// server answered the others. Measured: how many queries started after a
// query before it was answered, at most; waiting its turn, that is about one
// window of queries in flight.
TEST_P(DoHHttp2Test, RequestsAGoAwayLeftUnprocessedKeepTheirPlace) {
  FakeDoH primary{false, true};
  known(primary);
  primary.http2Server()->goAwayAfter = 10;
  auto doh = DoH::newDoH(io_.get_executor(), primary.url(), {"127.0.0.1"});
  constexpr int kInFlight = 100, kEach = 15;
  std::atomic<int> started{0}, failed{0}, overtakenMost{0};
  std::promise<void> done;
  std::atomic<int> workers{kInFlight};
  for (int w = 0; w < kInFlight; ++w) {
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) {
            const int mine = started++;
            auto r = co_await doh->Exchange(query("www.example.com.", type::A, uint16_t(mine)));
            if (!r) ++failed;
            const int overtaken = started.load() - mine - 1;
            for (int m = overtakenMost.load(); overtaken > m && !overtakenMost.compare_exchange_weak(m, overtaken);) {
            }
          }
          if (--workers == 0) done.set_value();
        },
        asio::detached);
  }
  done.get_future().wait();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(primary.requests.load(), kInFlight * kEach);
  EXPECT_LE(overtakenMost.load(), 3 * kInFlight);
  std::printf("[ figures  ] queries started after one before its answer, at most: %d\n", overtakenMost.load());
}

// A request that reached the server, whose connection then ended with no
// answer, may have been answered: it is never sent to that server again, even
// on a connection that had served before. The next server answers it, and
// the failure is counted as a lost request.
TEST_P(DoHHttp2Test, ARequestTheServerMayHaveAnsweredIsNotSentAgain) {
  FakeDoH primary{false, true};
  known(primary);
  auto doh = DoH::newDoH(io_.get_executor(), primary.url(), {"127.0.0.1"});
  ASSERT_TRUE(run(doh->Exchange(query("www.example.com.", type::A, 1))).ok());
  const auto lostBefore = forwardFailures().count(ForwardFailure::lost);
  primary.dropNext = 1;
  auto r = run(doh->Exchange(query("www.example.com.", type::A, 2)));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->hdr.id, 2);
  EXPECT_EQ(primary.requests.load(), 2);  // the first query and the dropped one, once
  EXPECT_EQ(fallback_.requests.load(), 1);
  EXPECT_EQ(forwardFailures().count(ForwardFailure::lost), lostBefore + 1);
  // The server is used again for the next query.
  ASSERT_TRUE(run(doh->Exchange(query("www.example.com.", type::A, 3))).ok());
  EXPECT_EQ(primary.requests.load(), 3);
}

// Until a new connection has read the server's SETTINGS the client does not
// know how many streams it may open: it sends a few requests and holds the
// rest. Once a server has said it allows fewer, later connections to it send
// no more than that. The server here allows one stream at a time, refusing
// any beyond it.
TEST_P(DoHHttp2Test, ANewConnectionSendsNoMoreThanTheServerAllows) {
  FakeDoH primary{false, true};
  known(primary);
  primary.http2Server()->maxStreams = 1;
  auto doh = DoH::newDoH(io_.get_executor(), primary.url(), {"127.0.0.1"});
  constexpr int kQueries = 20;
  auto ask = [&] {
    auto replies = together(*doh, kQueries);
    for (int i = 0; i < kQueries; ++i) {
      ASSERT_TRUE(replies[i].ok()) << i << ": " << replies[i].error().text();
      EXPECT_EQ(replies[i]->hdr.id, i);
    }
  };
  ask();
  // The first connection: a few before the SETTINGS, the rest after.
  const int firstRefused = primary.http2Server()->refusedStreams.load();
  EXPECT_LE(firstRefused, int(doh::kStreamsBeforeSettings) - 1);
  // A new connection to the same server: one stream until its SETTINGS.
  doh->dropConnections();
  ask();
  EXPECT_EQ(primary.http2Server()->refusedStreams.load(), firstRefused);
  EXPECT_EQ(primary.requests.load(), 2 * kQueries);
  EXPECT_EQ(fallback_.requests.load(), 0);
}

// The most connections the transport keeps to one server when requests wait
// for streams (its kMaxHttp2Connections).
constexpr int kMaxConnectionsPerServer = 4;

// Requests waiting for a stream on a connection that carries as many as the
// server allows (its answers are slow) go out on another connection to the
// same server, up to a small bound, rather than waiting their turn.
TEST_P(DoHHttp2Test, RequestsWaitingForStreamsOpenAnotherConnectionUpToABound) {
  FakeDoH primary{false, true};
  known(primary);
  constexpr int kStreams = 10;
  primary.http2Server()->maxStreams = kStreams;
  auto doh = DoH::newDoH(io_.get_executor(), primary.url(), {"127.0.0.1"});
  // One connection, its SETTINGS read.
  ASSERT_TRUE(run(doh->Exchange(query("www.example.com.", type::A, 1))).ok());
  ASSERT_EQ(primary.connections(), 1);
  // Slow enough to hold its streams, quicker than the hedge delay, so that
  // the waiting queries see answers come and do not turn to the fallback.
  primary.http2Server()->answerDelay = std::chrono::milliseconds(150);

  // Half a connection's worth more than one carries: one more connection.
  auto burst = together(*doh, kStreams + kStreams / 2);
  for (size_t i = 0; i < burst.size(); ++i) {
    ASSERT_TRUE(burst[i].ok()) << i << ": " << burst[i].error().text();
    EXPECT_EQ(burst[i]->hdr.id, i);
  }
  EXPECT_EQ(primary.connections(), 2);

  // Far more than the bound's connections carry: no more than the bound, and
  // every query answered as streams come free.
  constexpr int kMany = 6 * kStreams;
  auto many = together(*doh, kMany);
  for (int i = 0; i < kMany; ++i) {
    ASSERT_TRUE(many[i].ok()) << i << ": " << many[i].error().text();
    EXPECT_EQ(many[i]->hdr.id, i);
  }
  EXPECT_GE(primary.connections(), 2);
  EXPECT_LE(primary.connections(), kMaxConnectionsPerServer);
  EXPECT_EQ(primary.http2Server()->refusedStreams.load(), 0);
  EXPECT_EQ(primary.requests.load(), 1 + kStreams + kStreams / 2 + kMany);
  EXPECT_EQ(fallback_.requests.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Only, DoHHttp2Test, ::testing::Values(true),
                         [](const auto&) { return std::string("Http2"); });

// Failed forwards are counted by reason and logged at most once a minute
// while they occur, and the rest at stop; a quiet minute logs nothing.
TEST(ForwardFailures, CountsByReasonAndLogsAtMostOnceAMinute) {
  using namespace std::chrono_literals;
  ForwardFailures f;
  LogCapture log;
  const auto t0 = ForwardFailures::Clock::now();
  const Error refused = Error::WithDetail(std::string("POST https://doh.test/dns-query: stream closed by the server (REFUSED_STREAM)"),
                                          ForwardFailure::refused);
  f.failed(reasonOf(refused), refused, t0);  // the first one is logged at once
  f.failed(ForwardFailure::timeout, Error::New("t"), t0 + 1s);
  f.failed(ForwardFailure::refused, refused, t0 + 2s);
  f.unanswered(t0 + 2s);
  f.flush(t0 + 30s);  // not a minute yet
  EXPECT_EQ(log.count("forward: "), 1u);
  EXPECT_TRUE(log.contains("forward: 1 request failed (refused 1); last: POST "
                           "https://doh.test/dns-query: stream closed by the server (REFUSED_STREAM)"))
      << ::testing::PrintToString(log.lines());

  f.flush(t0 + 61s);  // the rest of the burst, once the minute is over
  EXPECT_EQ(log.count("forward: "), 2u);
  EXPECT_TRUE(log.contains("forward: 2 requests failed in the last 61 s (timeout 1, refused 1), 1 query unanswered"))
      << ::testing::PrintToString(log.lines());

  f.flush(t0 + 200s);  // nothing since: nothing to say
  f.failed(ForwardFailure::status, Error::WithDetail(std::string("upstream answered 503"), ForwardFailure::status),
           t0 + 201s);
  f.failed(ForwardFailure::status, Error::New("upstream answered 503"), t0 + 202s);
  EXPECT_EQ(log.count("forward: "), 3u);
  EXPECT_TRUE(log.contains("forward: 1 request failed in the last 140 s (status 1); last: "
                           "upstream answered 503"))
      << ::testing::PrintToString(log.lines());

  // At stop, the rest is logged however recent the last line.
  f.logRest(t0 + 203s);
  EXPECT_EQ(log.count("forward: "), 4u);
  EXPECT_TRUE(log.contains("forward: 1 request failed in the last 2 s (status 1)"))
      << ::testing::PrintToString(log.lines());
  f.logRest(t0 + 204s);  // nothing left: nothing to say
  EXPECT_EQ(log.count("forward: "), 4u);

  EXPECT_EQ(f.count(ForwardFailure::refused), 2);
  EXPECT_EQ(f.count(ForwardFailure::timeout), 1);
  EXPECT_EQ(f.count(ForwardFailure::status), 2);
  EXPECT_EQ(f.count(ForwardFailure::lost), 0);
  EXPECT_EQ(f.unansweredCount(), 1);
  // Errors without a reason of their own count as other.
  EXPECT_EQ(reasonOf(Error::New("x")), ForwardFailure::other);
}

}  // namespace
}  // namespace velmo::dns
