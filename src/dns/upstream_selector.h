// Which way allowed queries travel: over DNS-over-HTTPS whenever a DoH server
// can be reached, and to the network's own DNS servers (plain DNS) only while
// none can. A hotel or café network that holds every connection behind its
// login page, or a network that blocks DoH, would otherwise leave the
// computer with no names at all, the login page included.
//
//   DoH ──(every DoH server unreachable for switchAfter, the network's
//          servers answer)──▶ network DNS
//   DoH / network DNS ──(nothing answers)──▶ none (queries fail at once)
//   network DNS / none ──(a DoH server answers a probe or a query)──▶ DoH
//
// Only transport failures (no connection, TLS, no answer in time, connection
// lost) count: a DoH server that answers, even with an error status, is
// reachable, and the selector never leaves DoH for it. While DoH fails, a
// probe runs every probeEvery; it stops once DoH answers again. Decisions are
// made before any of this (the handler), so every path is filtered alike.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "dns/doh.h"
#include "dns/plain_dns.h"
#include "dns/resolver.h"

namespace velmo::dns {

enum class Path { doh, network, none };
// "DoH", "network DNS", "none": as the health file and the log name them.
const char* pathName(Path p);

struct UpstreamSelectorOptions {
  std::chrono::milliseconds switchAfter{3000};   // DoH unreachable this long before leaving it
  std::chrono::milliseconds probeEvery{3000};    // while DoH fails
  std::chrono::milliseconds probeTimeout{4000};  // one probe of one server
};

class UpstreamSelector : public Resolver, public std::enable_shared_from_this<UpstreamSelector> {
 public:
  static std::shared_ptr<UpstreamSelector> create(asio::any_io_executor ex, std::shared_ptr<DoH> doh,
                                                  UpstreamSelectorOptions opts = {});
  ~UpstreamSelector() override;

  using Resolver::Exchange;
  asio::awaitable<Result<Message>> Exchange(const Message& query, Deadline deadline) override;

  // A new DoH upstream (the configured server changed).
  void setDoH(std::shared_ptr<DoH> doh);
  std::shared_ptr<DoH> doh() const;
  // The servers the network gave; true when they differ from the last ones.
  bool setNetworkServers(const std::vector<std::string>& servers);
  std::vector<std::string> networkServers() const;
  // The network changed (link, address, servers, a wake): DoH's open
  // connections are ended, and DoH is probed at once when it was failing.
  void networkChanged();
  // Ends the probe; queries still work.
  void stop();

  struct Status {
    Path path = Path::doh;
    Time since{};                // when the current path began (the start for DoH)
    int64_t networkQueries = 0;  // sent to the network's servers since the path began
    bool dohFailing = false;     // DoH unreachable now, whatever the path
  };
  Status status() const;

 private:
  UpstreamSelector(asio::any_io_executor ex, std::shared_ptr<DoH> doh, UpstreamSelectorOptions opts);
  std::shared_ptr<PlainDNS> plain() const;
  void dohAnswered();
  void dohUnreachable(const Error& err);
  void enter(Path p, const std::string& why);
  asio::awaitable<void> probeLoop();
  asio::awaitable<bool> probeDoH(std::string& why);

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer wake_;  // on strand_ only
  UpstreamSelectorOptions opts_;

  std::atomic<Path> path_{Path::doh};
  std::atomic<bool> failing_{false};
  std::atomic<int64_t> networkQueries_{0};

  mutable std::mutex mu_;  // guards what follows; never held across I/O
  std::shared_ptr<DoH> doh_;
  std::shared_ptr<PlainDNS> plain_;
  std::chrono::steady_clock::time_point failingSince_{};
  Time since_{};
  std::chrono::steady_clock::time_point sinceSteady_{};
  bool probing_ = false;
  bool stopped_ = false;
};

}  // namespace velmo::dns
