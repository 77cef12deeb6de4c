// Which way allowed queries travel: over DNS-over-HTTPS whenever a DoH server
// can be reached, and to the network's own DNS servers (plain DNS) only while
// none can. A hotel or café network that holds every connection behind its
// login page, or a network that blocks DoH, would otherwise leave the
// computer with no names at all, the login page included.
//
//   DoH ──(no DoH server answered for switchAfter, a probe round confirms it,
//          the network's servers answer)──▶ network DNS
//   DoH / network DNS ──(two probe rounds in a row: nothing answers)──▶ none
//   network DNS / none ──(a DoH server answers a probe or a query)──▶ DoH
//
// Only transport failures (no connection, TLS, no answer in time, connection
// lost) count: a DoH server that answers, even with an error status, is
// reachable, and the selector never leaves DoH for it. The probe starts the
// moment DoH looks dark (every server failed, or a query outran the hedge
// delays of them all); each round asks every DoH server and the network's
// servers side by side. A round is every
// probeEvery at first, every probeEveryLater once DoH has stayed away for
// kLaterAfter; it stops once DoH answers again. The network's servers are
// asked with retries (plain_dns.h), so one lost datagram is no evidence.
// Decisions are made before any of this (the handler), so every path is
// filtered alike.
//
// On every path `ipv4only.arpa` goes to the network's servers (the computer's
// own NAT64 discovery needs the network's answer), and on a network whose
// DNS64 synthesizes it, the NAT64 prefix found that way lets DoH reach its
// IPv4 bootstrap addresses from an IPv6-only network (nat64.h).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "upstream/doh.h"
#include "upstream/hedging.h"
#include "upstream/nat64.h"
#include "upstream/plain_dns.h"
#include "upstream/resolver.h"

namespace velmo::dns {

enum class Path { doh, network, none };
// "DoH", "network DNS", "none": as the health file and the log name them.
const char* pathName(Path p);

struct UpstreamSelectorOptions {
  std::chrono::milliseconds switchAfter{2000};       // DoH dark this long before leaving it
  std::chrono::milliseconds probeEvery{1000};        // between probe rounds while DoH fails
  std::chrono::milliseconds probeEveryLater{3000};   // the same, once DoH has been away kLaterAfter
  std::chrono::milliseconds probeTimeout{2000};      // one DoH server in a probe round
  std::chrono::milliseconds networkProbeTimeout{4000};  // the network's servers in a probe round (one may answer 2.5 s late)
};
inline constexpr std::chrono::seconds kLaterAfter{30};
// For this long after a probe round found the network's servers answering, a
// query that itself found every DoH server unreachable goes to them.
inline constexpr std::chrono::seconds kNetworkEvidence{60};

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
  // Runs `hook` when DoH begins to fail and whenever the path changes, so
  // that the network watch need not look every few seconds. It runs on the
  // thread that saw the change, maybe under the selector's lock: it must
  // neither block nor call the selector.
  void onChange(std::function<void()> hook);
  // The NAT64 prefix found on this network (empty: none).
  std::string nat64Prefix() const;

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
  // DoH looks dark: every server failed at the transport level
  // (`unreachable`), or a query outran the hedge delays of them all.
  void dohTrouble(const Error& err, bool unreachable);
  void enter(Path p, const std::string& why);
  void startProbe();
  asio::awaitable<void> probeLoop();
  asio::awaitable<bool> probeDoH(std::string& why);
  asio::awaitable<bool> probeNetwork();
  asio::awaitable<void> discoverNat64(std::shared_ptr<PlainDNS> plain);
  // Waits until the path is no longer DoH (true) or the deadline passes.
  asio::awaitable<bool> leftDoH(Deadline deadline);
  asio::awaitable<Result<Message>> toNetwork(const Message& query, Deadline deadline);

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer wake_;  // on strand_ only
  UpstreamSelectorOptions opts_;

  std::atomic<Path> path_{Path::doh};
  std::atomic<bool> failing_{false};
  std::atomic<int64_t> networkQueries_{0};
  // When a probe round last found the network's servers answering (steady
  // ticks; 0: never on this network).
  std::atomic<int64_t> networkConfirmedAt_{0};

  mutable std::mutex mu_;  // guards what follows; never held across I/O
  std::shared_ptr<DoH> doh_;
  std::shared_ptr<PlainDNS> plain_;
  std::chrono::steady_clock::time_point failingSince_{};
  std::string lastWhy_;  // the last DoH failure, for the log
  int networkMisses_ = 0;  // probe rounds in a row in which the network's servers did not answer
  std::string nat64_;      // the NAT64 prefix in use ("" for none)
  std::optional<Nat64Prefix> nat64Parsed_;
  Time since_{};
  std::chrono::steady_clock::time_point sinceSteady_{};
  bool probing_ = false;
  bool stopped_ = false;
  std::function<void()> onChange_;
};

}  // namespace velmo::dns
