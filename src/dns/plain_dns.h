// Plain DNS to a list of servers (UDP, then TCP when the answer comes back
// truncated): how allowed queries travel while no DNS-over-HTTPS server can be
// reached and the network's own DNS servers stand in for them. Answer TTLs
// are cut to kPlainMaxTtl, so nothing learnt that way lingers in caches.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dns/resolver.h"

namespace velmo::dns {

inline constexpr uint32_t kPlainMaxTtl = 30;
// One UDP try at one server; a silent server costs no more than this.
inline constexpr std::chrono::milliseconds kPlainTryTimeout{1500};
// A TCP exchange with one server (connect, write, read).
inline constexpr std::chrono::milliseconds kPlainTcpTimeout{3000};

class PlainDNS : public Resolver {
 public:
  // `servers`: IP addresses ("192.0.2.53", "2001:db8::53"), port 53, or with
  // a port ("192.0.2.53:5300", "[2001:db8::53]:5300"). Entries that are not
  // one of these are left out.
  PlainDNS(asio::any_io_executor ex, const std::vector<std::string>& servers);

  using Resolver::Exchange;
  // Asks the servers in order until one answers (any rcode); each try is cut
  // to what is left before `deadline`. The reply carries the caller's ID.
  asio::awaitable<Result<Message>> Exchange(const Message& query, Deadline deadline) override;

  // The servers as given (only the usable ones).
  const std::vector<std::string>& servers() const { return texts_; }

  struct Server;

 private:
  asio::any_io_executor ex_;
  std::vector<std::string> texts_;
  std::vector<std::shared_ptr<const Server>> servers_;
};

}  // namespace velmo::dns
