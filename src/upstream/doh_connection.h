// One connection of the DoH transport to its server, and how it is made:
// each bootstrap address dialled in turn, then the TLS handshake (certificate
// checked against the URL's host, ALPN offering "h2" then "http/1.1"), each
// step within its own limit.
#pragma once

#include <array>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "upstream/doh_call.h"
#include "upstream/doh_http2.h"
#include "upstream/forward_failures.h"

namespace velmo::dns::doh {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;
using Strand = asio::strand<asio::any_io_executor>;

// A failed request, with the reason it is counted under (forward_failures.h).
inline Error failure(ForwardFailure why, std::string text) { return Error::WithDetail(std::move(text), why); }

// An error code's message as it goes into an error text ("connection reset by peer").
std::string errorText(const std::error_code& ec);

// One TLS context per trusted bundle, shared by every transport: loading the
// system's authorities costs milliseconds, and the store is only read after.
std::shared_ptr<asio::ssl::context> tlsContext();

struct Conn {
  // Asio has OpenSSL free a connection's record buffers whenever a read or
  // write leaves them empty, which on a busy connection means two large
  // allocations (and a consolidation of the heap) for every answer read.
  // A connection keeps its buffers (some 34 KB) for as long as it lives.
  Conn(const Strand& s, asio::ssl::context& ctx) : tls(s, ctx), phase(s) {
    SSL_clear_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  }
  enum State { connecting, http2, http1, closed };
  TlsStream tls;
  asio::steady_timer phase;  // limit of the connect and handshake steps
  uint64_t phaseGen = 0;
  bool phaseExpired = false;
  State state = connecting;
  Error lastError;
  std::unique_ptr<Http2Session> h2;  // HTTP/2
  std::shared_ptr<Call> call;        // HTTP/1.1: the request in progress
  std::string out, in;               // HTTP/1.1: being written, read and not yet parsed
  std::array<uint8_t, 16384> rbuf;
  bool writing = false, flushPosted = false;
  // HTTP/1.1: a response has been read whole on it. Until then, what arrives
  // unasked is most likely the server's TLS 1.3 session tickets, sent just
  // after the handshake (the first response's read takes them in).
  bool answered = false;
  uint64_t watchGen = 0;  // HTTP/1.1 idle watch
  Clock::time_point lastUsed = Clock::now();
  const Clock::time_point opened = Clock::now();  // when the first connect attempt began
  // HTTP/2 silence: when the server last sent anything, when the connection
  // last went from no stream to one (silence counts from the later of the
  // two), and the PING sent to see whether a silent server is still there.
  Clock::time_point lastRead = Clock::now(), busySince = Clock::now();
  std::optional<Clock::time_point> pingSent;
  // A request on it ran out of time, or it has been silent while requests
  // waited: it takes no new request until the server shows it is there.
  bool suspect = false;

  // HTTP/2 and taking new requests.
  bool usableHttp2() const { return state == http2 && h2->usable(); }
  // Carries no request.
  bool unused() const { return state != connecting && !call && (!h2 || h2->openStreams() == 0); }
};

// Where and how a transport's connections go.
struct ConnectTarget {
  std::string host;     // certificate name (or IP address) checked
  bool hostIsIP = false;
  uint16_t port = 443;
  std::vector<asio::ip::address> addrs;  // dialled in turn
  std::chrono::milliseconds connectTimeout{4000}, tlsTimeout{5000};
  std::string where;  // "POST <url>", for error texts
};

// Makes `conn` a TLS connection to the target: `done(err, http2)` runs on the
// connection's strand once it is (http2: the server chose "h2"), or once
// every address failed (err: the last failure, counted as timeout, connect
// or tls). Nothing runs once the connection is closed meanwhile.
void connect(const std::shared_ptr<Conn>& conn, std::shared_ptr<const ConnectTarget> target,
             std::function<void(Error err, bool http2)> done);

// What the server has sent on `conn` and nobody has read yet, looked at
// without reading it. A connection at rest is looked at before a request goes
// out on it: the server may have closed it a moment ago, before the read
// waiting on it has run, and a request written now would be lost with it.
enum class Unread { nothing, data, ended };
Unread unread(Conn& conn);

// Ends the step limit of `conn` (connect() does this itself when a step ends).
void endPhase(Conn& conn);

}  // namespace velmo::dns::doh
