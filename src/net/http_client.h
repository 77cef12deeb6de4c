// The one HTTP client of the program: libcurl's multi interface driven by an
// Asio executor. Host names never reach curl's or the system's resolver: every
// host goes through a HostResolver that the caller plugs in, and curl is given
// the resulting addresses. See README.md in this folder.
#pragma once

// Standard headers first: Asio decides whether to use aligned_alloc from
// macros of the standard library, and a translation unit that includes Asio
// before any standard header would decide otherwise (mismatched frees).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include "base/stop.h"
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

// g++ 12 reports a false -Wmismatched-new-delete at the end of every function
// that is an asio coroutine (asio's frame operator new/delete pair is sized).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "base/error.h"

namespace velmo::net {

struct Header {
  std::string name{}, value{};
  // Never sent to another origin (scheme, host or port) after a redirect.
  bool sensitive = false;
};

struct Request {
  std::string method = "GET";
  std::string url{};
  std::vector<Header> headers{};
  std::string body{};
  // At most this many bytes of the (decoded) body are kept; see Response::truncated.
  size_t maxBody = size_t{64} << 20;
  // A limit of this call's own, redirects included (0: none); the client's
  // requestTimeout applies as well, and the sooner of the two wins.
  std::chrono::milliseconds timeout{0};
};

struct Response {
  long status = 0;            // of the final answer, after redirects
  std::string body;           // decoded (gzip undone), at most Request::maxBody bytes
  bool truncated = false;     // the body went on beyond maxBody; the rest was not read
  std::string contentType;    // the Content-Type header, empty when none
  std::string url;            // the URL that gave this answer
};

// What kind of failure an Error from HttpClient is: `err.as<Failure>()`.
struct Failure {
  enum Kind { Other, BadURL, Resolve, Connect, Tls, Timeout, Canceled, TooManyRedirects };
  Kind kind = Other;
};

// How a host name becomes IP addresses. The client never lets curl or the
// operating system resolve a name: it asks this before each transfer (IP
// literal hosts included, so that a resolver can refuse them), and dials the
// answer in list order.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // IP address texts (IPv6 without brackets), or an error.
  virtual asio::awaitable<Result<std::vector<std::string>>> resolve(const std::string& host) = 0;
  // Called when no connection could be made to any of the addresses given for `host`.
  virtual void connectFailed(const std::string& /*host*/) {}
};

// Pins one host to fixed bootstrap addresses; any other host (an IP literal
// too) fails "unexpected host %s".
std::shared_ptr<HostResolver> pinnedResolver(std::string host, std::vector<std::string> addresses);

using LookupFn = std::function<asio::awaitable<Result<std::vector<std::string>>>(std::string)>;
// Looks names up with `lookup` (never while holding its lock) and caches
// host -> addresses for the life of the resolver; an entry is dropped when
// connectFailed is called for its host. IP literals are answered as they are.
std::shared_ptr<HostResolver> cachingResolver(LookupFn lookup);

// The one CA file every HTTPS connection of the program trusts: the system's
// bundle, or, when VELMO_GUARD_CA_FILE adds authorities, a private file
// holding both (written once per process). "" when there is none.
std::string trustedBundlePath();

struct Options {
  // Limit for connecting, per address tried (approximate, see http_client.cpp).
  std::chrono::milliseconds connectTimeout{8000};
  // Limit for the TLS handshake (folded into curl's connect-phase limit).
  std::chrono::milliseconds tlsTimeout{10000};
  // Limit for the whole request, redirects included.
  std::chrono::milliseconds requestTimeout{30000};
  // Most connections kept open for reuse (0: curl's default).
  size_t maxIdle = 0;
  // Most connections open to one host at once; further requests wait for one
  // (0: no limit).
  size_t maxPerHost = 0;
  // Idle connections older than this are not reused but closed (0: curl's default).
  std::chrono::seconds idleTimeout{0};
  bool tryHttp2 = true;
  // Required: how host names become addresses.
  std::shared_ptr<HostResolver> resolver;
};

// Safe for concurrent use from any thread. The client must be destroyed before
// the execution context of its executor; requests in flight at that moment
// still complete.
class HttpClient {
 public:
  HttpClient(asio::any_io_executor ex, Options opts);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs the request, following up to 10 redirects. A status of 4xx or 5xx
  // is a Response, not an error. Honours Asio per-operation cancellation
  // (terminal): the transfer is dropped at once and "canceled" returned.
  asio::awaitable<Result<Response>> request(Request req);

  // The same for callers that are not coroutines: runs `request` on the
  // executor and waits for it; `stop` cancels it. Must not be called from a
  // thread that runs the executor (it would wait for itself).
  Result<Response> requestBlocking(Request req, StopToken stop = {});

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  asio::any_io_executor ex_;
};

}  // namespace velmo::net
