/*
 * Serves HTTP/2 over TLS on loopback, with one thread accepting and one thread for each
 * connection. A connection's thread loops in serve(): it submits answers that are due, writes what
 * nghttp2 wants to send, then reads and feeds the bytes back to nghttp2. That calls the Session
 * callbacks, which gather a request, run the handler when it is complete, and answer at once,
 * later or not at all. A Session belongs to its own thread, while the settings and counters on
 * H2Server are shared by the connections, and mu_ guards the lists of open sockets and threads.
 * The handler runs on the connection threads, so it may be called by several at once.
 */
#include "h2_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace velmo::testing {
namespace {

// Builds a context with a certificate issued for opts.names, by the given CA or else the shared
// one. The caller owns the result; the server frees it in its destructor.
SSL_CTX* serverContext(const HttpsOptions& opts) {
  const TestCA& ca = opts.ca ? *opts.ca : TestCA::shared();
  TestCA::Issued issued = ca.issue(opts.names);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The BIOs read the PEM text in place, so `issued` has to outlive them.
  BIO* certBio = BIO_new_mem_buf(issued.certPem.data(), static_cast<int>(issued.certPem.size()));
  BIO* keyBio = BIO_new_mem_buf(issued.keyPem.data(), static_cast<int>(issued.keyPem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context took its own references to the certificate and key, so these can be released.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(certBio);
  BIO_free(keyBio);
  // Only "h2": a client that does not offer it fails the handshake.
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
        // The client's list is a run of length-prefixed names. With "http/1.1" first, in[0] is 8,
        // so the next name starts at index 9; there a 2 followed by "h2" matches.
        for (unsigned i = 0; i + 1 <= inlen; i += in[i] + 1u) {
          if (in[i] == 2 && i + 3 <= inlen && in[i + 1] == 'h' && in[i + 2] == '2') {
            *out = in + i + 1;
            *outlen = 2;
            return SSL_TLSEXT_ERR_OK;
          }
        }
        return SSL_TLSEXT_ERR_ALERT_FATAL;
      },
      nullptr);
  return ctx;
}

// Port 0 lets the system choose a free port, which boundPort() then reads back. Returns -1, with
// the socket closed, if binding or listening fails.
int listenOn(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    // This socket is limited to IPv6, since the constructor has an IPv4 listener on the same port
    // number.
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

using Clock = std::chrono::steady_clock;

// What the session itself is told its stream limit is. nghttp2 ends the whole
// connection when a client exceeds an acknowledged limit; servers such as
// nginx refuse just the stream, so the session enforces none and the limit
// the client reads is written into the SETTINGS frame as it goes out.
constexpr uint32_t kSessionStreamLimit = 0x7fffffff;

// Puts `limit` in place of kSessionStreamLimit in the SETTINGS frame at the
// start of `out` (the first bytes a server session sends).
void advertiseStreamLimit(std::string& out, uint32_t limit) {
  // A frame starts with 9 bytes: a 3-byte length, the type, the flags and a 4-byte stream id.
  // Output that does not begin with SETTINGS is left alone.
  if (out.size() < 9 || out[3] != NGHTTP2_SETTINGS) return;
  const size_t len = (size_t(uint8_t(out[0])) << 16) | (size_t(uint8_t(out[1])) << 8) | uint8_t(out[2]);
  // Each setting takes 6 bytes, a 2-byte id and a 4-byte value, most significant byte first. With
  // one setting the length is 6 and only i = 9 is visited; a limit of 100 is written as 00 00 00
  // 64. The size stays the same, so the frame header needs no change.
  for (size_t i = 9; i + 6 <= 9 + len && i + 6 <= out.size(); i += 6) {
    if (uint8_t(out[i]) == 0 && uint8_t(out[i + 1]) == NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) {
      for (int b = 0; b < 4; ++b) out[i + 2 + b] = char((limit >> (24 - 8 * b)) & 0xff);
    }
  }
}

// One connection's HTTP/2 session.
struct Session {
  // One request and its answer. nghttp2 holds a raw pointer to it, as the stream's user data and
  // as the source of the body, so it is kept on the heap, where its address does not move, until
  // the stream closes or is refused.
  struct Stream {
    H2Server::Request req;
    H2Server::Response res;
    std::string length;
    // Bytes of the body already handed to nghttp2; never more than the body's size.
    size_t sent = 0;
  };
  H2Server* server = nullptr;
  const H2Server::Handler* handler = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams;
  nghttp2_session* s = nullptr;
  int32_t incomplete = -1;  // the request being received (oneRequestAtATime)
  int received = 0;         // requests received on this connection
  bool goneAway = false;
  int32_t lastId = 0;       // the last stream its GOAWAY names
  bool drop = false;        // the handler asked to end the connection
  size_t maxStreams = 0;    // streams open at once before more are refused
  std::multimap<Clock::time_point, int32_t> due;  // answers waiting for their time

  // Clearing the user data makes streamOf() return null, so headers and data still arriving for
  // this stream are ignored instead of reaching the freed Stream. For a stream refused before it
  // got one, the erase does nothing.
  void refuse(int32_t id) {
    nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    streams.erase(id);
    nghttp2_session_set_stream_user_data(s, id, nullptr);
  }

  static Stream* streamOf(nghttp2_session* s, int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, id));
  }

  static int onBeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* self = static_cast<Session*>(user);
    // A stream begun after the GOAWAY gets no Stream, so the later callbacks pass over it.
    if (self->goneAway) return 0;
    // Streams count until they close, including those whose answer is delayed or partly sent. With
    // a limit of 2, a third is refused while both are open; with 0, every request is.
    if (self->streams.size() >= self->maxStreams) {
      self->refuse(f->hd.stream_id);
      return 0;
    }
    if (self->server->oneRequestAtATime) {
      if (self->incomplete != -1) {
        self->refuse(f->hd.stream_id);
        return 0;
      }
      self->incomplete = f->hd.stream_id;
    }
    auto st = std::make_unique<Stream>();
    nghttp2_session_set_stream_user_data(s, f->hd.stream_id, st.get());
    self->streams[f->hd.stream_id] = std::move(st);
    return 0;
  }

  static int onHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
                      size_t vl, uint8_t, void*) {
    Stream* st = streamOf(s, f->hd.stream_id);
    if (!st) return 0;
    std::string name(reinterpret_cast<const char*>(n), nl), value(reinterpret_cast<const char*>(v), vl);
    if (name == ":method") {
      st->req.method = value;
    } else if (name == ":path") {
      st->req.path = value;
    } else if (name == ":authority") {
      st->req.authority = value;
    } else {
      // The last value wins when a name is repeated. Pseudo-headers not picked out above, such as
      // ":scheme", land here too.
      st->req.headers[name] = value;
    }
    return 0;
  }

  static int onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<Session*>(user);
    Stream* st = streamOf(s, id);
    if (!st) return 0;
    if (self->server->oneRequestAtATime && id != self->incomplete) {
      self->refuse(id);
      return 0;
    }
    st->req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    auto* st = static_cast<Stream*>(src->ptr);
    // Hands over as much as fits. With a 20000-byte body and room for 16384, the first call copies
    // 16384 and the second 3616 with the end flag. An empty body sets the flag on its first call.
    size_t n = std::min(len, st->res.body.size() - st->sent);
    std::memcpy(buf, st->res.body.data() + st->sent, n);
    st->sent += n;
    if (st->sent == st->res.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int onFrame(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    // END_STREAM marks the request as complete, on its HEADERS when it has no body or on its last
    // DATA frame. Other frames need nothing here.
    if ((f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    auto* self = static_cast<Session*>(user);
    Stream* st = streamOf(s, f->hd.stream_id);
    if (!st) return 0;
    // Released even if the request is then ignored, so that the next one can begin.
    if (self->incomplete == f->hd.stream_id) self->incomplete = -1;
    if (self->goneAway && f->hd.stream_id > self->lastId) return 0;  // left unprocessed, as the GOAWAY said
    // Counted before the handler runs, so a request whose connection is then dropped counts as
    // well.
    ++self->server->requests;
    (*self->handler)(st->req, st->res);
    if (st->res.dropConnection) {
      // Only sets a flag, because nghttp2 is still working through the input; serve() ends the
      // connection when it returns, with no answer submitted for this request.
      self->drop = true;
      return 0;
    }
    // With goAwayAfter at 2 and requests completing on streams 1, 3 and 5, the second completion
    // sends a GOAWAY naming 3: 1 and 3 are answered, 5 is not. `received` advances only while the
    // setting is above 0.
    if (int after = self->server->goAwayAfter.load(); after > 0 && ++self->received == after) {
      self->goneAway = true;
      self->lastId = f->hd.stream_id;
      nghttp2_submit_goaway(s, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_NO_ERROR, nullptr, 0);
    }
    if (const auto delay = self->server->answerDelay.load(); delay > Clock::duration::zero()) {
      // Stores the id, not the pointer, since the client may reset the stream before the answer is
      // due.
      self->due.emplace(Clock::now() + delay, f->hd.stream_id);
    } else {
      self->respond(f->hd.stream_id, st);
    }
    return 0;
  }

  // Submits the answers whose time has come; the time until the next one
  // (at most `idle`).
  Clock::duration answerDue(Clock::duration idle) {
    const auto now = Clock::now();
    while (!due.empty() && due.begin()->first <= now) {
      const int32_t id = due.begin()->second;
      due.erase(due.begin());
      // Null when the stream has closed in the meantime; its answer is then dropped.
      if (Stream* st = streamOf(s, id)) respond(id, st);
    }
    // With an idle time of 50 ms and the next answer due in 20 ms, this returns 20 ms, so the
    // caller wakes in time.
    return due.empty() ? idle : std::min(idle, due.begin()->first - now);
  }

  void respond(int32_t id, Stream* st) {
    std::string status = std::to_string(st->res.status);
    st->length = std::to_string(st->res.body.size());
    auto nv = [](const std::string& a, const std::string& b) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(a.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(b.data())), a.size(), b.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string kStatus = ":status", kType = "content-type", kLength = "content-length";
    // nghttp2 copies names and values when no flag says otherwise, so `status` may go out of
    // scope. The body is not copied: readBody() takes it from the Stream as it is sent.
    nghttp2_nv hdrs[] = {nv(kStatus, status), nv(kType, st->res.contentType), nv(kLength, st->length)};
    nghttp2_data_provider prd;
    prd.source.ptr = st;
    prd.read_callback = &Session::readBody;
    nghttp2_submit_response(s, id, hdrs, 3, &prd);
  }

  static int onFrameSent(nghttp2_session*, const nghttp2_frame* f, void* user) {
    // Counted when the frame is sent, not when refuse() submits it.
    if (f->hd.type == NGHTTP2_RST_STREAM && f->rst_stream.error_code == NGHTTP2_REFUSED_STREAM) {
      ++static_cast<Session*>(user)->server->refusedStreams;
    }
    return 0;
  }

  // Frees the Stream and with it a place under maxStreams.
  static int onClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    static_cast<Session*>(user)->streams.erase(id);
    return 0;
  }
};

}  // namespace

H2Server::H2Server(Handler handler, const HttpsOptions& opts) : handler_(std::move(handler)) {
  // SSL_write on a connection the client has closed must fail, not end the
  // test process with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  ctx_ = serverContext(opts);
  // IPv4 gets a port chosen by the system and IPv6 must then get the same one. If that is taken,
  // both start over with a new port, up to 20 times.
  for (int attempt = 0; attempt < 20 && listeners_.empty(); ++attempt) {
    int v4 = listenOn(AF_INET, 0);
    if (v4 < 0) continue;
    port_ = boundPort(v4);
    if (opts.ipv6) {
      int v6 = listenOn(AF_INET6, port_);
      if (v6 < 0) {
        ::close(v4);
        continue;
      }
      listeners_.push_back(v6);
    }
    listeners_.push_back(v4);
  }
  if (listeners_.empty()) throw std::runtime_error("h2 test server: no free port");
  // Started last, because the thread reads listeners_ without a lock.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

H2Server::~H2Server() {
  stop_ = true;
  // Joined first, so that no connection or thread is added after the ones below are collected.
  acceptor_.join();
  dropConnections();
  std::vector<std::thread> threads;
  {
    std::lock_guard g(mu_);
    // Moved out under the lock but joined without it: serve() takes mu_ at its end, so joining
    // while holding it would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  for (int fd : listeners_) ::close(fd);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string H2Server::url(const std::string& path, const std::string& host) const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "https://" + h + ":" + std::to_string(port_) + path;
}

void H2Server::dropConnections() {
  std::lock_guard g(mu_);
  // Shuts down without closing, because the descriptor belongs to its serve() thread. That
  // thread's blocked read returns, and it then closes the socket itself.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void H2Server::acceptLoop() {
  std::vector<pollfd> fds;
  for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
  while (!stop_) {
    // The 50 ms limit is how long a stop can go unnoticed.
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (auto& p : fds) {
      if (!(p.revents & POLLIN)) continue;
      int fd = ::accept(p.fd, nullptr, nullptr);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Counts before the TLS handshake, so a client that fails it is included.
      ++accepted_;
      std::lock_guard g(mu_);
      open_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }
}

void H2Server::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  Session session;
  session.server = this;
  session.handler = &handler_;
  // Read once per connection: a later change affects new connections only. A negative setting
  // counts as 0.
  session.maxStreams = static_cast<size_t>(std::max(0, maxStreams.load()));
  if (SSL_accept(ssl) == 1) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Session::onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Session::onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Session::onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Session::onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Session::onClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Session::onFrameSent);
    nghttp2_session_server_new(&session.s, cbs, &session);
    // The session has its own copy of the callbacks.
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kSessionStreamLimit}};
    nghttp2_submit_settings(session.s, NGHTTP2_FLAG_NONE, settings, 1);
    uint8_t buf[16384];
    bool first = true;
    bool closing = false;  // gone away and every stream it named answered
    while (!stop_) {
      // Comes before the output is gathered, so that answers now due leave in this round's write.
      const auto wait = session.answerDue(std::chrono::milliseconds(50));
      // Everything the session has to send goes out in one write, as a
      // server's event loop does: an answer's HEADERS and DATA in separate
      // small segments would wait on the client's delayed ACK.
      const uint8_t* data = nullptr;
      ssize_t n;
      std::string out;
      while ((n = nghttp2_session_mem_send(session.s, &data)) > 0) {
        // The block nghttp2 returns is valid only until its next call, hence the copy.
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (first && !out.empty()) {
        advertiseStreamLimit(out, static_cast<uint32_t>(session.maxStreams));
        first = false;
      }
      const bool failed = !out.empty() && SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0;
      // Both turn false when nghttp2 has nothing more to do on the connection, for instance after
      // a GOAWAY once the streams it covers have closed. Only the server's own GOAWAY leads to the
      // slow close below.
      const bool done = !nghttp2_session_want_read(session.s) && !nghttp2_session_want_write(session.s);
      if (failed || n < 0) break;
      if (done) {
        closing = session.goneAway;
        break;
      }
      // Bytes already decrypted inside the SSL object do not make the socket readable, so polling
      // then could wait for data that is already here.
      if (SSL_pending(ssl) == 0) {
        pollfd p{fd, POLLIN, 0};
        // Rounded up: 0.4 ms cut down to 0 would make the loop spin until the answer is due.
        const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        // On a timeout it goes round again to submit due answers and check stop_.
        if (::poll(&p, 1, std::max(ms, 0)) <= 0) continue;
      }
      int got = SSL_read(ssl, buf, sizeof buf);
      if (got <= 0 || nghttp2_session_mem_recv(session.s, buf, static_cast<size_t>(got)) < 0) break;
      if (session.drop) {
        ::shutdown(fd, SHUT_RDWR);
        break;
      }
    }
    if (closing) {
      // After its GOAWAY, with every request it named answered, the server
      // closes; it reads on (and drops what it reads) until the client closes
      // too or a few seconds pass, so that no reset destroys answers the
      // client has not read yet.
      SSL_shutdown(ssl);
      ::shutdown(fd, SHUT_WR);
      for (auto end = Clock::now() + std::chrono::seconds(5); !stop_ && Clock::now() < end;) {
        pollfd p{fd, POLLIN, 0};
        if (SSL_pending(ssl) == 0 && ::poll(&p, 1, 50) <= 0) continue;
        if (SSL_read(ssl, buf, sizeof buf) <= 0) break;
      }
    }
    // Must come while `session` and its streams still exist, since nghttp2 holds pointers to them.
    nghttp2_session_del(session.s);
  }
  SSL_free(ssl);
  std::lock_guard g(mu_);
  // Forgotten and closed under one lock. Once closed, the number can be given to another socket,
  // which dropConnections() would then shut down by mistake.
  std::erase(open_, fd);
  ::close(fd);
}

}  // namespace velmo::testing
