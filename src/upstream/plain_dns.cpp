#include "upstream/plain_dns.h"

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <random>

#include "upstream/forward_failures.h"
#include "upstream/own_strand.h"
#include "upstream/untrusted_reply.h"

namespace velmo::dns {

namespace {

using Clock = std::chrono::steady_clock;
auto use(asio::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

struct Parsed {
  asio::ip::address addr;
  uint16_t port = 53;
};

std::optional<Parsed> parseServer(const std::string& s) {
  asio::error_code ec;
  Parsed out;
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
      auto server = std::make_shared<Server>();
      server->addr = parsed->addr;
      server->port = parsed->port;
      server->text = s;
      server->index = servers_.size();
      texts_.push_back(s);
      servers_.push_back(std::move(server));
    }
  }
}

namespace {

// One socket for every try of an exchange, so that a late answer to an
// earlier try is still taken: IPv6 with IPv4-mapped addresses where the
// computer has IPv6 (6), else IPv4 alone (4); 0 when there is no socket.
int openSocket(asio::ip::udp::socket& sock) {
  asio::error_code ec;
  sock.open(asio::ip::udp::v6(), ec);
  if (!ec) {
    sock.set_option(asio::ip::v6_only(false), ec);
    if (!ec) return 6;
    sock.close(ec);
  }
  sock.open(asio::ip::udp::v4(), ec);
  return ec ? 0 : 4;
}

asio::ip::address onSocket(const asio::ip::address& a, bool v6) {
  if (v6 && a.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4());
  return a;
}

asio::ip::address plainAddress(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

const char* rcodeName(uint8_t rc) {
  switch (rc) {
    case rcode::FormErr: return "FORMERR";
    case rcode::ServFail: return "SERVFAIL";
    case rcode::NotImp: return "NOTIMP";
    case rcode::Refused: return "REFUSED";
    default: return "an error";
  }
}

}  // namespace

asio::awaitable<Result<Message>> PlainDNS::Exchange(const Message& query, Deadline deadline) {
  co_return co_await onOwnStrand(exchangeHere(query, deadline));
}

asio::awaitable<Result<Message>> PlainDNS::exchangeHere(const Message& query, Deadline deadline) {
  if (servers_.empty()) co_return Error::New("no network DNS server");
  // A fresh random ID for each query: the network is not trusted to be
  // private, and a guessable ID would make forged answers easy.
  Message sent = query;
  sent.hdr.id = randomID();
  auto wire = pack(sent, true);
  if (!wire) co_return wire.error();
  // Keep a strong hold on the servers: `this` may be replaced meanwhile.
  // Those that answered last come first; each group keeps the network's order.
  auto order = servers_;
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return (a->failures.load(std::memory_order_relaxed) > 0) < (b->failures.load(std::memory_order_relaxed) > 0);
  });

  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket sock(ex);
  const int family = openSocket(sock);
  if (family == 0) co_return failure("dns: no UDP socket", ForwardFailure::other);
  const bool v6 = family == 6;
  const size_t n = order.size();
  std::vector<bool> asked(n, false), done(n, false);  // done: nothing more is taken from it
  std::vector<int> bad(n, 0);
  Error last = failure("dns: the network's DNS servers did not answer", ForwardFailure::timeout);
  std::vector<uint8_t> buf(kMaxMessage);
  asio::steady_timer timer(ex);
  size_t pos = 0;
  int round = 0;
  bool sendNext = true;

  auto finishWith = [&](Result<Message> r, size_t winner) -> Result<Message> {
    for (size_t i = 0; i < n; ++i) {
      if (i == winner) {
        order[i]->failures.store(0, std::memory_order_relaxed);
      } else if (asked[i]) {
        // Asked, and gave no good answer (before the winner's, or at all).
        order[i]->failures.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (r) {
      keepOwnChain(*r);
      capTtls(*r);
      r->hdr.id = query.hdr.id;
    }
    return r;
  };

  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) co_return finishWith(failure("dns: query deadline exceeded", ForwardFailure::timeout), n);
    if (sendNext) {
      sendNext = false;
      bool sent1 = false;
      while (!sent1 && round < kMaxRounds) {
        if (pos == n) {
          pos = 0;
          ++round;
          continue;
        }
        const size_t i = pos++;
        if (done[i]) continue;
        const Server& s = *order[i];
        if (!v6 && s.addr.is_v6()) {
          done[i] = true;
          continue;
        }
        asio::error_code ec;
        sock.send_to(asio::buffer(*wire), asio::ip::udp::endpoint(onSocket(s.addr, v6), s.port), 0, ec);
        if (ec) {  // no route to it from here
          last = failure("dns " + s.text + ": " + ec.message(), ForwardFailure::connect);
          done[i] = true;
          continue;
        }
        asked[i] = true;
        sent1 = true;
        timer.expires_at(std::min(deadline, now + kFirstTry + round * kTryGrowth));
      }
      if (!sent1) {
        // Every try has gone: late answers are still taken until the deadline,
        // unless no server is left that may still answer.
        bool waiting = false;
        for (size_t i = 0; i < n; ++i) waiting = waiting || (asked[i] && !done[i]);
        if (!waiting) co_return finishWith(last, n);
        timer.expires_at(deadline);
      }
    }
    using namespace asio::experimental::awaitable_operators;
    asio::error_code rec, tec;
    asio::ip::udp::endpoint from;
    auto got = co_await (sock.async_receive_from(asio::buffer(buf), from, use(rec)) || timer.async_wait(use(tec)));
    if (got.index() == 1) {
      sendNext = true;  // this try had its time: the next one goes, this one may still answer
      continue;
    }
    if (rec) continue;  // an error queued on the socket (an ICMP message): the tries' timers go on
    // Only a server this query was sent to may answer it.
    const auto fromAddr = plainAddress(from.address());
    size_t i = n;
    for (size_t k = 0; k < n; ++k) {
      if (asked[k] && order[k]->addr == fromAddr && order[k]->port == from.port()) i = k;
    }
    if (i == n || done[i]) continue;
    const Server& s = *order[i];
    auto reply = parse({buf.data(), std::get<0>(got)});
    if (reply && !matches(*reply, sent)) continue;  // a stray or forged datagram: read past it
    if (!reply) {
      last = failure("dns " + s.text + ": " + reply.error().text(), ForwardFailure::malformed);
      done[i] = true;
      sendNext = true;
      continue;
    }
    const uint8_t rc = reply->hdr.rcode;
    if (rc == rcode::NoError || rc == rcode::NXDomain) {
      if (!reply->hdr.tc) co_return finishWith(std::move(*reply), i);
      auto viaTcp = co_await overTcp(s, sent, *wire, std::min(deadline, Clock::now() + kPlainTcpTimeout));
      if (viaTcp && (viaTcp->hdr.rcode == rcode::NoError || viaTcp->hdr.rcode == rcode::NXDomain)) {
        co_return finishWith(std::move(*viaTcp), i);
      }
      last = viaTcp ? failure("dns tcp " + s.text + ": answered " + rcodeName(viaTcp->hdr.rcode), ForwardFailure::status)
                    : viaTcp.error();
      done[i] = true;
      sendNext = true;
      continue;
    }
    // SERVFAIL and the like: on to the next server at once. REFUSED will not
    // change; another SERVFAIL may, so that server is asked once more later.
    last = failure("dns " + s.text + ": answered " + rcodeName(rc), ForwardFailure::status);
    if (rc == rcode::Refused || ++bad[i] >= 2) done[i] = true;
    sendNext = true;
  }
}

}  // namespace velmo::dns
