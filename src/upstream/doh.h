// The DNS-over-HTTPS upstream (RFC 8484, POST form) and the program's own name
// resolution. Each DoH server is reached only at its bootstrap addresses; the
// built-in fallback server is always tried last. HTTP clients made with
// httpClient resolve host names by asking these servers, never the operating
// system.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "upstream/doh_transport.h"
#include "upstream/resolver.h"
#include "upstream/server_health.h"
#include "net/http_client.h"

namespace velmo::dns {

// Limits of the client of one DoH server.
inline constexpr std::chrono::milliseconds kDoHConnectTimeout{4000};
inline constexpr std::chrono::milliseconds kDoHTLSTimeout{5000};
inline constexpr std::chrono::milliseconds kDoHRequestTimeout{6000};
inline constexpr size_t kDoHMaxIdle = 16;
inline constexpr std::chrono::seconds kDoHIdleTimeout{90};
inline constexpr size_t kDoHMaxReply = 65535;
// Limits of the clients made by httpClient.
inline constexpr std::chrono::milliseconds kClientConnectTimeout{8000};
inline constexpr std::chrono::milliseconds kClientTLSTimeout{10000};

struct dohServer {
  std::string url;  // exactly as given; used for every request
  // Carries the queries (doh_transport.h).
  std::shared_ptr<DoHTransport> transport;
  // Follows a redirect the server answers with, hop by hop, each hop's host
  // through the same pinned resolver (so only the server's own host).
  std::shared_ptr<net::HttpClient> client;
  // Whether it answers, and how fast (shared by every query).
  std::shared_ptr<ServerHealth> health = std::make_shared<ServerHealth>();
};

// A server whose client dials only the IP addresses among `bootstrap`, in
// their order (other entries are ignored), or "bad upstream %q" when the URL
// does not parse, is not https, or the bootstrap list holds no IP address.
Result<dohServer> newDoHServer(asio::any_io_executor ex, const std::string& url,
                               const std::vector<std::string>& bootstrap);

// Sends `query` with ID 0 and returns the reply with the caller's ID. The
// request ends by `deadline` ("dns: query deadline exceeded" when it has
// passed already, a timeout error of the HTTP client when it passes meanwhile).
asio::awaitable<Result<Message>> exchange(const dohServer& server, const Message& query,
                                          Resolver::Deadline deadline = Resolver::kNoDeadline);

class DoH : public Resolver, public std::enable_shared_from_this<DoH> {
 public:
  // The given server (left out silently when it is unusable) followed by the
  // built-in fallback server. Never fails.
  static std::shared_ptr<DoH> newDoH(asio::any_io_executor ex, const std::string& url,
                                     const std::vector<std::string>& bootstrap);

  // Asks the servers that answer first (in their order), then those that
  // went down, hedged (hedging.h): the next server is asked once the one
  // before has failed or not answered within its hedge delay; the first
  // reply wins. "no upstream" without servers.
  using Resolver::Exchange;
  // Each server's request is limited to its own timeout and to what is left
  // before `deadline`; no server is tried once the deadline has passed.
  asio::awaitable<Result<Message>> Exchange(const Message& query, Deadline deadline) override;
  // The same; on failure `unreachable` tells whether every server failed at
  // the transport level (no connection, TLS, no answer in time, connection
  // lost), so none of them can be reached from this network at all.
  // `overdue` runs if every server has been asked and none has answered
  // within its hedge delay (the query is still waiting: DoH looks dark).
  asio::awaitable<Result<Message>> Exchange(const Message& query, Deadline deadline, bool& unreachable,
                                            std::function<void()> overdue = nullptr);
  // IPv4 then IPv6 addresses of `host` through Exchange ("no address for %s").
  asio::awaitable<Result<std::vector<std::string>>> LookupIP(std::string host);
  // A new HTTP client with its own address cache that resolves through this
  // upstream, with the given whole-request limit.
  std::shared_ptr<net::HttpClient> httpClient(std::chrono::milliseconds timeout);

  const std::vector<dohServer>& servers() const { return servers_; }
  // Asks `server` the check query; its health follows the outcome. True
  // when it answered (any HTTP answer: it can be reached).
  asio::awaitable<bool> check(const dohServer& server, std::chrono::milliseconds limit);
  // Every server's connections may go through this NAT64 prefix (DoHTransport::setNat64).
  void setNat64(const std::optional<Nat64Prefix>& prefix) const {
    for (const auto& s : servers_) s.transport->setNat64(prefix);
  }
  // Ends every server's connections and requests for good, as the service
  // stops (DoHTransport::shutdown).
  void shutdown(std::chrono::milliseconds limit) const {
    for (const auto& s : servers_) s.transport->shutdown(limit);
  }
  // Ends every server's open connections (DoHTransport::dropConnections).
  void dropConnections() const {
    for (const auto& s : servers_) s.transport->dropConnections();
  }
  const asio::any_io_executor& executor() const { return ex_; }

 private:
  DoH(asio::any_io_executor ex, std::vector<dohServer> servers) : ex_(std::move(ex)), servers_(std::move(servers)) {}
  asio::any_io_executor ex_;
  std::vector<dohServer> servers_;
};

// True for failures that say the server cannot be reached from here, as
// opposed to a server that answered badly.
bool unreachableFailure(const Error& err);
// True for failures that say the server itself cannot be reached now (not a
// connection that ended): its health goes down.
bool cannotReach(const Error& err);


}  // namespace velmo::dns
