// The forwarding transport: how DNS queries reach one DNS-over-HTTPS server.
// Every query is an HTTP/2 stream on a TLS connection to the server (nghttp2
// over OpenSSL, driven by the caller's Asio executor); the frames of all
// queries that arrive together go out in one write, and a few connections
// open when the server's stream limit is reached. What the server provably
// never processed is sent again within the query's deadline. A server that
// does not offer HTTP/2 is spoken to in HTTP/1.1 over kept-alive connections,
// one query at a time each. Connections go only to the server's bootstrap
// addresses; certificates are checked against the URL's host.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/error.h"
#include "upstream/nat64.h"

namespace velmo::dns {

struct DoHTransportOptions {
  std::chrono::milliseconds connectTimeout{4000};  // per bootstrap address
  std::chrono::milliseconds tlsTimeout{5000};      // the TLS handshake
  size_t maxIdle = 16;                             // HTTP/1.1 connections kept for reuse
  std::chrono::seconds idleTimeout{90};            // an unused connection is closed after this
  size_t maxReply = 65535;                         // reply body bytes kept; the rest is dropped
};

struct DoHReply {
  int status = 0;
  std::string body;  // at most maxReply bytes
};

class DoHTransport {
 public:
  // `url` must be an https URL (checked by the caller); `bootstrap` holds IP
  // address texts (entries that are not IP addresses are ignored).
  DoHTransport(asio::any_io_executor ex, const std::string& url, std::vector<std::string> bootstrap,
               DoHTransportOptions opts = {});
  ~DoHTransport();
  DoHTransport(const DoHTransport&) = delete;
  DoHTransport& operator=(const DoHTransport&) = delete;

  // POSTs `body` (content type application/dns-message) to the URL. Ends by
  // `deadline` with a timeout error. Honours Asio per-operation cancellation
  // (terminal): the request is dropped at once and "canceled" returned.
  asio::awaitable<Result<DoHReply>> post(std::string body, std::chrono::steady_clock::time_point deadline);

  // The network changed under the connections (an address gone, a link down
  // and up, a wake from sleep): none can be trusted to still reach the
  // server, and a dead one would hold its requests until their deadline.
  // Ends every open connection as if it were lost: requests not yet written
  // whole go out again on a new one, the others fail at once.
  void dropConnections();

  // Ends every connection and every request (answered "canceled") and takes
  // no more; waits until that has happened on the loop, at most `limit`. A
  // request's caller (a coroutine, which may hold this transport) is resumed
  // and released, so nothing is left holding the transport when the loop stops.
  void shutdown(std::chrono::milliseconds limit);

  // New connections dial, after the bootstrap addresses, each IPv4 one
  // through this NAT64 prefix (none: the bootstrap addresses alone).
  void setNat64(std::optional<Nat64Prefix> prefix);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

namespace http1 {

// One HTTP/1.1 response read from the front of a byte stream.
struct Response {
  int status = 0;
  std::string body;
  bool keepAlive = true;  // the connection may carry another request
  size_t consumed = 0;    // bytes of the stream this response took
};

// truncated: the connection ended before the response was whole (nothing
// of it at all, when the server closed a kept-alive connection): a lost
// connection, not a malformed response.
enum class Parse { needMore, done, bad, truncated };

// Parses the response at the front of `in`. `eof`: the peer has closed the
// connection (a body without a length then ends there). Bodies beyond
// `maxBody` are cut to it.
Parse parseResponse(std::string_view in, bool eof, size_t maxBody, Response& out);

}  // namespace http1

}  // namespace velmo::dns
