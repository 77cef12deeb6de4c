// DoHTransport: the connections to one DNS-over-HTTPS server and the requests
// on them. Everything here runs on one strand per transport: the connections,
// their sessions, the queue of requests waiting for a connection and the one
// timer that ends requests at their deadlines, lets held-back requests go and
// closes idle connections. Callers enter the strand by a dispatch (at once
// when it is free) and are answered by a post to their own executor.
//
// HTTP/2 (what a DoH server normally offers): every request a stream
// (doh_http2.h). Requests go to the oldest connection with room; while the
// open ones are full and requests wait, another connection opens, up to
// kMaxHttp2Connections; one with no stream for kExtraIdle is closed again
// while another stays. Requests that reach the strand together are written
// together: submitting a request only schedules a flush, and the flush writes
// the frames of all of them in one TLS write. One read of the connection ends
// as many requests as it holds answers for. A request the server provably
// never processed goes again (doh_call.h).
//
// HTTP/1.1 (when the server's ALPN answer is not "h2"): one request at a time
// per connection, connections kept for reuse while idle.
#include "upstream/doh_transport.h"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <asio.hpp>
#include <deque>
#include <future>
#include <optional>

#include "base/version.h"
#include "upstream/doh_call.h"
#include "upstream/doh_connection.h"
#include "upstream/doh_http2.h"
#include "upstream/forward_failures.h"
#include "net/http_client.h"
#include "net/url.h"

namespace velmo::dns {
namespace {

using doh::Call;
using doh::Clock;
using doh::Conn;
using doh::failure;

// HTTP/1.1 connections opened at once while requests wait.
constexpr size_t kMaxConnecting = 16;
// HTTP/2 connections to one server at most. A server takes 100 streams on a
// connection (RFC 9113's recommended minimum, and what common DoH servers
// allow) and one family computer rarely has more than a few hundred queries
// in flight, even when the server answers slowly: 4 hold 400, while a server
// that allows one stream per connection gets no more than 4 at once.
constexpr size_t kMaxHttp2Connections = 4;
// A connection beyond the first is closed once it has carried no request for this long.
constexpr std::chrono::seconds kExtraIdle{10};
// A server that has just stopped accepting connections may be restarting:
// for this long from the start of the first attempt that failed, waiting
// requests wait for a new attempt (after kFirstRedial, doubling up to
// kMaxRedial) instead of failing at once. A server that cannot be reached at
// all (a connect or handshake that takes its whole limit) fails at once.
constexpr std::chrono::milliseconds kRedialWindow{1000};
constexpr std::chrono::milliseconds kFirstRedial{25};
constexpr std::chrono::milliseconds kMaxRedial{200};
// An HTTP/2 connection whose server has sent nothing for kSilenceBeforePing
// while requests wait on it gets a PING; one that leaves the PING unanswered
// for kPingTimeout is given up (its requests fail at once, or go again when
// the server never saw them), instead of holding every request on it until
// its deadline. A server that answers slowly still answers a PING at once.
constexpr std::chrono::milliseconds kSilenceBeforePing{1000};
constexpr std::chrono::milliseconds kPingTimeout{1500};

// A request its caller gave up on: not a failure of the server.
Error canceled() { return Error::WithDetail(std::string("canceled"), net::Failure{net::Failure::Canceled}); }

}  // namespace

struct DoHTransport::Impl : std::enable_shared_from_this<DoHTransport::Impl> {
  Impl(asio::any_io_executor ex, const std::string& url, std::vector<std::string> bootstrap, DoHTransportOptions o)
      : opts(o), strand(asio::make_strand(ex)), timer(strand), ctx(doh::tlsContext()), where("POST " + net::redactURL(url)) {
    auto t = std::make_shared<doh::ConnectTarget>();
    if (auto u = net::parseURL(url)) {
      t->host = u->host;
      t->port = static_cast<uint16_t>(u->port);
      h2target.authority = u->ipv6Literal ? "[" + u->host + "]" : u->host;
      if (u->port != 443) h2target.authority += ":" + std::to_string(u->port);
      t->hostIsIP = net::isIPLiteral(u->host);
    }
    h2target.path = net::requestTarget(url);
    h2target.maxReply = opts.maxReply;
    for (const auto& b : bootstrap) {
      std::error_code ec;
      auto a = asio::ip::make_address(b, ec);  // a literal only: never a name lookup
      if (!ec) t->addrs.push_back(a);
    }
    bootstrapAddrs = t->addrs;
    t->connectTimeout = opts.connectTimeout;
    t->tlsTimeout = opts.tlsTimeout;
    t->where = where;
    target = std::move(t);
  }

  // ---- requests ----

  template <class Token>
  static auto perform(std::shared_ptr<Impl> self, std::shared_ptr<Call> call, Token&& token) {
    return asio::async_initiate<Token, void(Result<DoHReply>)>(
        [](auto handler, std::shared_ptr<Impl> self, std::shared_ptr<Call> call) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.assign([self, w = std::weak_ptr<Call>(call)](asio::cancellation_type) {
              asio::post(self->strand, [self, w] {
                if (auto c = w.lock()) self->cancel(c);
              });
            });
          }
          call->done =
              net::keepCompletion<Result<DoHReply>>(std::move(handler), self->strand.get_inner_executor());
          // Runs at once when the strand is free on this thread (the answer
          // still comes by a post, never from inside this call).
          asio::dispatch(self->strand, [self, call] { self->start(call); });
        },
        token, std::move(self), std::move(call));
  }

  void finish(Call& c, Result<DoHReply> r) {
    if (c.finished) return;
    c.finished = true;
    if (auto d = std::move(c.done)) d->complete(std::move(r));
  }

  void start(const std::shared_ptr<Call>& c) {
    if (shut) return finish(*c, canceled());
    if (Clock::now() >= c->deadline) return finish(*c, timeoutError());
    armBy(c->deadline);
    c->arrival = ++arrivals;
    waiting.push_back(c);
    dispatch();
  }

  // A request back in the queue, in its place by arrival: one the server
  // refused goes out before those that came after it. Put at the end, a
  // request refused above a GOAWAY would wait behind every newer one, and
  // be refused again by the next connection (which processes its first few
  // streams), for seconds while the server answers the others.
  void requeue(const std::shared_ptr<Call>& c) {
    auto at = std::upper_bound(waiting.begin(), waiting.end(), c->arrival,
                               [](uint64_t a, const std::shared_ptr<Call>& w) { return a < w->arrival; });
    waiting.insert(at, c);
  }

  void cancel(const std::shared_ptr<Call>& c) {
    if (c->finished) return;
    finish(*c, canceled());
    drop(*c);
  }

  // Takes a finished request off its connection.
  void drop(Call& c) {
    auto conn = c.conn.lock();
    if (!conn || conn->state == Conn::closed) return;
    if (conn->state == Conn::http2) {
      conn->h2->cancel(c);
      scheduleFlush(conn);
    } else if (conn->state == Conn::http1 && conn->call.get() == &c) {
      close(conn);  // the rest of its answer would still arrive on it
    }
  }

  Error timeoutError() const { return failure(ForwardFailure::timeout, fmt::format("{}: timeout", where)); }

  // A request that got no answer goes again if the server provably never
  // processed it and its deadline allows; otherwise it fails with `err`.
  void resend(const std::shared_ptr<Call>& c, Call::Unprocessed why, Error err) {
    if (c->finished) return;
    auto now = Clock::now();
    if (!c->mayResend(why, now)) return finish(*c, now >= c->deadline ? timeoutError() : std::move(err));
    c->resetForResend(why, now);
    requeue(c);
    redispatch();
  }

  // ---- handing requests to connections ----

  // Hands waiting requests to connections, and opens connections for the rest.
  void dispatch() {
    auto now = Clock::now();
    while (!waiting.empty()) {
      auto c = waiting.front();
      if (c->finished) {
        waiting.pop_front();
        continue;
      }
      if (c->notBefore > now) {  // held back after repeated setbacks (doh_call.h)
        waiting.pop_front();
        held.push_back(c);
        armBy(c->notBefore);
        continue;
      }
      if (auto h2 = http2WithRoom()) {
        waiting.pop_front();
        submit(h2, c);
        continue;
      }
      if (auto h1 = idleHttp1()) {
        waiting.pop_front();
        send(h1, c);
        continue;
      }
      break;
    }
    if (waiting.empty() || shut) return;
    openMore();
  }

  // Opens connections for requests that no open one can take now.
  void openMore() {
    size_t connecting = 0, usable = 0;
    bool settling = false;
    for (const auto& c : conns) {
      connecting += c->state == Conn::connecting;
      if (c->usableHttp2()) {
        ++usable;
        settling = settling || !c->h2->settingsRead();
      }
    }
    if (redialAt) return;  // the server was just refused: the next attempt is scheduled
    if (speaksHttp1) {
      for (size_t want = std::min(waiting.size(), kMaxConnecting); connecting < want; ++connecting) open();
      return;
    }
    // One at a time, and only once the newest has said how many streams it
    // takes: until then it is unknown whether the waiting requests need another.
    if (connecting > 0 || settling || usable >= kMaxHttp2Connections) return;
    open();
  }

  // The oldest HTTP/2 connection that takes another stream now. One at rest
  // whose server has closed it since is given up first (its data, a GOAWAY
  // or a PING perhaps, is left to its read).
  std::shared_ptr<Conn> http2WithRoom() {
    for (size_t i = 0; i < conns.size(); ++i) {
      auto c = conns[i];
      if (!c->usableHttp2() || c->suspect || !c->h2->hasRoom()) continue;
      if (c->h2->openStreams() == 0 && c->h2->settingsRead() && doh::unread(*c) == doh::Unread::ended) {
        close(c);  // no request on it to hand back
        --i;
        continue;
      }
      return c;
    }
    return nullptr;
  }

  std::shared_ptr<Conn> idleHttp1() {
    auto now = Clock::now();
    for (size_t i = 0; i < conns.size(); ++i) {
      auto c = conns[i];
      if (c->state != Conn::http1 || c->call) continue;
      // Anything at all from the server of an idle connection that has
      // answered (its TLS close, mostly) means it is ending it; on a new one,
      // only its end does (its session tickets may be waiting unread).
      const auto u = doh::unread(*c);
      if (now - c->lastUsed >= opts.idleTimeout || u == doh::Unread::ended ||
          (c->answered && u == doh::Unread::data)) {
        close(c);
        --i;
        continue;
      }
      return c;
    }
    return nullptr;
  }

  void redispatch() {
    if (dispatchPosted) return;
    dispatchPosted = true;
    asio::post(strand, [self = shared_from_this()] {
      self->dispatchPosted = false;
      self->dispatch();
    });
  }

  // ---- connections ----

  void open() {
    auto conn = std::make_shared<Conn>(strand, *ctx);
    conns.push_back(conn);
    doh::connect(conn, target, [self = shared_from_this(), conn](Error err, bool http2) {
      if (err) return self->connectFailed(conn, std::move(err));
      self->connected(conn, http2);
    });
  }

  void connected(const std::shared_ptr<Conn>& conn, bool http2) {
    failingSince.reset();
    redialDelay = kFirstRedial;
    speaksHttp1 = !http2;
    conn->lastUsed = Clock::now();
    if (http2) {
      Error err;
      conn->h2 = doh::Http2Session::start(h2target, streamsBeforeSettings, err);
      if (!conn->h2) return connectFailed(conn, failure(ForwardFailure::other, fmt::format("{}: {}", where, err.text())));
      conn->state = Conn::http2;
      scheduleFlush(conn);
      read(conn);
    } else {
      conn->state = Conn::http1;
    }
    dispatch();
    if (!http2 && !conn->call) idle(conn);
  }

  // No connection could be made: the requests waiting for one fail, unless
  // another connection is still on its way or open (they wait for that one),
  // or the server has only just begun to refuse (they wait for another try).
  void connectFailed(const std::shared_ptr<Conn>& conn, Error err) {
    close(conn);
    for (const auto& c : conns) {
      if (c->state == Conn::connecting || c->usableHttp2()) return;
    }
    auto now = Clock::now();
    if (!failingSince) failingSince = conn->opened;
    if (!waiting.empty() && !shut && now - *failingSince + redialDelay < kRedialWindow) {
      redialAt = now + redialDelay;
      redialDelay = std::min<std::chrono::milliseconds>(redialDelay * 2, kMaxRedial);
      armBy(*redialAt);
      return;
    }
    if (!err) err = failure(ForwardFailure::connect, fmt::format("{}: cannot connect", where));
    auto failing = std::move(waiting);
    waiting.clear();
    for (auto& c : failing) finish(*c, err);
  }

  // The connection ended: requests on it fail, except those the server
  // provably never processed, which go again on another connection.
  void lost(const std::shared_ptr<Conn>& conn, const Error& err) {
    if (conn->state == Conn::closed) return;
    std::vector<std::shared_ptr<Call>> calls;
    if (conn->h2) calls = conn->h2->release(conn->writing);
    if (conn->call) {
      // A write still under way may have put part of it on the wire.
      if (conn->writing) conn->call->delivered = true;
      calls.push_back(conn->call);
    }
    close(conn);
    for (auto& c : calls) resend(c, Call::Unprocessed::unwritten, err);
  }

  void close(const std::shared_ptr<Conn>& conn) {
    if (conn->state == Conn::closed) return;
    conn->state = Conn::closed;
    doh::endPhase(*conn);
    std::error_code ignored;
    conn->tls.lowest_layer().close(ignored);
    std::erase(conns, conn);
    // Requests still on it were handed back by the caller (lost) or are over.
    conn->call.reset();
  }

  // ---- HTTP/2 ----

  void submit(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Call>& c) {
    if (!conn->h2->submit(c)) {  // the session takes no more streams: another connection
      waiting.push_front(c);
      return redispatch();
    }
    c->conn = conn;
    conn->lastUsed = Clock::now();
    if (conn->h2->openStreams() == 1) {
      conn->busySince = conn->lastUsed;
      armBy(conn->busySince + kSilenceBeforePing);
    }
    if (!serialise(conn)) return;
    scheduleFlush(conn);
  }

  // What became of the connection's streams: answers go to their callers,
  // requests the server did not process go again.
  void settle(const std::shared_ptr<Conn>& conn) {
    auto ended = conn->h2->takeEnded();
    if (ended.empty()) return;
    conn->lastUsed = Clock::now();
    for (auto& e : ended) {
      auto& c = e.call;
      if (c->finished) continue;
      switch (e.kind) {
        case doh::Http2Session::Ended::answered:
          finish(*c, DoHReply{c->status, std::move(c->reply)});
          break;
        case doh::Http2Session::Ended::unprocessed:
          resend(c, e.why, failure(ForwardFailure::refused, fmt::format("{}: stream refused by the server", where)));
          break;
        case doh::Http2Session::Ended::reset:
          finish(*c, failure(ForwardFailure::reset, fmt::format("{}: stream closed by the server ({})", where,
                                                                nghttp2_http2_strerror(e.code))));
          break;
      }
    }
    // Streams that ended make room.
    if (!waiting.empty()) redispatch();
  }

  // Serialises what the session has to send. False when the session failed
  // (the connection is then lost).
  bool serialise(const std::shared_ptr<Conn>& conn) {
    Error err = conn->h2->serialise();
    settle(conn);
    if (err) {
      lost(conn, failure(ForwardFailure::other, fmt::format("{}: {}", where, err.text())));
      return false;
    }
    return true;
  }

  // Writes what the session has to send once the requests queued on the
  // strand now have been submitted too. A connection with other answers
  // outstanding is busy: its write waits one more turn of the loop, so that
  // the queries read meanwhile go out in the same TLS write. An idle one (a
  // lone query) writes at once.
  void scheduleFlush(const std::shared_ptr<Conn>& conn) {
    if (conn->flushPosted || conn->writing) return;
    conn->flushPosted = true;
    const bool busy = conn->h2->openStreams() > 1;
    asio::post(strand, [self = shared_from_this(), conn, busy] {
      if (busy) {
        return asio::post(self->strand, [self, conn] {
          conn->flushPosted = false;
          self->flush(conn);
        });
      }
      conn->flushPosted = false;
      self->flush(conn);
    });
  }

  // A connection going away is closed once its last stream has ended.
  bool closeIfDone(const std::shared_ptr<Conn>& conn) {
    if (conn->h2->usable() || conn->h2->openStreams() > 0 || conn->writing) return false;
    close(conn);
    return true;
  }

  void flush(const std::shared_ptr<Conn>& conn) {
    if (conn->writing || conn->state != Conn::http2) return;
    if (!serialise(conn)) return;
    std::string_view bytes = conn->h2->beginWrite();
    if (bytes.empty()) {
      closeIfDone(conn);
      return;
    }
    conn->writing = true;
    asio::async_write(conn->tls, asio::buffer(bytes), [self = shared_from_this(), conn](std::error_code ec, size_t n) {
      conn->writing = false;
      conn->h2->endWrite(n);
      if (conn->state == Conn::closed) return;
      if (ec) {
        return self->lost(conn, failure(ForwardFailure::lost, fmt::format("{}: {}", self->where, doh::errorText(ec))));
      }
      self->flush(conn);
    });
  }

  void read(const std::shared_ptr<Conn>& conn) {
    conn->tls.async_read_some(asio::buffer(conn->rbuf), [self = shared_from_this(), conn](std::error_code ec, size_t n) {
      if (conn->state == Conn::closed) return;
      if (conn->state == Conn::http1) return self->readHttp1(conn, ec, n);
      if (ec) {
        return self->lost(conn, failure(ForwardFailure::lost,
                                        fmt::format("{}: connection closed ({})", self->where, doh::errorText(ec))));
      }
      conn->lastRead = Clock::now();
      conn->pingSent.reset();
      conn->suspect = false;
      Error err = conn->h2->feed(conn->rbuf.data(), n);
      if (conn->h2->settingsRead()) {
        // What the next connection to this server may send before its own SETTINGS arrive.
        self->streamsBeforeSettings = std::clamp<uint32_t>(conn->h2->serverLimit(), 1, doh::kStreamsBeforeSettings);
      }
      self->settle(conn);
      if (err) return self->lost(conn, failure(ForwardFailure::other, fmt::format("{}: {}", self->where, err.text())));
      // Streams this read closed make room (and its SETTINGS may have made
      // more): the requests waiting for it go out in the same write as this
      // read's own frames.
      if (!self->waiting.empty()) self->dispatch();
      if (conn->state == Conn::closed) return;
      self->flush(conn);
      if (conn->state == Conn::closed || self->closeIfDone(conn)) return;
      self->read(conn);
    });
  }

  // ---- HTTP/1.1 ----

  void send(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Call>& c) {
    ++conn->watchGen;  // ends the idle watch
    std::error_code ignored;
    conn->tls.lowest_layer().cancel(ignored);
    conn->call = c;
    c->conn = conn;
    conn->in.clear();
    conn->out = fmt::format(
        "POST {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: velmo-guard/{}\r\nContent-Type: application/dns-message\r\n"
        "Accept: application/dns-message\r\nContent-Length: {}\r\n\r\n",
        h2target.path, h2target.authority, kVersion, c->body.size());
    conn->out += c->body;
    conn->writing = true;
    asio::async_write(conn->tls, asio::buffer(conn->out), [self = shared_from_this(), conn, c](std::error_code ec, size_t) {
      conn->writing = false;
      if (!ec) c->delivered = true;
      if (conn->state == Conn::closed) return;
      if (ec) return self->lost(conn, failure(ForwardFailure::lost, fmt::format("{}: {}", self->where, doh::errorText(ec))));
      self->read(conn);
    });
  }

  void readHttp1(const std::shared_ptr<Conn>& conn, std::error_code ec, size_t n) {
    bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
    if (ec && !eof) {
      return lost(conn, failure(ForwardFailure::lost, fmt::format("{}: {}", where, doh::errorText(ec))));
    }
    conn->in.append(reinterpret_cast<const char*>(conn->rbuf.data()), n);
    http1::Response r;
    switch (http1::parseResponse(conn->in, eof, opts.maxReply, r)) {
      case http1::Parse::needMore:
        return read(conn);
      case http1::Parse::truncated:
        return lost(conn, failure(ForwardFailure::lost, fmt::format("{}: connection closed", where)));
      case http1::Parse::bad:
        return lost(conn, failure(ForwardFailure::other, fmt::format("{}: bad HTTP response", where)));
      case http1::Parse::done:
        break;
    }
    auto c = std::move(conn->call);
    conn->lastUsed = Clock::now();
    conn->answered = true;
    if (c) finish(*c, DoHReply{r.status, std::move(r.body)});
    if (!r.keepAlive || eof || r.consumed != conn->in.size()) {
      close(conn);
    } else {
      conn->in.clear();
      idle(conn);
    }
    dispatch();
  }

  // Keeps an HTTP/1.1 connection for reuse, watching it: anything arriving on
  // an idle connection that has answered (the server closing it, mostly) ends
  // it. A new one is not watched (its session tickets would end it): its end
  // is seen when it is next taken (idleHttp1), or its idle time runs out.
  void idle(const std::shared_ptr<Conn>& conn) {
    if (conn->state != Conn::http1 || conn->call) return;
    size_t idleCount = 0;
    for (const auto& c : conns) idleCount += c->state == Conn::http1 && !c->call;
    if (idleCount > opts.maxIdle) return close(conn);
    armBy(conn->lastUsed + opts.idleTimeout);
    if (!conn->answered) return;
    conn->tls.lowest_layer().async_wait(asio::socket_base::wait_read,
                                        [self = shared_from_this(), conn, gen = ++conn->watchGen](std::error_code ec) {
                                          if (ec || gen != conn->watchGen || conn->call) return;
                                          self->close(conn);
                                        });
  }

  // ---- the timer ----

  // Makes sure the timer fires by `at`.
  void armBy(Clock::time_point at) {
    if (timerArmed && timer.expiry() <= at) return;
    timerArmed = true;
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this(), gen = ++timerGen](std::error_code ec) {
      if (ec || gen != self->timerGen) return;
      self->timerArmed = false;
      self->sweep();
    });
  }

  // Ends requests whose deadline has passed, lets held-back requests go,
  // closes connections idle too long, then sets the timer for the next of
  // these.
  void sweep() {
    auto now = Clock::now();
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    std::vector<std::shared_ptr<Call>> expired;
    auto check = [&](const std::shared_ptr<Call>& c) {
      if (c->finished) return;
      if (c->deadline <= now) {
        expired.push_back(c);
      } else {
        consider(c->deadline);
      }
    };
    for (const auto& c : waiting) check(c);
    bool released = false;
    std::erase_if(held, [&](const std::shared_ptr<Call>& c) {
      check(c);
      if (c->finished || c->deadline <= now) return true;
      if (c->notBefore > now) {
        consider(c->notBefore);
        return false;
      }
      requeue(c);
      released = true;
      return true;
    });
    bool redial = false;
    if (redialAt) {
      if (*redialAt <= now) {
        redialAt.reset();
        redial = true;
      } else {
        consider(*redialAt);
      }
    }
    std::vector<std::shared_ptr<Conn>> stale;
    size_t http2Kept = 0;
    for (const auto& conn : conns) http2Kept += conn->usableHttp2();
    // Newest first: the oldest connection, which takes requests first, is the one kept.
    std::vector<std::shared_ptr<Conn>> silent;
    for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
      const auto& conn = *it;
      if (conn->call) check(conn->call);
      if (conn->h2) {
        const size_t before = expired.size();
        conn->h2->forEachCall(check);
        if (expired.size() > before) conn->suspect = true;  // a request ran out of time on it
        if (conn->state == Conn::http2 && conn->h2->openStreams() > 0) {
          if (conn->pingSent) {
            if (now - *conn->pingSent >= kPingTimeout) {
              silent.push_back(conn);
              continue;
            }
            consider(*conn->pingSent + kPingTimeout);
          } else {
            auto quietFrom = std::max(conn->lastRead, conn->busySince);
            if (now - quietFrom >= kSilenceBeforePing || conn->suspect) {
              conn->suspect = true;
              if (conn->h2->ping()) {
                conn->pingSent = now;
                scheduleFlush(conn);
              }
              consider(now + kPingTimeout);
            } else {
              consider(quietFrom + kSilenceBeforePing);
            }
          }
        }
      }
      if (!conn->unused()) continue;
      if (now - conn->lastUsed >= opts.idleTimeout) {
        stale.push_back(conn);
        http2Kept -= conn->usableHttp2();
      } else if (conn->usableHttp2() && http2Kept > 1) {
        if (now - conn->lastUsed >= kExtraIdle) {
          stale.push_back(conn);
          --http2Kept;
        } else {
          consider(conn->lastUsed + kExtraIdle);
        }
      } else {
        consider(conn->lastUsed + opts.idleTimeout);
      }
    }
    for (auto& c : expired) {
      finish(*c, timeoutError());
      drop(*c);
    }
    for (auto& conn : stale) close(conn);
    for (auto& conn : silent) {
      lost(conn, failure(ForwardFailure::silent, fmt::format("{}: the server went silent (no answer to PING)", where)));
    }
    if (next) armBy(*next);
    if (released || redial) dispatch();
  }

  void useNat64(const std::optional<Nat64Prefix>& prefix) {
    auto t = std::make_shared<doh::ConnectTarget>(*target);
    t->addrs = bootstrapAddrs;
    if (prefix) {
      for (const auto& a : bootstrapAddrs) {
        if (!a.is_v4()) continue;
        std::error_code ec;
        auto via = asio::ip::make_address(synthesize(*prefix, a.to_string()), ec);
        if (!ec) t->addrs.push_back(via);
      }
    }
    target = std::move(t);
  }

  void dropAll() {
    for (auto conn : std::vector<std::shared_ptr<Conn>>(conns)) {
      if (conn->state == Conn::connecting) continue;  // dialled on the network as it is now
      lost(conn, failure(ForwardFailure::lost, fmt::format("{}: the network changed", where)));
    }
  }

  void shutdown() {
    shut = true;
    ++timerGen;
    timer.cancel();
    auto calls = std::vector<std::shared_ptr<Call>>(waiting.begin(), waiting.end());
    waiting.clear();
    calls.insert(calls.end(), held.begin(), held.end());
    held.clear();
    for (auto conn : std::vector<std::shared_ptr<Conn>>(conns)) {
      if (conn->h2) {
        auto on = conn->h2->release(conn->writing);
        calls.insert(calls.end(), on.begin(), on.end());
      }
      if (conn->call) calls.push_back(conn->call);
      close(conn);
    }
    for (auto& c : calls) finish(*c, canceled());
  }

  const DoHTransportOptions opts;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  bool timerArmed = false;
  uint64_t timerGen = 0;
  uint64_t arrivals = 0;  // requests that have reached the transport
  std::shared_ptr<asio::ssl::context> ctx;
  const std::string where;  // "POST <url>" for error texts
  std::shared_ptr<const doh::ConnectTarget> target;
  std::vector<asio::ip::address> bootstrapAddrs;  // as configured
  doh::Http2Target h2target;
  // Streams a new connection takes until the server's SETTINGS are read: a
  // few, or fewer once the server has said it allows fewer.
  uint32_t streamsBeforeSettings = doh::kStreamsBeforeSettings;
  std::vector<std::shared_ptr<Conn>> conns;  // oldest first
  std::deque<std::shared_ptr<Call>> waiting;
  std::vector<std::shared_ptr<Call>> held;  // held back after repeated setbacks, until their notBefore
  bool speaksHttp1 = false;  // the last handshake chose HTTP/1.1
  // Since when connections fail (the start of the first failed attempt since
  // the last connection made), and when the next attempt goes.
  std::optional<Clock::time_point> failingSince, redialAt;
  std::chrono::milliseconds redialDelay = kFirstRedial;
  bool dispatchPosted = false;
  bool shut = false;
};

DoHTransport::DoHTransport(asio::any_io_executor ex, const std::string& url, std::vector<std::string> bootstrap,
                           DoHTransportOptions opts)
    : impl_(std::make_shared<Impl>(std::move(ex), url, std::move(bootstrap), opts)) {}

DoHTransport::~DoHTransport() {
  asio::post(impl_->strand, [impl = impl_] { impl->shutdown(); });
}

void DoHTransport::shutdown(std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  asio::post(impl_->strand, [impl = impl_, done] {
    impl->shutdown();
    done->set_value();
  });
  ended.wait_for(limit);
}

void DoHTransport::dropConnections() {
  asio::post(impl_->strand, [impl = impl_] { impl->dropAll(); });
}

void DoHTransport::setNat64(std::optional<Nat64Prefix> prefix) {
  asio::post(impl_->strand, [impl = impl_, prefix = std::move(prefix)] { impl->useNat64(prefix); });
}

asio::awaitable<Result<DoHReply>> DoHTransport::post(std::string body, Clock::time_point deadline) {
  auto call = std::make_shared<Call>();
  call->body = std::move(body);
  call->deadline = deadline;
  return Impl::perform(impl_, std::move(call), asio::use_awaitable);
}

}  // namespace velmo::dns
