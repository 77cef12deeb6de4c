// DoHTransport: connections to one DNS-over-HTTPS server and the requests on
// them. Everything here runs on one strand per transport: the connections,
// their nghttp2 sessions, the queue of requests waiting for a connection and
// the one timer that ends requests at their deadlines and closes idle
// connections. Callers enter the strand by a dispatch (at once when it is
// free) and are answered by a post to their own executor.
//
// HTTP/2 (what a DoH server normally offers): one connection, every request a
// stream on it. Requests that reach the strand together are written together:
// submitting a request only schedules a flush, and the flush writes the frames
// of all of them in one TLS write. One read of the connection ends as many
// requests as it holds answers for.
//
// HTTP/1.1 (when the server's ALPN answer is not "h2"): one request at a time
// per connection, connections kept for reuse while idle.
#include "dns/doh_transport.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/log.h"
#include "dns/forward_failures.h"
#include "base/version.h"
#include "net/http_client.h"
#include "net/url.h"

namespace velmo::dns {
namespace {

using Clock = std::chrono::steady_clock;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// Connections opened at once while requests wait (HTTP/1.1 only; HTTP/2 needs one).
constexpr size_t kMaxConnecting = 16;
// Streams assumed allowed on a new HTTP/2 connection until the server's
// SETTINGS say otherwise; nghttp2 holds further requests back meanwhile.
constexpr uint32_t kInitialStreams = 100;
// Receive window of the connection (and of each stream): many answers may be
// in flight at once, and each may be up to 64 KB.
constexpr int32_t kWindow = 1 << 24;

// A failed request, with the reason it is counted under (forward_failures.h).
Error failure(ForwardFailure why, std::string text) { return Error::WithDetail(std::move(text), why); }
// A request its caller gave up on: not a failure of the server.
Error canceled() { return Error::WithDetail(std::string("canceled"), net::Failure{net::Failure::Canceled}); }

std::string errorText(const std::error_code& ec) {
  std::string s = ec.message();
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] + 32);
  return s;
}

// One TLS context per trusted bundle, shared by every transport: loading the
// system's authorities costs milliseconds, and the store is only read after.
std::shared_ptr<asio::ssl::context> tlsContext() {
  std::string bundle = net::trustedBundlePath();
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<asio::ssl::context>> cache;
  std::lock_guard g(mu);
  if (auto c = cache[bundle].lock()) return c;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  std::error_code ec;
  if (bundle.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->load_verify_file(bundle, ec);
  }
  if (ec) logf("https: cannot load the trusted authorities: {}", ec.message());
  ctx->set_verify_mode(asio::ssl::verify_peer);
  static const unsigned char alpn[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx->native_handle(), alpn, sizeof alpn - 1);
  cache[bundle] = ctx;
  return ctx;
}

// A completion handler with its type erased, invoked at most once through
// its own executor.
struct Completion {
  virtual ~Completion() = default;
  virtual void complete(Result<DoHReply> r) = 0;
};

template <class Handler>
struct CompletionImpl final : Completion {
  CompletionImpl(Handler h, const asio::any_io_executor& fallback)
      : handler(std::move(h)),
        work(asio::prefer(asio::get_associated_executor(handler, fallback),
                          asio::execution::outstanding_work.tracked)) {}
  void complete(Result<DoHReply> r) override {
    asio::post(work, [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  }
  Handler handler;
  asio::any_io_executor work;
};

struct Conn;

// One request.
struct Call {
  std::string body;
  size_t sent = 0;  // body bytes handed to the HTTP/2 session
  Clock::time_point deadline;
  std::unique_ptr<Completion> done;
  int status = 0;
  std::string reply;
  bool finished = false;
  bool retried = false;    // sent again once (refused, or its connection ended before it was written)
  bool delivered = false;  // every byte of the request was written to the connection: the
                           // server may have answered it, so it is never sent again
  std::weak_ptr<Conn> conn;
  int32_t stream = -1;

  // Back to the state of a request never sent, for its one more try.
  void resetForRetry() {
    retried = true;
    delivered = false;
    stream = -1;
    sent = 0;
    status = 0;
    reply.clear();
    conn.reset();
  }
};

// One connection to the server.
struct Conn {
  Conn(const asio::strand<asio::any_io_executor>& s, asio::ssl::context& ctx) : tls(s, ctx), phase(s) {}
  ~Conn() {
    if (h2) nghttp2_session_del(h2);
  }
  enum State { connecting, http2, http1, closed };
  TlsStream tls;
  asio::steady_timer phase;  // limit of the connect and handshake steps
  uint64_t phaseGen = 0;
  bool phaseExpired = false;
  State state = connecting;
  Error lastError;
  nghttp2_session* h2 = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Call>> streams;  // HTTP/2
  std::shared_ptr<Call> call;                                  // HTTP/1.1: the request in progress
  std::string out;                                             // being written
  // HTTP/2: frames serialised since the last write began, written next. Each
  // request's frames are serialised as soon as it is submitted, so that its
  // HEADERS and DATA lie next to each other on the wire (some servers take
  // one request body at a time and refuse a stream whose HEADERS arrive in
  // the middle of another's).
  std::string pending;
  // Where the last frame of each request ends, in `pending` and in `out`:
  // once the bytes up to there are written, the request is delivered.
  std::vector<std::pair<std::shared_ptr<Call>, size_t>> pendingEnds, outEnds;
  std::vector<Call*> justSent;  // requests whose last frame the session has just serialised
  std::string in;                                              // HTTP/1.1 input not yet parsed
  std::array<uint8_t, 16384> rbuf;
  bool writing = false, flushPosted = false, goaway = false;
  uint64_t watchGen = 0;  // HTTP/1.1 idle watch
  Clock::time_point lastUsed = Clock::now();
  DoHTransport::Impl* owner = nullptr;
};

}  // namespace

struct DoHTransport::Impl : std::enable_shared_from_this<DoHTransport::Impl> {
  Impl(asio::any_io_executor ex, const std::string& url, std::vector<std::string> bootstrap, DoHTransportOptions o)
      : opts(o), strand(asio::make_strand(ex)), timer(strand), ctx(tlsContext()), where("POST " + net::redactURL(url)) {
    if (auto u = net::parseURL(url)) {
      host = u->host;
      port = static_cast<uint16_t>(u->port);
      authority = u->ipv6Literal ? "[" + host + "]" : host;
      if (u->port != 443) authority += ":" + std::to_string(u->port);
      hostIsIP = net::isIPLiteral(host);
    }
    path = net::requestTarget(url);
    for (const auto& b : bootstrap) {
      std::error_code ec;
      auto a = asio::ip::make_address(b, ec);  // a literal only: never a name lookup
      if (!ec) addrs.push_back(a);
    }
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
          call->done = std::make_unique<CompletionImpl<std::decay_t<decltype(handler)>>>(
              std::move(handler), self->strand.get_inner_executor());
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
    waiting.push_back(c);
    dispatch();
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
    if (conn->state == Conn::http2 && c.stream > 0) {
      nghttp2_submit_rst_stream(conn->h2, NGHTTP2_FLAG_NONE, c.stream, NGHTTP2_CANCEL);
      scheduleFlush(conn);
    } else if (conn->state == Conn::http1 && conn->call.get() == &c) {
      close(conn);  // the rest of its answer would still arrive on it
    }
  }

  Error timeoutError() const { return failure(ForwardFailure::timeout, fmt::format("{}: timeout", where)); }

  // Hands waiting requests to connections, and opens connections for the rest.
  void dispatch() {
    while (!waiting.empty()) {
      auto c = waiting.front();
      if (c->finished) {
        waiting.pop_front();
        continue;
      }
      if (auto h2 = usableHttp2()) {
        if (!hasRoom(*h2)) return;  // the next stream to close makes room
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
    size_t connecting = 0;
    for (const auto& c : conns) connecting += c->state == Conn::connecting;
    size_t want = speaksHttp1 ? std::min(waiting.size(), kMaxConnecting) : 1;
    for (; connecting < want; ++connecting) open();
  }

  // Requests are kept here, not in the session, while a connection carries
  // as many streams as the server allows: a request the session held back
  // would be serialised later, its HEADERS among other requests' frames.
  static bool hasRoom(const Conn& c) {
    return c.streams.size() < nghttp2_session_get_remote_settings(c.h2, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  }

  std::shared_ptr<Conn> usableHttp2() {
    for (const auto& c : conns) {
      if (c->state == Conn::http2 && !c->goaway && nghttp2_session_want_read(c->h2)) return c;
    }
    return nullptr;
  }

  std::shared_ptr<Conn> idleHttp1() {
    auto now = Clock::now();
    for (size_t i = 0; i < conns.size(); ++i) {
      auto c = conns[i];
      if (c->state != Conn::http1 || c->call) continue;
      if (now - c->lastUsed >= opts.idleTimeout) {
        close(c);
        --i;
        continue;
      }
      return c;
    }
    return nullptr;
  }

  // ---- connecting ----

  void open() {
    auto conn = std::make_shared<Conn>(strand, *ctx);
    conn->owner = this;
    conns.push_back(conn);
    SSL* ssl = conn->tls.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (hostIsIP) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    if (addrs.empty()) {
      return connectFailed(conn, failure(ForwardFailure::connect, fmt::format("{}: no usable bootstrap address", where)));
    }
    dial(conn, 0);
  }

  void startPhase(const std::shared_ptr<Conn>& conn, std::chrono::milliseconds limit) {
    conn->phaseExpired = false;
    conn->phase.expires_after(limit);
    conn->phase.async_wait([self = shared_from_this(), conn, gen = ++conn->phaseGen](std::error_code ec) {
      if (ec || gen != conn->phaseGen || conn->state == Conn::closed) return;
      conn->phaseExpired = true;
      std::error_code ignored;
      conn->tls.lowest_layer().close(ignored);
    });
  }

  void endPhase(const std::shared_ptr<Conn>& conn) {
    ++conn->phaseGen;
    conn->phase.cancel();
  }

  void dial(const std::shared_ptr<Conn>& conn, size_t i) {
    if (i >= addrs.size()) return connectFailed(conn, conn->lastError);
    startPhase(conn, opts.connectTimeout);
    asio::ip::tcp::endpoint ep(addrs[i], port);
    conn->tls.lowest_layer().async_connect(ep, [self = shared_from_this(), conn, i](std::error_code ec) {
      bool expired = conn->phaseExpired;
      self->endPhase(conn);
      if (conn->state == Conn::closed) return;
      if (ec) {
        conn->lastError = expired ? failure(ForwardFailure::timeout, fmt::format("{}: timeout (connect)", self->where))
                                  : failure(ForwardFailure::connect, fmt::format("{}: {}", self->where, errorText(ec)));
        std::error_code ignored;
        conn->tls.lowest_layer().close(ignored);
        return self->dial(conn, i + 1);
      }
      std::error_code ignored;
      conn->tls.lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
      self->handshake(conn);
    });
  }

  void handshake(const std::shared_ptr<Conn>& conn) {
    startPhase(conn, opts.tlsTimeout);
    conn->tls.async_handshake(asio::ssl::stream_base::client, [self = shared_from_this(), conn](std::error_code ec) {
      bool expired = conn->phaseExpired;
      self->endPhase(conn);
      if (conn->state == Conn::closed) return;
      if (ec) {
        return self->connectFailed(
            conn, expired ? failure(ForwardFailure::timeout, fmt::format("{}: timeout (TLS handshake)", self->where))
                          : failure(ForwardFailure::tls, fmt::format("{}: tls: {}", self->where, errorText(ec))));
      }
      const unsigned char* proto = nullptr;
      unsigned len = 0;
      SSL_get0_alpn_selected(conn->tls.native_handle(), &proto, &len);
      bool h2 = len == 2 && proto[0] == 'h' && proto[1] == '2';
      self->speaksHttp1 = !h2;
      conn->lastUsed = Clock::now();
      if (h2) {
        if (!self->startHttp2(conn)) return;
        self->read(conn);
      } else {
        conn->state = Conn::http1;
      }
      self->dispatch();
      if (!h2 && !conn->call) self->idle(conn);
    });
  }

  // No connection could be made: the requests waiting for one fail, unless
  // another connection is still on its way (they wait for that one).
  void connectFailed(const std::shared_ptr<Conn>& conn, Error err) {
    close(conn);
    for (const auto& c : conns) {
      if (c->state == Conn::connecting) return;
    }
    if (!err) err = failure(ForwardFailure::connect, fmt::format("{}: cannot connect", where));
    auto failing = std::move(waiting);
    waiting.clear();
    for (auto& c : failing) finish(*c, err);
  }

  // The connection ended: requests on it fail, except those not yet written
  // whole to it, which the server cannot have answered: they are sent once
  // more on another connection.
  void lost(const std::shared_ptr<Conn>& conn, const Error& err) {
    if (conn->state == Conn::closed) return;
    std::vector<std::shared_ptr<Call>> calls;
    for (auto& [id, c] : conn->streams) calls.push_back(c);
    if (conn->call) calls.push_back(conn->call);
    // A write still under way may have put part of its requests on the wire.
    if (conn->writing) {
      for (auto& [c, end] : conn->outEnds) c->delivered = true;
      if (conn->call) conn->call->delivered = true;
    }
    close(conn);
    bool requeued = false;
    for (auto& c : calls) {
      if (c->finished) continue;
      if (!c->delivered && !c->retried && c->status == 0) {
        c->resetForRetry();
        waiting.push_back(c);
        requeued = true;
      } else {
        finish(*c, err);
      }
    }
    if (requeued) dispatch();
  }

  void close(const std::shared_ptr<Conn>& conn) {
    if (conn->state == Conn::closed) return;
    conn->state = Conn::closed;
    endPhase(conn);
    std::error_code ignored;
    conn->tls.lowest_layer().close(ignored);
    std::erase(conns, conn);
    // Requests still on it are handed back by the caller (lost) or are over.
    conn->streams.clear();
    conn->call.reset();
    conn->pendingEnds.clear();
  }

  // ---- HTTP/2 ----

  static Impl& of(void* user) { return *static_cast<Conn*>(user)->owner; }
  static Conn& connOf(void* user) { return *static_cast<Conn*>(user); }

  static int onHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void*) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    auto* c = static_cast<Call*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
    if (!c || namelen != 7 || std::memcmp(name, ":status", 7) != 0) return 0;
    int status = 0;
    for (size_t i = 0; i < valuelen && i < 3; ++i) status = status * 10 + (value[i] - '0');
    c->status = status;
    return 0;
  }

  static int onData(nghttp2_session* s, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user) {
    auto* c = static_cast<Call*>(nghttp2_session_get_stream_user_data(s, stream));
    if (!c) return 0;
    size_t maxReply = of(user).opts.maxReply;
    if (c->reply.size() < maxReply) {
      c->reply.append(reinterpret_cast<const char*>(data), std::min(len, maxReply - c->reply.size()));
    }
    return 0;
  }

  static int onClose(nghttp2_session*, int32_t stream, uint32_t code, void* user) {
    Conn& conn = connOf(user);
    Impl& self = of(user);
    auto it = conn.streams.find(stream);
    if (it == conn.streams.end()) return 0;
    auto c = std::move(it->second);
    conn.streams.erase(it);
    conn.lastUsed = Clock::now();
    if (!self.waiting.empty()) self.redispatch();  // a stream's room is free
    if (c->finished) return 0;
    if (code == NGHTTP2_NO_ERROR && c->status != 0) {
      self.finish(*c, DoHReply{c->status, std::move(c->reply)});
    } else if (code == NGHTTP2_REFUSED_STREAM && !c->retried) {
      // The server did not process it: refused outright, or above the last
      // stream of its GOAWAY (the session closes those with this code). Sent
      // once more, on a new stream, or a new connection after a GOAWAY.
      c->resetForRetry();
      self.waiting.push_back(c);
      self.redispatch();
    } else {
      self.finish(*c, failure(code == NGHTTP2_REFUSED_STREAM ? ForwardFailure::refused : ForwardFailure::reset,
                              fmt::format("{}: stream closed by the server ({})", self.where, nghttp2_http2_strerror(code))));
    }
    return 0;
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* f, void* user) {
    if (f->hd.type == NGHTTP2_GOAWAY) connOf(user).goaway = true;
    return 0;
  }

  // The session serialised a frame; it is handed out by the same
  // nghttp2_session_mem_send call that runs this.
  static int onFrameSent(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    if ((f->hd.type != NGHTTP2_DATA && f->hd.type != NGHTTP2_HEADERS) || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    if (auto* c = static_cast<Call*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id))) {
      connOf(user).justSent.push_back(c);
    }
    return 0;
  }

  // A request's HEADERS could not be sent (the connection is going away):
  // nothing of it left this process, so it waits for another connection.
  static int onFrameNotSent(nghttp2_session*, const nghttp2_frame* f, int, void* user) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    Conn& conn = connOf(user);
    Impl& self = of(user);
    auto it = conn.streams.find(f->hd.stream_id);
    if (it == conn.streams.end()) return 0;
    auto c = std::move(it->second);
    conn.streams.erase(it);
    conn.goaway = true;
    if (c->finished) return 0;
    bool wasRetried = c->retried;
    c->resetForRetry();
    c->retried = wasRetried;
    self.waiting.push_front(c);
    self.redispatch();
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    auto* c = static_cast<Call*>(src->ptr);
    size_t n = std::min(len, c->body.size() - c->sent);
    std::memcpy(buf, c->body.data() + c->sent, n);
    c->sent += n;
    if (c->sent == c->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static nghttp2_session_callbacks* callbacks() {
    static nghttp2_session_callbacks* cbs = [] {
      nghttp2_session_callbacks* c = nullptr;
      nghttp2_session_callbacks_new(&c);
      nghttp2_session_callbacks_set_on_header_callback(c, &Impl::onHeader);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, &Impl::onData);
      nghttp2_session_callbacks_set_on_stream_close_callback(c, &Impl::onClose);
      nghttp2_session_callbacks_set_on_frame_recv_callback(c, &Impl::onFrame);
      nghttp2_session_callbacks_set_on_frame_send_callback(c, &Impl::onFrameSent);
      nghttp2_session_callbacks_set_on_frame_not_send_callback(c, &Impl::onFrameNotSent);
      return c;
    }();
    return cbs;
  }

  bool startHttp2(const std::shared_ptr<Conn>& conn) {
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_peer_max_concurrent_streams(opt, kInitialStreams);
    int rv = nghttp2_session_client_new2(&conn->h2, callbacks(), conn.get(), opt);
    nghttp2_option_del(opt);
    if (rv == 0) {
      nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                           {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow}};
      rv = nghttp2_submit_settings(conn->h2, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    }
    if (rv == 0) rv = nghttp2_session_set_local_window_size(conn->h2, NGHTTP2_FLAG_NONE, 0, kWindow);
    if (rv != 0) {
      connectFailed(conn, failure(ForwardFailure::other, fmt::format("{}: http2: {}", where, nghttp2_strerror(rv))));
      return false;
    }
    conn->state = Conn::http2;
    scheduleFlush(conn);
    return true;
  }

  void submit(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Call>& c) {
    static const std::string ua = std::string("velmo-guard/") + kVersion;
    static const std::string kType = "application/dns-message";
    std::string length = std::to_string(c->body.size());
    auto nv = [](const std::string& n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string kMethod = ":method", kPost = "POST", kScheme = ":scheme", kHttps = "https",
                             kAuthority = ":authority", kPath = ":path", kCT = "content-type", kAccept = "accept",
                             kLength = "content-length", kUA = "user-agent";
    const nghttp2_nv headers[] = {nv(kMethod, kPost), nv(kScheme, kHttps),  nv(kAuthority, authority),
                                  nv(kPath, path),    nv(kCT, kType),       nv(kAccept, kType),
                                  nv(kLength, length), nv(kUA, ua)};
    nghttp2_data_provider body;
    body.source.ptr = c.get();
    body.read_callback = &Impl::readBody;
    int32_t id = nghttp2_submit_request(conn->h2, nullptr, headers, std::size(headers), &body, c.get());
    if (id < 0) {
      // The session takes no more streams (its stream IDs ran out): a new connection.
      conn->goaway = true;
      waiting.push_front(c);
      return redispatch();
    }
    c->stream = id;
    c->conn = conn;
    conn->streams.emplace(id, c);
    if (!serialise(conn)) return;
    scheduleFlush(conn);
  }

  void redispatch() {
    if (dispatchPosted) return;
    dispatchPosted = true;
    asio::post(strand, [self = shared_from_this()] {
      self->dispatchPosted = false;
      self->dispatch();
    });
  }

  // Writes what the session has to send once the requests queued on the
  // strand now have been submitted too. A connection with other answers
  // outstanding is busy: its write waits one more turn of the loop, so that
  // the queries read meanwhile go out in the same TLS write. An idle one (a
  // lone query) writes at once.
  void scheduleFlush(const std::shared_ptr<Conn>& conn) {
    if (conn->flushPosted || conn->writing) return;
    conn->flushPosted = true;
    const bool busy = conn->streams.size() > 1;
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

  // Moves what the session has to send into `pending`, noting where each
  // request's last frame ends. False when the session failed (the connection
  // is then lost).
  bool serialise(const std::shared_ptr<Conn>& conn) {
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(conn->h2, &data);
      if (n < 0) {
        conn->justSent.clear();
        lost(conn, failure(ForwardFailure::other, fmt::format("{}: http2: {}", where, nghttp2_strerror(int(n)))));
        return false;
      }
      if (n == 0) break;
      conn->pending.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      for (Call* c : conn->justSent) {
        auto it = conn->streams.find(c->stream);
        if (it != conn->streams.end()) conn->pendingEnds.emplace_back(it->second, conn->pending.size());
      }
      conn->justSent.clear();
    }
    return true;
  }

  void flush(const std::shared_ptr<Conn>& conn) {
    if (conn->writing || conn->state != Conn::http2) return;
    if (!serialise(conn)) return;
    if (conn->pending.empty()) {
      if (conn->goaway && conn->streams.empty()) close(conn);
      return;
    }
    conn->out.swap(conn->pending);
    conn->pending.clear();
    conn->outEnds.swap(conn->pendingEnds);
    conn->pendingEnds.clear();
    conn->writing = true;
    asio::async_write(conn->tls, asio::buffer(conn->out), [self = shared_from_this(), conn](std::error_code ec, size_t n) {
      conn->writing = false;
      for (auto& [c, end] : conn->outEnds) {
        if (end <= n) c->delivered = true;
      }
      conn->outEnds.clear();
      if (conn->state == Conn::closed) return;
      if (ec) return self->lost(conn, failure(ForwardFailure::lost, fmt::format("{}: {}", self->where, errorText(ec))));
      self->flush(conn);
    });
  }

  void read(const std::shared_ptr<Conn>& conn) {
    conn->tls.async_read_some(asio::buffer(conn->rbuf), [self = shared_from_this(), conn](std::error_code ec, size_t n) {
      if (conn->state == Conn::closed) return;
      if (conn->state == Conn::http1) return self->readHttp1(conn, ec, n);
      if (ec) {
        return self->lost(conn, failure(ForwardFailure::lost,
                                        fmt::format("{}: connection closed ({})", self->where, errorText(ec))));
      }
      ssize_t rv = nghttp2_session_mem_recv(conn->h2, conn->rbuf.data(), n);
      if (rv < 0) {
        return self->lost(conn, failure(ForwardFailure::other,
                                        fmt::format("{}: http2: {}", self->where, nghttp2_strerror(int(rv)))));
      }
      // Streams this read closed make room: the requests waiting for it go
      // out in the same write as this read's own frames.
      if (!self->waiting.empty()) self->dispatch();
      if (conn->state == Conn::closed) return;
      self->flush(conn);
      if (conn->state == Conn::closed) return;
      if (conn->goaway && conn->streams.empty() && !conn->writing) return self->close(conn);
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
        path, authority, kVersion, c->body.size());
    conn->out += c->body;
    conn->writing = true;
    asio::async_write(conn->tls, asio::buffer(conn->out), [self = shared_from_this(), conn, c](std::error_code ec, size_t) {
      conn->writing = false;
      if (!ec) c->delivered = true;
      if (conn->state == Conn::closed) return;
      if (ec) return self->lost(conn, failure(ForwardFailure::lost, fmt::format("{}: {}", self->where, errorText(ec))));
      self->read(conn);
    });
  }

  void readHttp1(const std::shared_ptr<Conn>& conn, std::error_code ec, size_t n) {
    bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
    if (ec && !eof) {
      return lost(conn, failure(ForwardFailure::lost, fmt::format("{}: {}", where, errorText(ec))));
    }
    conn->in.append(reinterpret_cast<const char*>(conn->rbuf.data()), n);
    http1::Response r;
    switch (http1::parseResponse(conn->in, eof, opts.maxReply, r)) {
      case http1::Parse::needMore:
        if (eof) return lost(conn, failure(ForwardFailure::lost, fmt::format("{}: connection closed", where)));
        return read(conn);
      case http1::Parse::bad:
        return lost(conn, failure(ForwardFailure::other, fmt::format("{}: bad HTTP response", where)));
      case http1::Parse::done:
        break;
    }
    auto c = std::move(conn->call);
    conn->lastUsed = Clock::now();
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
  // an idle connection (the server closing it, mostly) ends it.
  void idle(const std::shared_ptr<Conn>& conn) {
    if (conn->state != Conn::http1 || conn->call) return;
    size_t idleCount = 0;
    for (const auto& c : conns) idleCount += c->state == Conn::http1 && !c->call;
    if (idleCount > opts.maxIdle) return close(conn);
    armBy(conn->lastUsed + opts.idleTimeout);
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

  // Ends requests whose deadline has passed and connections idle too long,
  // then sets the timer for the next of either.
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
    std::vector<std::shared_ptr<Conn>> stale;
    for (const auto& conn : conns) {
      for (const auto& [id, c] : conn->streams) check(c);
      if (conn->call) check(conn->call);
      bool unused = conn->state != Conn::connecting && conn->streams.empty() && !conn->call;
      if (unused) {
        if (now - conn->lastUsed >= opts.idleTimeout) {
          stale.push_back(conn);
        } else {
          consider(conn->lastUsed + opts.idleTimeout);
        }
      }
    }
    for (auto& c : expired) {
      finish(*c, timeoutError());
      drop(*c);
    }
    for (auto& conn : stale) close(conn);
    if (next) armBy(*next);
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
    auto calls = std::move(waiting);
    waiting.clear();
    for (auto conn : std::vector<std::shared_ptr<Conn>>(conns)) {
      for (auto& [id, c] : conn->streams) calls.push_back(c);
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
  std::shared_ptr<asio::ssl::context> ctx;
  const std::string where;  // "POST <url>" for error texts
  std::string host, authority, path;
  uint16_t port = 443;
  bool hostIsIP = false;
  std::vector<asio::ip::address> addrs;
  std::vector<std::shared_ptr<Conn>> conns;
  std::deque<std::shared_ptr<Call>> waiting;
  bool speaksHttp1 = false;  // the last handshake chose HTTP/1.1
  bool dispatchPosted = false;
  bool shut = false;
};

DoHTransport::DoHTransport(asio::any_io_executor ex, const std::string& url, std::vector<std::string> bootstrap,
                           DoHTransportOptions opts)
    : impl_(std::make_shared<Impl>(std::move(ex), url, std::move(bootstrap), opts)) {}

DoHTransport::~DoHTransport() {
  asio::post(impl_->strand, [impl = impl_] { impl->shutdown(); });
}

void DoHTransport::dropConnections() {
  asio::post(impl_->strand, [impl = impl_] { impl->dropAll(); });
}

asio::awaitable<Result<DoHReply>> DoHTransport::post(std::string body, Clock::time_point deadline) {
  auto call = std::make_shared<Call>();
  call->body = std::move(body);
  call->deadline = deadline;
  return Impl::perform(impl_, std::move(call), asio::use_awaitable);
}

}  // namespace velmo::dns
