/*
 * Sends DNS queries over HTTPS to a main server and then a fallback, and resolves host names for
 * HTTP clients the same way. DoH::Exchange tries the servers in order, each through the free
 * function exchange, which posts over the server's transport and turns to its HttpClient only on a
 * redirect. LookupIP builds address queries on top of Exchange, and httpClient installs LookupIP
 * as its client's resolver. The servers themselves are dialled at given addresses, so reaching
 * them needs no lookup first.
 */
#include "dns/doh.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <random>

#include "base/settings.h"
#include "dns/forward_failures.h"
#include "net/url.h"
#include "policy/config.h"

namespace velmo::dns {

namespace {

// Each thread has its own generator, so no lock is needed; the cast keeps the low 16 bits.
uint16_t randomID() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return uint16_t(rng());
}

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
  // Without a single IP address there would be nothing to dial, so an empty list is refused like a
  // bad URL.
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
  // This moves `addresses` away, so it has to stay after the pinnedResolver call that reads them.
  auto transport = std::make_shared<DoHTransport>(ex, url, std::move(addresses), t);
  return dohServer{url, std::move(transport), std::make_shared<net::HttpClient>(std::move(ex), std::move(o))};
}

asio::awaitable<Result<Message>> exchange(const dohServer& server, const Message& query, Resolver::Deadline deadline) {
  auto limit = kDoHRequestTimeout;
  if (deadline != Resolver::kNoDeadline) {
    // Rounding up turns 0.4 ms left into 1 ms; rounding down would give 0 and count as expired.
    // With no time left, nothing is sent.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return Error::WithDetail(std::string("dns: query deadline exceeded"), ForwardFailure::timeout);
    limit = std::min(left, kDoHRequestTimeout);
  }
  Message copy = query;
  // The same question gives the same bytes whatever id the caller chose; the caller's id is put
  // back on the parsed reply.
  copy.hdr.id = 0;
  auto wire = pack(copy, true);
  if (!wire) co_return wire.error();
  // The body is a copy, because a redirect needs `wire` again.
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
  // This failure and the malformed one below mean that the server did reply, so unreachableFailure
  // doesn't count them.
  if (status != 200) co_return Error::WithDetail(fmt::format("upstream answered {}", status), ForwardFailure::status);
  auto parsed = parse({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
  if (!parsed) co_return Error::WithDetail(parsed.error().text(), ForwardFailure::malformed);
  parsed->hdr.id = query.hdr.id;
  co_return std::move(*parsed);
}

// A server whose URL is refused or that has no usable address is left out without an error. If
// both are, the list is empty and Exchange answers "no upstream".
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

bool unreachableFailure(const Error& err) {
  switch (reasonOf(err)) {
    case ForwardFailure::timeout:
    case ForwardFailure::connect:
    case ForwardFailure::tls:
    case ForwardFailure::lost:
      return true;
    default:
      return false;
  }
}

asio::awaitable<Result<Message>> DoH::Exchange(const Message& query, Deadline deadline) {
  bool unreachable = false;
  co_return co_await Exchange(query, deadline, unreachable);
}

// `unreachable` ends true only when every server was tried and failed in a way unreachableFailure
// accepts. A timeout on the first and a status of 503 from the second leave it false, and so do an
// empty server list and a cancelled request.
asio::awaitable<Result<Message>> DoH::Exchange(const Message& query, Deadline deadline, bool& unreachable) {
  unreachable = false;
  if (servers_.empty()) co_return Error::New("no upstream");
  Error last;
  bool allUnreachable = true;
  for (const auto& s : servers_) {
    auto r = co_await exchange(s, query, deadline);
    // The first reply that parses ends the search; its response code isn't looked at here, so a
    // DNS error reply doesn't lead to the next server.
    if (r) co_return r;
    last = r.error();
    // A request its caller gave up on is no failure of the server.
    if (auto f = last.as<net::Failure>(); f && f->kind == net::Failure::Canceled) co_return last;
    // Each server's failure is recorded on its own; unanswered() follows once per query, when none
    // is left to try.
    forwardFailures().failed(reasonOf(last), last);
    allUnreachable = allUnreachable && unreachableFailure(last);
  }
  forwardFailures().unanswered();
  unreachable = allUnreachable;
  co_return last;
}

// Asks for IPv4 and then IPv6 addresses, one query after the other, and returns them in that
// order. One failed query is tolerated; the error comes only when neither gave an address or the
// host isn't a valid name.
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

// shared_from_this needs an object already owned by a shared_ptr, which is how newDoH hands it
// out.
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

// The local `doh` can go out of scope on return, because the client's resolver holds its own
// reference to it.
std::shared_ptr<net::HttpClient> directClient(asio::any_io_executor ex) {
  ServerConfig d = Defaults();
  auto doh = DoH::newDoH(ex, d.Upstream.URL, d.Upstream.Bootstrap);
  return doh->httpClient(kDirectClientTimeout);
}

}  // namespace velmo::dns
