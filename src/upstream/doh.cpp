#include "upstream/doh.h"

#include <arpa/inet.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <random>

#include "base/settings.h"
#include "upstream/forward_failures.h"
#include "upstream/hedging.h"
#include "net/url.h"

namespace velmo::dns {

namespace {

uint16_t randomID() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return uint16_t(rng());
}

// What a check of a server asks: a name every resolver answers at once (the
// computer's own portal check asks it too).
constexpr const char* kCheckName = "captive.apple.com.";
constexpr std::chrono::milliseconds kCheckTimeout{3000};

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string quoted(const std::string& s) { return fmt::format("\"{}\"", s); }

std::string ipText(const uint8_t* bytes, int family) {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(family, bytes, buf, sizeof buf)) return {};
  return buf;
}

}  // namespace

Result<dohServer> newDoHServer(asio::any_io_executor ex, const std::string& url,
                               const std::vector<std::string>& bootstrap) {
  // Only the entries that are IP addresses are dialled, in their order; a
  // host name among them is ignored rather than spoiling the whole list.
  std::vector<std::string> addresses;
  for (const std::string& b : bootstrap) {
    if (net::isIPLiteral(b)) addresses.push_back(b);
  }
  auto parts = net::parseURL(url);
  if (!parts || parts->scheme != "https" || addresses.empty()) {
    return Error::New("bad upstream " + quoted(url));
  }
  net::Options o;
  o.connectTimeout = kDoHConnectTimeout;
  o.tlsTimeout = kDoHTLSTimeout;
  o.requestTimeout = kDoHRequestTimeout;
  o.maxIdle = kDoHMaxIdle;
  o.idleTimeout = kDoHIdleTimeout;
  o.tryHttp2 = true;
  o.resolver = net::pinnedResolver(parts->host, addresses);
  DoHTransportOptions t;
  t.connectTimeout = kDoHConnectTimeout;
  t.tlsTimeout = kDoHTLSTimeout;
  t.maxIdle = kDoHMaxIdle;
  t.idleTimeout = kDoHIdleTimeout;
  t.maxReply = kDoHMaxReply;
  auto transport = std::make_shared<DoHTransport>(ex, url, std::move(addresses), t);
  return dohServer{url, std::move(transport), std::make_shared<net::HttpClient>(std::move(ex), std::move(o))};
}

asio::awaitable<Result<Message>> exchange(const dohServer& server, const Message& query, Resolver::Deadline deadline) {
  auto limit = kDoHRequestTimeout;
  if (deadline != Resolver::kNoDeadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return Error::WithDetail(std::string("dns: query deadline exceeded"), ForwardFailure::timeout);
    limit = std::min(left, kDoHRequestTimeout);
  }
  Message copy = query;
  copy.hdr.id = 0;
  auto wire = pack(copy, true);
  if (!wire) co_return wire.error();
  auto sent = co_await server.transport->post(std::string(wire->begin(), wire->end()),
                                              std::chrono::steady_clock::now() + limit);
  if (!sent) co_return sent.error();
  int status = sent->status;
  std::string reply = std::move(sent->body);
  if (isRedirect(status)) {
    net::Request req;
    req.method = "POST";
    req.url = server.url;
    req.body.assign(wire->begin(), wire->end());
    req.maxBody = kDoHMaxReply;
    req.headers.push_back({"Content-Type", "application/dns-message", false});
    req.headers.push_back({"Accept", "application/dns-message", false});
    req.timeout = limit;
    auto res = co_await server.client->request(std::move(req));
    if (!res) co_return res.error();
    status = static_cast<int>(res->status);
    reply = std::move(res->body);
  }
  if (status != 200) co_return Error::WithDetail(fmt::format("upstream answered {}", status), ForwardFailure::status);
  auto parsed = parse({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
  if (!parsed) co_return Error::WithDetail(parsed.error().text(), ForwardFailure::malformed);
  parsed->hdr.id = query.hdr.id;
  co_return std::move(*parsed);
}

std::shared_ptr<DoH> DoH::newDoH(asio::any_io_executor ex, const std::string& url,
                                 const std::vector<std::string>& bootstrap) {
  std::vector<dohServer> servers;
  std::pair<std::string, std::vector<std::string>> specs[] = {{url, bootstrap},
                                                              {fallbackURL(), fallbackBootstrap()}};
  for (auto& [u, b] : specs) {
    if (auto s = newDoHServer(ex, u, b)) servers.push_back(std::move(*s));
  }
  return std::shared_ptr<DoH>(new DoH(std::move(ex), std::move(servers)));
}

bool cannotReach(const Error& err) {
  switch (reasonOf(err)) {
    case ForwardFailure::timeout:
    case ForwardFailure::connect:
    case ForwardFailure::tls:
    case ForwardFailure::silent:
      return true;
    default:
      return false;
  }
}

bool unreachableFailure(const Error& err) { return cannotReach(err) || reasonOf(err) == ForwardFailure::lost; }

asio::awaitable<Result<Message>> DoH::Exchange(const Message& query, Deadline deadline) {
  bool unreachable = false;
  co_return co_await Exchange(query, deadline, unreachable);
}

asio::awaitable<Result<Message>> DoH::Exchange(const Message& query, Deadline deadline, bool& unreachable,
                                               std::function<void()> overdue) {
  unreachable = false;
  if (servers_.empty()) co_return Error::New("no upstream");
  // The servers that answer first, in their order; then those that went
  // down, whose due checks start now (a fast server ahead of them would
  // otherwise keep them from ever showing they are back).
  std::vector<const dohServer*> order;
  order.reserve(servers_.size());
  for (const auto& s : servers_) {
    if (!s.health->down()) order.push_back(&s);
  }
  for (const auto& s : servers_) {
    if (!s.health->down()) continue;
    order.push_back(&s);
    if (s.health->claimCheck()) {
      asio::co_spawn(ex_, [self = shared_from_this(), &s]() -> asio::awaitable<void> {
        co_await self->check(s, kCheckTimeout);
      }, asio::detached);
    }
  }
  auto q = std::make_shared<const Message>(query);
  std::vector<HedgeAttempt> attempts;
  attempts.reserve(order.size());
  for (const dohServer* s : order) {
    // The attempt keeps this upstream alive: a losing request may end after
    // the query has its answer and the upstream has been replaced.
    attempts.push_back({[self = shared_from_this(), s, q, deadline] { return exchange(*s, *q, deadline); },
                        s->health->hedgeDelay(),
                        [h = s->health](std::chrono::steady_clock::time_point t) { return h->answeredSince(t); }});
  }
  bool allUnreachable = true, canceled = false;
  auto report = [&](size_t i, const Result<Message>& r, std::chrono::steady_clock::duration took, bool lostRace) {
    ServerHealth& h = *order[i]->health;
    if (r) return h.answered(took);
    if (lostRace) {
      // Slower than its hedge delay while another answered, and silent all
      // that time: down until a check shows it answers.
      if (!h.answeredSince(std::chrono::steady_clock::now() - took)) h.failed();
      return;
    }
    const Error& err = r.error();
    if (auto f = err.as<net::Failure>(); f && f->kind == net::Failure::Canceled) {
      canceled = true;  // its caller gave up, or another server answered: no failure of the server
      return;
    }
    forwardFailures().failed(reasonOf(err), err);
    if (!unreachableFailure(err)) allUnreachable = false;
    // A lost connection is the connection's fault, not the server's (it is
    // redialled); the server is down when it cannot be reached or went silent.
    if (cannotReach(err)) h.failed();
  };
  auto r = co_await hedged(ex_, std::move(attempts), report, std::move(overdue));
  if (r || canceled) co_return r;
  forwardFailures().unanswered();
  unreachable = allUnreachable;
  co_return r;
}

asio::awaitable<bool> DoH::check(const dohServer& server, std::chrono::milliseconds limit) {
  Message q;
  q.hdr.id = randomID();
  q.hdr.rd = true;
  q.question.push_back(Question{*Name::fromText(kCheckName), type::A, kClassIN});
  const auto t0 = std::chrono::steady_clock::now();
  auto r = co_await exchange(server, q, t0 + limit);
  if (r || !unreachableFailure(r.error())) {
    server.health->answered(std::chrono::steady_clock::now() - t0);
    co_return true;
  }
  server.health->failed();
  co_return false;
}

asio::awaitable<Result<std::vector<std::string>>> DoH::LookupIP(std::string host) {
  if (net::isIPLiteral(host)) co_return std::vector<std::string>{host};
  std::string fqdn = host;
  if (fqdn.empty() || fqdn.back() != '.') fqdn += '.';
  auto name = Name::fromText(fqdn);
  std::vector<std::string> found;
  if (name) {
    for (uint16_t qtype : {type::A, type::AAAA}) {
      Message q;
      q.hdr.id = randomID();
      q.hdr.rd = true;
      q.question.push_back({*name, qtype, kClassIN});
      auto r = co_await Exchange(q);
      if (!r) continue;
      for (const auto& rr : r->answer) {
        if (auto a = rr.a()) {
          found.push_back(ipText(a->data(), AF_INET));
        } else if (auto aaaa = rr.aaaa()) {
          found.push_back(ipText(aaaa->data(), AF_INET6));
        }
      }
    }
  }
  if (found.empty()) co_return Error::New("no address for " + host);
  co_return found;
}

std::shared_ptr<net::HttpClient> DoH::httpClient(std::chrono::milliseconds timeout) {
  net::Options o;
  o.connectTimeout = kClientConnectTimeout;
  o.tlsTimeout = kClientTLSTimeout;
  o.requestTimeout = timeout;
  o.tryHttp2 = true;
  // The client keeps this upstream alive: its names resolve through it for
  // as long as the client lives, whatever upstream is current later.
  std::shared_ptr<DoH> self = shared_from_this();
  o.resolver = net::cachingResolver([self](std::string host) { return self->LookupIP(std::move(host)); });
  return std::make_shared<net::HttpClient>(ex_, std::move(o));
}

}  // namespace velmo::dns
