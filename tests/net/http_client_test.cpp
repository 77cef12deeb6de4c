// The HTTP client against real HTTPS servers on loopback.
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "support/https_server.h"

namespace velmo::net {
namespace {

using namespace std::chrono_literals;
using testing::HttpsOptions;
using testing::HttpsServer;

// What a server saw of the requests made to it.
struct Seen {
  struct Req {
    std::string method, path, body, remoteAddr;
    int remotePort = 0;
    httplib::Headers headers;
  };
  std::mutex mu;
  std::vector<Req> reqs;

  void add(const httplib::Request& r) {
    std::lock_guard lock(mu);
    reqs.push_back({r.method, r.path, r.body, r.remote_addr, r.remote_port, r.headers});
  }
  std::vector<Req> all() {
    std::lock_guard lock(mu);
    return reqs;
  }
  Req last() {
    std::lock_guard lock(mu);
    return reqs.empty() ? Req{} : reqs.back();
  }
};

// Routes most tests share: /echo answers "<method>:<body>", /status/N answers N.
void commonRoutes(httplib::Server& s, Seen& seen) {
  auto echo = [&seen](const httplib::Request& req, httplib::Response& res) {
    seen.add(req);
    res.set_content(req.method + ":" + req.body, "text/plain");
  };
  s.Get("/echo", echo);
  s.Post("/echo", echo);
  s.Put("/echo", echo);
  s.Get(R"(/status/(\d+))", [&seen](const httplib::Request& req, httplib::Response& res) {
    seen.add(req);
    res.status = std::stoi(req.matches[1]);
    res.set_content("status body", "text/plain");
  });
}

std::string percentEncode(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Resolves every name to `addresses` (IP literals to themselves), counting lookups.
  std::shared_ptr<HostResolver> resolverTo(std::vector<std::string> addresses) {
    return cachingResolver([this, addresses](std::string) -> asio::awaitable<Result<std::vector<std::string>>> {
      ++lookups_;
      co_return addresses;
    });
  }

  Options opts(std::shared_ptr<HostResolver> r, std::chrono::milliseconds requestTimeout = 10s) {
    Options o;
    o.connectTimeout = 2s;
    o.tlsTimeout = 2s;
    o.requestTimeout = requestTimeout;
    o.maxIdle = 16;
    o.idleTimeout = 90s;
    o.resolver = std::move(r);
    return o;
  }

  std::unique_ptr<HttpClient> client(std::shared_ptr<HostResolver> r, std::chrono::milliseconds timeout = 10s) {
    return std::make_unique<HttpClient>(io_.get_executor(), opts(std::move(r), timeout));
  }

  // Runs the coroutine request on the loop and waits for it.
  Result<Response> fetch(HttpClient& c, Request req) {
    std::promise<Result<Response>> p;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { p.set_value(co_await c.request(req)); }, asio::detached);
    return p.get_future().get();
  }
  Result<Response> get(HttpClient& c, const std::string& url) { return fetch(c, Request{.url = url}); }

  static Failure::Kind kind(const Error& e) {
    auto f = e.as<Failure>();
    return f ? f->kind : Failure::Other;
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  testing::TrustTestCA trust_;  // before any client: the client reads it when built
  std::atomic<int> lookups_{0};
};

TEST_F(HttpClientTest, GetPostStatusAndConnectionReuse) {
  Seen seen;
  HttpsServer srv([&](httplib::Server& s) { commonRoutes(s, seen); });
  auto c = client(resolverTo({"127.0.0.1"}));

  auto r = get(*c, srv.url("/echo"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GET:");
  EXPECT_EQ(r->contentType, "text/plain");
  EXPECT_EQ(r->url, srv.url("/echo"));
  EXPECT_FALSE(r->truncated);

  r = fetch(*c, Request{.method = "POST",
                        .url = srv.url("/echo", "api.test"),
                        .headers = {{"Content-Type", "application/json"}, {"X-Extra", "1"}},
                        .body = R"({"a":1})"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, R"(POST:{"a":1})");
  auto last = seen.last();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(last.headers.find("X-Extra")->second, "1");
  EXPECT_EQ(last.headers.count("Expect"), 0u);

  r = fetch(*c, Request{.method = "PUT", .url = srv.url("/echo"), .body = "x"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "PUT:x");

  // An error status is an answer, not a failure.
  r = get(*c, srv.url("/status/503"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "status body");

  // One connection served the requests to 127.0.0.1 one after another.
  auto all = seen.all();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].remotePort, all[2].remotePort);
  EXPECT_EQ(all[2].remotePort, all[3].remotePort);
}

// Transfers run on reused curl handles: nothing of one request (method, body,
// headers) may reach the next one on the same client.
TEST_F(HttpClientTest, NothingCarriesOverToTheNextRequest) {
  Seen seen;
  HttpsServer srv([&](httplib::Server& s) { commonRoutes(s, seen); });
  auto c = client(resolverTo({"127.0.0.1"}));
  // curl's own Content-Type for a body whose type the caller did not give.
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    Request req;
    std::string method, body, contentType;  // what the server must see ("": no Content-Type)
    std::vector<std::string> headers;       // of X-One and X-Two: these only
  };
  std::vector<Case> cases = {
      {{.method = "POST",
        .url = srv.url("/echo"),
        .headers = {{"Content-Type", "application/json"}, {"X-One", "1", true}},
        .body = "abc"},
       "POST", "abc", "application/json", {"X-One"}},
      {{.url = srv.url("/echo")}, "GET", "", "", {}},
      {{.method = "PUT", .url = srv.url("/echo", "api.test"), .headers = {{"X-Two", "2"}}, .body = "x"},
       "PUT", "x", form, {"X-Two"}},
      {{.method = "HEAD", .url = srv.url("/echo")}, "HEAD", "", "", {}},
      {{.method = "POST", .url = srv.url("/echo"), .body = "second"}, "POST", "second", form, {}},
      {{.url = srv.url("/echo")}, "GET", "", "", {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(std::to_string(i) + ": " + k.method);
    auto r = fetch(*c, k.req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, k.method == "HEAD" ? "" : k.method + ":" + k.body);
    auto last = seen.last();
    EXPECT_EQ(last.method, k.method);
    EXPECT_EQ(last.body, k.body);
    EXPECT_EQ(last.headers.count("Content-Type"), k.contentType.empty() ? 0u : 1u);
    if (!k.contentType.empty()) {
      EXPECT_EQ(last.headers.find("Content-Type")->second, k.contentType);
    }
    for (const char* h : {"X-One", "X-Two"}) {
      bool want = std::find(k.headers.begin(), k.headers.end(), h) != k.headers.end();
      EXPECT_EQ(last.headers.count(h), want ? 1u : 0u) << h;
    }
  }
  EXPECT_EQ(seen.all().size(), cases.size());
}

TEST_F(HttpClientTest, DecodesGzipBodies) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "blocked-" + std::to_string(i) + ".example\n";
  std::string acceptEncoding;
  HttpsServer srv([&](httplib::Server& s) {
    s.Get("/list.txt", [&](const httplib::Request& req, httplib::Response& res) {
      acceptEncoding = req.get_header_value("Accept-Encoding");
      res.set_header("Content-Encoding", "gzip");
      res.set_content(testing::gzip(text), "application/octet-stream");
    });
  });
  auto c = client(resolverTo({"127.0.0.1"}));
  auto r = get(*c, srv.url("/list.txt", "lists.test"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(acceptEncoding.find("gzip"), std::string::npos);
  EXPECT_EQ(r->body, text);
}

TEST_F(HttpClientTest, BodyCapTruncatesWithoutError) {
  const std::string big(1 << 20, 'b');
  HttpsServer srv([&](httplib::Server& s) {
    s.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(big, "application/octet-stream");
    });
    s.Get("/gz", [&](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(testing::gzip(big), "application/octet-stream");
    });
  });
  auto c = client(resolverTo({"127.0.0.1"}));
  struct Case {
    const char* path;
    size_t cap;
    size_t want;
    bool truncated;
  };
  for (Case k : {Case{"/big", big.size(), big.size(), false}, Case{"/big", big.size() - 1, big.size() - 1, true},
                 Case{"/big", 10, 10, true}, Case{"/gz", 4096, 4096, true},  // the cap counts decoded bytes
                 Case{"/big", 0, 0, true}}) {
    SCOPED_TRACE(std::string(k.path) + " cap " + std::to_string(k.cap));
    auto r = fetch(*c, Request{.url = srv.url(k.path), .maxBody = k.cap});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), k.want);
    EXPECT_EQ(r->truncated, k.truncated);
  }
  // The client goes on working after a transfer it cut short.
  auto r = get(*c, srv.url("/big"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body.size(), big.size());
}

TEST_F(HttpClientTest, SlowBodyHitsTheRequestTimeout) {
  HttpsServer srv([&](httplib::Server& s) {
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      auto sent = std::make_shared<int>(0);
      res.set_chunked_content_provider("application/octet-stream", [sent](size_t, httplib::DataSink& sink) {
        if (++*sent > 50) {  // 5 s at most
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(100ms);
        return sink.write("x", 1);
      });
    });
  });
  auto c = client(resolverTo({"127.0.0.1"}), 600ms);
  auto started = std::chrono::steady_clock::now();
  auto r = get(*c, srv.url("/slow"));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(kind(r.error()), Failure::Timeout) << r.error().text();
  EXPECT_NE(r.error().text().find("timeout"), std::string::npos) << r.error().text();
  EXPECT_GE(took, 550ms);
  EXPECT_LT(took, 3s);
}

TEST_F(HttpClientTest, CertificateMustChainToATrustedAuthority) {
  Seen seen;
  testing::TestCA stranger("Stranger CA");
  HttpsServer untrusted([&](httplib::Server& s) { commonRoutes(s, seen); }, HttpsOptions{.ca = &stranger});
  auto c = client(resolverTo({"127.0.0.1"}));
  auto r = get(*c, untrusted.url("/echo"));
  ASSERT_FALSE(r);
  EXPECT_EQ(kind(r.error()), Failure::Tls) << r.error().text();

  // A name the certificate does not carry.
  HttpsServer trusted([&](httplib::Server& s) { commonRoutes(s, seen); });
  r = get(*c, trusted.url("/echo", "not-in-cert.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(kind(r.error()), Failure::Tls) << r.error().text();

  // The test CA is trusted only through VELMO_GUARD_CA_FILE.
  {
    testing::ScopedEnv noExtraCA("VELMO_GUARD_CA_FILE", "");
    auto plain = client(resolverTo({"127.0.0.1"}));
    r = get(*plain, trusted.url("/echo"));
    ASSERT_FALSE(r);
    EXPECT_EQ(kind(r.error()), Failure::Tls) << r.error().text();
  }
  EXPECT_TRUE(get(*c, trusted.url("/echo")));
  EXPECT_EQ(seen.all().size(), 1u);
}

TEST_F(HttpClientTest, NamesResolveOnlyThroughTheResolver) {
  Seen seen;
  HttpsServer srv([&](httplib::Server& s) { commonRoutes(s, seen); });

  // A name the system does not know works through the client's resolver.
  auto c = client(pinnedResolver("only-here.test", {"127.0.0.1"}));
  auto r = get(*c, srv.url("/echo", "only-here.test"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "GET:");
  EXPECT_EQ(seen.last().headers.find("Host")->second, "only-here.test:" + std::to_string(srv.port()));

  // A pinned client reaches no other host, not even an IP literal.
  for (std::string host : {"other.test", "localhost", "127.0.0.1"}) {
    r = get(*c, srv.url("/echo", host));
    ASSERT_FALSE(r) << host;
    EXPECT_EQ(r.error().text(), "unexpected host " + host);
  }

  // The resolver's answer wins over the system's: "localhost" sent to
  // 127.0.0.2, where nothing listens, fails to connect.
  auto wrong = client(pinnedResolver("localhost", {"127.0.0.2"}));
  r = get(*wrong, srv.url("/echo", "localhost"));
  ASSERT_FALSE(r);
  EXPECT_EQ(kind(r.error()), Failure::Connect) << r.error().text();
  EXPECT_NE(r.error().text().find("refused"), std::string::npos) << r.error().text();

  // Resolver failures come back as they are.
  auto failing = client(cachingResolver([](std::string host) -> asio::awaitable<Result<std::vector<std::string>>> {
    co_return Error::New("no address for " + host);
  }));
  r = get(*failing, srv.url("/echo", "lists.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no address for lists.test");
}

TEST_F(HttpClientTest, CachingResolverLooksUpOnceAndForgetsDeadAddresses) {
  Seen seen;
  HttpsServer srv([&](httplib::Server& s) { commonRoutes(s, seen); });
  // First answer: only an address where nothing listens; later: the server.
  std::vector<std::vector<std::string>> answers = {{"127.0.0.2"}, {"127.0.0.3", "127.0.0.1"}};
  std::vector<std::string> asked;
  auto resolver = cachingResolver([&](std::string host) -> asio::awaitable<Result<std::vector<std::string>>> {
    asked.push_back(host);
    co_return answers[std::min(asked.size(), answers.size()) - 1];
  });
  auto c = client(resolver);

  auto r = get(*c, srv.url("/echo", "Lists.Test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(kind(r.error()), Failure::Connect) << r.error().text();

  // The dead entry was dropped: asked again, the second address of the new
  // answer serves, and from then on the cache answers.
  for (int i = 0; i < 3; ++i) {
    r = get(*c, srv.url("/echo", "lists.test"));
    ASSERT_TRUE(r) << r.error().text();
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"lists.test", "lists.test"}));

  // IP literals are never looked up.
  ASSERT_TRUE(get(*c, srv.url("/echo", "127.0.0.1")));
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(HttpClientTest, DialsIPv6AddressesInBrackets) {
  Seen seen;
  HttpsServer srv([&](httplib::Server& s) { commonRoutes(s, seen); }, HttpsOptions{.ipv6 = true});
  auto c = client(pinnedResolver("doh.test", {"::1"}));
  auto r = get(*c, srv.url("/echo", "doh.test"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(seen.last().remoteAddr, "::1");

  // An IPv6 literal URL host.
  auto literal = client(resolverTo({}));
  r = get(*literal, srv.url("/echo", "::1"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(seen.last().remoteAddr, "::1");
  EXPECT_EQ(lookups_, 0);

  // Mixed lists: a dead IPv4 address first, then IPv6.
  auto mixed = client(pinnedResolver("doh.test", {"127.0.0.2", "::1"}));
  r = get(*mixed, srv.url("/echo", "doh.test"));
  EXPECT_TRUE(r) << r.error().text();
}

TEST_F(HttpClientTest, RedirectsKeepSecretsAtTheirOrigin) {
  Seen seen;
  HttpsServer srv([&](httplib::Server& s) {
    commonRoutes(s, seen);
    // /go?code=N&to=URL answers N with Location URL.
    auto go = [&](const httplib::Request& req, httplib::Response& res) {
      seen.add(req);
      res.status = std::stoi(req.get_param_value("code"));
      res.set_header("Location", req.get_param_value("to"));
    };
    s.Get("/go", go);
    s.Post("/go", go);
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
  });
  auto c = client(resolverTo({"127.0.0.1"}));
  auto via = [&](int code, const std::string& to) {
    return srv.url("/go?code=" + std::to_string(code) + "&to=" + percentEncode(to), "api.test");
  };
  const std::vector<Header> headers = {
      {"apikey", "secret-key", true}, {"x-velmo-device", "device-token", true}, {"x-plain", "p"}};

  struct Case {
    std::string name;
    int code;
    std::string to;
    std::string method;  // after the redirect
    std::string body;    // as the target saw it
    bool secrets;
  };
  const std::string same = srv.url("/echo", "api.test");
  for (const Case& k : std::vector<Case>{
           {"same origin, relative", 302, "/echo", "GET", "", true},
           {"same origin, absolute", 307, same, "POST", "payload", true},
           {"other host, same port", 307, srv.url("/echo", "other.test"), "POST", "payload", false},
           {"other host, 301", 301, srv.url("/echo", "other.test"), "GET", "", false},
           {"303 turns POST into GET", 303, same, "GET", "", true},
           {"308 keeps POST", 308, srv.url("/echo", "127.0.0.1"), "POST", "payload", false},
       }) {
    SCOPED_TRACE(k.name);
    auto r = fetch(*c, Request{.method = "POST", .url = via(k.code, k.to), .headers = headers, .body = "payload"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, k.method + ":" + k.body);
    auto target = seen.last();
    EXPECT_EQ(target.path, "/echo");
    EXPECT_EQ(target.headers.count("apikey"), k.secrets ? 1u : 0u);
    EXPECT_EQ(target.headers.count("x-velmo-device"), k.secrets ? 1u : 0u);
    EXPECT_EQ(target.headers.count("x-plain"), 1u);
    EXPECT_EQ(r->url.substr(0, 8), "https://");
    EXPECT_NE(r->url.find("/echo"), std::string::npos);
  }

  // The final status is the final answer's, also when it is an error.
  auto r = fetch(*c, Request{.url = via(302, srv.url("/status/404"))});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 404);

  r = get(*c, srv.url("/loop"));
  ASSERT_FALSE(r);
  EXPECT_EQ(kind(r.error()), Failure::TooManyRedirects) << r.error().text();

  // A pinned client does not follow a redirect to another host.
  auto pinned = client(pinnedResolver("api.test", {"127.0.0.1"}));
  r = get(*pinned, via(302, srv.url("/echo", "other.test")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unexpected host other.test");
}

// A server whose /hang answers headers, then holds the body back until the
// client goes away (or 5 s pass); `gone` is set when a write fails.
struct HangingServer {
  std::atomic<bool> entered{false}, gone{false};
  HttpsServer srv{[this](httplib::Server& s) {
    s.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      entered = true;
      auto ticks = std::make_shared<int>(0);
      // Not a text type: the server would gzip it and hold the bytes back.
      res.set_chunked_content_provider("application/octet-stream", [this, ticks](size_t, httplib::DataSink& sink) {
        if (++*ticks > 100) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(50ms);
        if (!sink.write(" ", 1)) {
          gone = true;
          return false;
        }
        return true;
      });
    });
  }};
  void waitEntered() {
    for (int i = 0; i < 500 && !entered; ++i) std::this_thread::sleep_for(10ms);
  }
  bool waitGone(std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end && !gone;) {
      std::this_thread::sleep_for(10ms);
    }
    return gone;
  }
};

TEST_F(HttpClientTest, CancellationDropsTheTransferAtOnce) {
  HangingServer hang;
  auto c = client(resolverTo({"127.0.0.1"}));
  asio::cancellation_signal signal;
  std::promise<Result<Response>> p;
  auto strand = asio::make_strand(io_);
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        // A named request: g++ 12 mishandles class prvalues passed inside a co_await.
        Request req{.url = hang.srv.url("/hang")};
        p.set_value(co_await c->request(std::move(req)));
      },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  hang.waitEntered();
  ASSERT_TRUE(hang.entered);
  auto started = std::chrono::steady_clock::now();
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto r = p.get_future().get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(kind(r.error()), Failure::Canceled) << r.error().text();
  EXPECT_TRUE(hang.waitGone(2s)) << "the connection was not closed";

  // A deadline raced against the request cancels it the same way.
  using namespace asio::experimental::awaitable_operators;
  std::promise<bool> timedOut;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
        Request req{.url = hang.srv.url("/hang")};
        auto res = co_await (c->request(std::move(req)) || t.async_wait(asio::use_awaitable));
        timedOut.set_value(res.index() == 1);
      },
      asio::detached);
  EXPECT_TRUE(timedOut.get_future().get());

  // The client still works.
  Seen seen;
  HttpsServer srv([&](httplib::Server& s) { commonRoutes(s, seen); });
  EXPECT_TRUE(get(*c, srv.url("/echo")));
}

// curl's timer is kept armed for its earliest expiry and only moved sooner: a
// request with a nearer limit that starts later must still end first, and the
// earlier one must still end at its own limit after that.
TEST_F(HttpClientTest, OverlappingRequestLimits) {
  // Two servers: curl would hold a second request to the first one back until
  // it knows whether that connection multiplexes, and not time it meanwhile.
  HangingServer hangLong, hangShort;
  auto c = client(resolverTo({"127.0.0.1"}));
  auto launch = [&](HangingServer& hang, std::chrono::milliseconds limit, std::promise<Result<Response>>& p) {
    asio::co_spawn(
        io_,
        [&, limit]() -> asio::awaitable<void> {
          Request req{.url = hang.srv.url("/hang"), .timeout = limit};
          p.set_value(co_await c->request(std::move(req)));
        },
        asio::detached);
  };
  std::promise<Result<Response>> longP, shortP;
  auto longF = longP.get_future(), shortF = shortP.get_future();
  launch(hangLong, 2500ms, longP);
  hangLong.waitEntered();
  launch(hangShort, 300ms, shortP);
  ASSERT_EQ(shortF.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(longF.wait_for(0s), std::future_status::timeout) << "the longer limit ended first";
  auto r = shortF.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(kind(r.error()), Failure::Timeout) << r.error().text();
  ASSERT_EQ(longF.wait_for(10s), std::future_status::ready) << "the longer limit never ended";
  r = longF.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(kind(r.error()), Failure::Timeout) << r.error().text();
}

TEST_F(HttpClientTest, BlockingCallsAndStopTokens) {
  Seen seen;
  HttpsServer srv([&](httplib::Server& s) { commonRoutes(s, seen); });
  auto c = client(resolverTo({"127.0.0.1"}));
  auto r = c->requestBlocking(Request{.method = "POST", .url = srv.url("/echo"), .body = "b"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "POST:b");

  HangingServer hang;
  StopSource stop;
  std::thread stopper([&] {
    hang.waitEntered();
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  r = c->requestBlocking(Request{.url = hang.srv.url("/hang")}, stop.get_token());
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(kind(r.error()), Failure::Canceled) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  // Already stopped: nothing is sent.
  size_t before = seen.all().size();
  r = c->requestBlocking(Request{.url = srv.url("/echo")}, stop.get_token());
  EXPECT_FALSE(r);
  EXPECT_EQ(seen.all().size(), before);
}

TEST_F(HttpClientTest, ManyConcurrentRequestsOnOneClient) {
  Seen seen;
  HttpsServer srv([&](httplib::Server& s) { commonRoutes(s, seen); });
  // The test server takes few connections at once (its listen backlog is 5),
  // so the client queues requests for at most 4 connections per host.
  auto o = opts(resolverTo({"127.0.0.1"}));
  o.maxPerHost = 4;
  auto c = std::make_unique<HttpClient>(io_.get_executor(), o);
  constexpr int kN = 60;
  std::vector<std::promise<Result<Response>>> results(kN);
  for (int i = 0; i < kN; ++i) {
    asio::co_spawn(
        io_,
        [&, i]() -> asio::awaitable<void> {
          Request req{
              .method = "POST", .url = srv.url("/echo", i % 2 ? "doh.test" : "lists.test"), .body = std::to_string(i)};
          results[i].set_value(co_await c->request(std::move(req)));
        },
        asio::detached);
  }
  std::vector<Result<Response>> got;
  for (auto& p : results) got.push_back(p.get_future().get());  // all of them before any check ends the test
  for (int i = 0; i < kN; ++i) {
    ASSERT_TRUE(got[i]) << i << ": " << got[i].error().text();
    EXPECT_EQ(got[i]->body, "POST:" + std::to_string(i));
  }
  auto all = seen.all();
  EXPECT_EQ(all.size(), static_cast<size_t>(kN));
  std::set<int> connections;
  for (auto& r : all) connections.insert(r.remotePort);
  // The server ends a connection after 5 requests, so at least 12 are needed;
  // without reuse there would be 60.
  EXPECT_LE(connections.size(), 20u) << "connections were not reused";
}

}  // namespace
}  // namespace velmo::net
