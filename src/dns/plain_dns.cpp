#include "dns/plain_dns.h"

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <random>

#include "dns/forward_failures.h"

namespace velmo::dns {

struct PlainDNS::Server {
  asio::ip::address addr;
  uint16_t port = 53;
  std::string text;
};

namespace {

using Clock = std::chrono::steady_clock;
auto use(asio::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

std::optional<PlainDNS::Server> parseServer(const std::string& s) {
  asio::error_code ec;
  PlainDNS::Server out;
  out.text = s;
  out.addr = asio::ip::make_address(s, ec);
  if (!ec) return out;
  std::string host, port;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    auto colon = s.find(':');
    if (colon == std::string::npos || s.find(':', colon + 1) != std::string::npos) return std::nullopt;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int p = std::stoi(port);
  if (p <= 0 || p > 65535) return std::nullopt;
  out.addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  out.port = uint16_t(p);
  return out;
}

uint16_t randomID() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return uint16_t(rng());
}

Error failure(const std::string& text, ForwardFailure why) { return Error::WithDetail(text, why); }

// A reply belongs to the query when its ID and question are the query's: a
// stray or forged datagram on the socket is read past, not taken.
bool matches(const Message& reply, const Message& sent) {
  if (!reply.hdr.qr || reply.hdr.id != sent.hdr.id) return false;
  if (reply.question.size() != sent.question.size()) return false;
  for (size_t i = 0; i < sent.question.size(); ++i) {
    const Question &a = reply.question[i], &b = sent.question[i];
    if (a.type != b.type || a.cls != b.cls || !a.name.equalFold(b.name)) return false;
  }
  return true;
}

void capTtls(Message& m) {
  for (auto* section : {&m.answer, &m.authority, &m.additional}) {
    for (RR& rr : *section) {
      if (rr.type != type::OPT) rr.ttl = std::min(rr.ttl, kPlainMaxTtl);
    }
  }
}

asio::awaitable<Result<Message>> overUdp(const PlainDNS::Server& s, const Message& sent,
                                         const std::vector<uint8_t>& wire, Clock::time_point until) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::endpoint ep(s.addr, s.port);
  asio::ip::udp::socket sock(ex);
  asio::error_code ec;
  sock.open(ep.protocol(), ec);
  if (!ec) sock.connect(ep, ec);
  if (ec) co_return failure("dns " + s.text + ": " + ec.message(), ForwardFailure::connect);
  co_await sock.async_send(asio::buffer(wire), use(ec));
  if (ec) co_return failure("dns " + s.text + ": " + ec.message(), ForwardFailure::connect);
  std::vector<uint8_t> buf(kMaxMessage);
  asio::steady_timer timer(ex);
  timer.expires_at(until);
  for (;;) {
    using namespace asio::experimental::awaitable_operators;
    asio::error_code rec, tec;
    auto got = co_await (sock.async_receive(asio::buffer(buf), use(rec)) || timer.async_wait(use(tec)));
    if (got.index() == 1) co_return failure("dns " + s.text + ": no answer in time", ForwardFailure::timeout);
    // ECONNREFUSED: an ICMP port-unreachable came back; nothing listens there.
    if (rec) co_return failure("dns " + s.text + ": " + rec.message(), ForwardFailure::connect);
    auto reply = parse({buf.data(), std::get<0>(got)});
    if (reply && matches(*reply, sent)) co_return std::move(*reply);
  }
}

asio::awaitable<Result<Message>> overTcp(const PlainDNS::Server& s, const Message& sent,
                                         const std::vector<uint8_t>& wire, Clock::time_point until) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  asio::steady_timer timer(ex);
  timer.expires_at(until);
  auto work = [&]() -> asio::awaitable<Result<Message>> {
    asio::error_code ec;
    co_await sock.async_connect(asio::ip::tcp::endpoint(s.addr, s.port), use(ec));
    if (ec) co_return failure("dns tcp " + s.text + ": " + ec.message(), ForwardFailure::connect);
    uint8_t len[2] = {uint8_t(wire.size() >> 8), uint8_t(wire.size())};
    std::array<asio::const_buffer, 2> out = {asio::buffer(len), asio::buffer(wire)};
    co_await asio::async_write(sock, out, use(ec));
    if (ec) co_return failure("dns tcp " + s.text + ": " + ec.message(), ForwardFailure::lost);
    co_await asio::async_read(sock, asio::buffer(len), use(ec));
    if (ec) co_return failure("dns tcp " + s.text + ": " + ec.message(), ForwardFailure::lost);
    std::vector<uint8_t> body((size_t(len[0]) << 8) | len[1]);
    co_await asio::async_read(sock, asio::buffer(body), use(ec));
    if (ec) co_return failure("dns tcp " + s.text + ": " + ec.message(), ForwardFailure::lost);
    auto reply = parse(body);
    if (!reply) co_return failure(reply.error().text(), ForwardFailure::malformed);
    if (!matches(*reply, sent)) co_return failure("dns tcp " + s.text + ": a reply to another query", ForwardFailure::malformed);
    co_return std::move(*reply);
  };
  using namespace asio::experimental::awaitable_operators;
  asio::error_code tec;
  auto got = co_await (work() || timer.async_wait(use(tec)));
  if (got.index() == 1) co_return failure("dns tcp " + s.text + ": no answer in time", ForwardFailure::timeout);
  co_return std::move(std::get<0>(got));
}

}  // namespace

PlainDNS::PlainDNS(asio::any_io_executor ex, const std::vector<std::string>& servers) : ex_(std::move(ex)) {
  for (const auto& s : servers) {
    if (auto parsed = parseServer(s)) {
      texts_.push_back(s);
      servers_.push_back(std::make_shared<const Server>(std::move(*parsed)));
    }
  }
}

asio::awaitable<Result<Message>> PlainDNS::Exchange(const Message& query, Deadline deadline) {
  if (servers_.empty()) co_return Error::New("no network DNS server");
  // A fresh random ID for each query: the network is not trusted to be
  // private, and a guessable ID would make forged answers easy.
  Message sent = query;
  sent.hdr.id = randomID();
  auto wire = pack(sent, true);
  if (!wire) co_return wire.error();
  // Keep a strong hold on the servers: `this` may be replaced meanwhile.
  auto servers = servers_;
  Error last = Error::New("no network DNS server");
  for (const auto& s : servers) {
    const auto now = Clock::now();
    if (now >= deadline) co_return failure("dns: query deadline exceeded", ForwardFailure::timeout);
    auto r = co_await overUdp(*s, sent, *wire, std::min(deadline, now + kPlainTryTimeout));
    if (r && r->hdr.tc) {
      r = co_await overTcp(*s, sent, *wire, std::min(deadline, Clock::now() + kPlainTcpTimeout));
    }
    if (r) {
      capTtls(*r);
      r->hdr.id = query.hdr.id;
      co_return r;
    }
    last = r.error();
  }
  co_return last;
}

}  // namespace velmo::dns
