// Plain DNS to the network's own servers (UDP, then TCP when an answer comes
// back truncated): how allowed queries travel while no DNS-over-HTTPS server
// can be reached. The servers are asked as a good stub resolver asks them:
// every server in turn, then all of them again, within the query's deadline,
// each try waiting a little longer (kFirstTry, growing by kTryGrowth). A reply
// to an earlier try still counts when it comes late. SERVFAIL, REFUSED, a
// reply that does not parse or a silent server send the query on to the next
// server at once; only NOERROR and NXDOMAIN (or a clean TCP answer after a
// truncated one) end it. The servers that answered last are asked first.
//
// The network is not trusted: replies keep only the question's own CNAME
// chain (untrusted_reply.h), and answer TTLs are cut to kPlainMaxTtl, so
// nothing learnt that way lingers in caches.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "upstream/resolver.h"

namespace velmo::dns {

inline constexpr uint32_t kPlainMaxTtl = 30;
// The first try at a server waits this long for its answer; each round of
// tries over every server waits kTryGrowth longer than the one before.
inline constexpr std::chrono::milliseconds kFirstTry{1000};
inline constexpr std::chrono::milliseconds kTryGrowth{500};
// Rounds over the servers at most (the deadline usually ends it first).
inline constexpr int kMaxRounds = 4;
// A TCP exchange with one server (connect, write, read).
inline constexpr std::chrono::milliseconds kPlainTcpTimeout{3000};

class PlainDNS : public Resolver {
 public:
  // `servers`: IP addresses ("192.0.2.53", "2001:db8::53"), port 53, or with
  // a port ("192.0.2.53:5300", "[2001:db8::53]:5300"). Entries that are not
  // one of these are left out.
  PlainDNS(asio::any_io_executor ex, const std::vector<std::string>& servers);

  using Resolver::Exchange;
  // The first NOERROR or NXDOMAIN answer of any server; otherwise the last
  // failure. The reply carries the caller's ID.
  asio::awaitable<Result<Message>> Exchange(const Message& query, Deadline deadline) override;

  // The servers as given (only the usable ones).
  const std::vector<std::string>& servers() const { return texts_; }

  struct Server {
    asio::ip::address addr;
    uint16_t port = 53;
    std::string text;
    size_t index = 0;                          // in the order given
    std::atomic<int> failures{0};              // exchanges in a row it did not answer well
  };

 private:
  // Exchange, on a strand of its own (its waits race a timer).
  asio::awaitable<Result<Message>> exchangeHere(const Message& query, Deadline deadline);

  asio::any_io_executor ex_;
  std::vector<std::string> texts_;
  std::vector<std::shared_ptr<Server>> servers_;
};

}  // namespace velmo::dns
