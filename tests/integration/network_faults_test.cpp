// Forwarding through faulty networks, played on network namespaces this test
// makes: the test process is the Mac (its own namespace) and a second
// namespace is the network, joined to it by a veth pair with
// documentation-range addresses. The network runs the DoH server behind a
// relay on port 443 of every address (the configured server at 192.0.2.1,
// the fallback at 192.0.2.2), its own plain DNS servers (192.0.2.3,
// 192.0.2.4, 2001:db8::1) with the faults of a real network, and drops
// packets where a router would (a blackhole policy-routing rule on what
// arrives from the Mac: no ICMP, nothing seen). The built program runs as
// `velmo-guard run` on the Mac side with the simulated Mac's tools.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "support/test_support.h"
#include "support/doh_servers.h"
#include "support/fake_doh.h"
#include "support/fakemac.h"
#include "support/fault_proxy.h"
#include "support/network_dns_server.h"
#include "support/network_namespace.h"
#include "support/process.h"
#include "support/service_env.h"
#include "wire/message.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FakeDoH;
using velmo::testing::FakeMac;
using velmo::testing::FaultProxy;
using velmo::testing::NetworkDNSServer;
using velmo::testing::Process;
using velmo::testing::writeAll;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

int sh(const std::string& line) { return std::system(line.c_str()); }
double since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

// What one query got: no reply (rcode -1), or its rcode and the TTL of its
// first A record (300: from DoH, capped by the filter; 30: from the network's DNS).
struct Sample {
  Steady::time_point sent;
  double seconds = -1;
  int rcode = -1;
  uint32_t ttl = 0;
  bool answered() const { return rcode == 0 && ttl != 0; }
};

// Sends an A question for `name` to the filter every `every` for `lasting`,
// each with its own ID, and collects the replies (waiting up to 9 s for the
// last ones): the queries a browser keeps sending while the network changes.
std::vector<Sample> pace(int port, const std::string& name, std::chrono::milliseconds every,
                         std::chrono::milliseconds lasting, const std::function<void(double)>& during = nullptr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = velmo::testing::loopbackAddress(port);
  std::vector<Sample> out;
  std::mutex mu;
  std::atomic<bool> sending{true};
  std::thread reader([&] {
    auto quietUntil = Steady::time_point::max();
    while (Steady::now() < quietUntil) {
      if (!sending && quietUntil == Steady::time_point::max()) quietUntil = Steady::now() + 9s;
      if (!sending) {
        std::lock_guard g(mu);
        if (std::all_of(out.begin(), out.end(), [](const Sample& s) { return s.rcode != -1; })) break;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      auto r = dns::parse({buf, size_t(n)});
      if (!r) continue;
      std::lock_guard g(mu);
      if (r->hdr.id >= out.size() || out[r->hdr.id].rcode != -1) continue;
      Sample& s = out[r->hdr.id];
      s.seconds = since(s.sent);
      s.rcode = r->hdr.rcode;
      for (const auto& rr : r->answer) {
        if (rr.a()) {
          s.ttl = rr.ttl;
          break;
        }
      }
    }
  });
  const auto t0 = Steady::now();
  for (uint16_t id = 0; Steady::now() - t0 < lasting; ++id) {
    dns::Message q;
    q.hdr.id = id;
    q.hdr.rd = true;
    q.question.push_back({*dns::Name::fromText(name + "."), dns::type::A, dns::kClassIN});
    auto wire = dns::pack(q, true);
    {
      std::lock_guard g(mu);
      out.push_back({Steady::now()});
    }
    ::sendto(fd, wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (during) during(since(t0));
    std::this_thread::sleep_until(t0 + every * (id + 1));
  }
  sending = false;
  reader.join();
  ::close(fd);
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

using velmo::testing::eventually;

class NetworkFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velmo::testing::privateNetwork()) GTEST_SKIP() << "needs root and network namespaces";
    if (!fs::exists("/usr/bin/nsenter")) GTEST_SKIP() << "needs nsenter";
    net_.emplace();
    ASSERT_TRUE(net_->ok());
    in_ = net_->in();
    ASSERT_EQ(sh("ip addr add 192.0.2.10/24 dev vmac && ip -6 addr add 2001:db8::10/64 dev vmac nodad && "
                 "ip link set vmac up && ip -6 route add 2001:db8:64::/96 dev vmac"),
              0);
    ASSERT_EQ(sh(in_ + "sh -c 'ip link set lo up && for a in 1 2 3 4; do ip addr add 192.0.2.$a/24 dev vnet; done && "
                       "ip -6 addr add 2001:db8::1/64 dev vnet nodad && "
                       "ip -6 addr add 2001:db8:64::c000:201/128 dev vnet nodad && "
                       "ip -6 addr add 2001:db8:64::c000:202/128 dev vnet nodad && ip link set vnet up && "
                       // Local delivery looked up after the drop rules (dropTo), not before them.
                       "ip rule add pref 100 lookup local && ip rule del pref 0'"),
              0);
    inNetwork([&] {
      doh_.emplace(false, true);
      doh_->set("allowed.example", {"192.0.2.7"}, 3600);
      doh_->set("captive.apple.com", {"192.0.2.80"}, 3600);
      // Port 443 of every address of the network, IPv4 and IPv6.
      relay_.emplace(doh_->port(), 0, FaultProxy::Listen{"::", 443});
    });
  }

  void TearDown() override {
    velmo_.reset();
    if (net_ && net_->ok()) {
      // The fixtures' threads live in the network's namespace: end them first.
      inNetwork([&] {
        servers_.clear();
        relay_.reset();
        doh_.reset();
      });
    }
    net_.reset();
  }

  // Runs `f` on this thread in the network's namespace: what it makes lives there.
  template <class F>
  void inNetwork(F f) {
    net_->run(f);
  }

  NetworkDNSServer& dnsServer(const std::string& address) {
    inNetwork([&] { servers_.push_back(std::make_unique<NetworkDNSServer>(address)); });
    EXPECT_TRUE(servers_.back()->listening()) << address;
    return *servers_.back();
  }

  // Drops, on the network's side of the link, what the Mac sends to TCP port
  // `port` of `dst` (or of every address): a router that lets it vanish.
  void dropTo(const std::string& dst, int port) {
    std::string to = dst.empty() ? "" : "to " + dst + "/32 ";
    ASSERT_EQ(sh(in_ + "ip rule add pref 10 iif vnet " + to + "ipproto tcp dport " + std::to_string(port) +
                 " blackhole"),
              0);
    ++drops_;
  }
  void stopDropping() {
    for (; drops_ > 0; --drops_) ASSERT_EQ(sh(in_ + "ip rule del pref 10"), 0);
  }
  void relay(FaultProxy::Mode m) {
    inNetwork([&] { relay_->setMode(m); });
  }
  // No IPv4 on the Mac: an IPv6-only network.
  void ipv6Only() { ASSERT_EQ(sh("ip -4 addr flush dev vmac"), 0); }

  void start(FakeMac::Service wifi) {
    mac_.emplace(false);
    wifi.name = "Wi-Fi";
    wifi.device = "en0";
    mac_->setServices({wifi});
    Json cfg = velmo::testing::loopbackConfig("https://doh.test/dns-query");
    cfg["upstream"]["bootstrap"] = Json::array({"192.0.2.1"});
    writeAll(data_.file("config.json"), cfg.dump());
    port_ = velmo::testing::freePort();
    auto env = velmo::testing::loopbackEnv(data_.path(), "https://doh.test/dns-query");
    env["VELMO_GUARD_FALLBACK_BOOTSTRAP"] = "192.0.2.2";
    env["VELMO_GUARD_SYSTEM_ROOT"] = mac_->root();
    env["VELMO_GUARD_TEST_ENFORCE_MS"] = "500";
    velmo_.emplace(std::vector<std::string>{velmo::testing::binaryPath(), "run", "-listen",
                                            "127.0.0.1:" + std::to_string(port_)},
                   env);
    ASSERT_TRUE(velmo_->waitFor("filtering on", 10s)) << velmo_->output();
  }

  // Asks until an answer comes back with `ttl`; the seconds that took, or -1.
  double until(uint32_t ttl, std::chrono::milliseconds limit) {
    auto t0 = Steady::now();
    while (Steady::now() - t0 < limit) {
      auto s = pace(port_, "allowed.example", 100ms, 100ms);
      if (s.at(0).answered() && s[0].ttl == ttl) return since(t0);
      std::this_thread::sleep_for(100ms);
    }
    return -1;
  }

  std::optional<velmo::testing::NetworkNamespace> net_;
  std::string in_;
  int drops_ = 0;
  std::optional<Process> velmo_;
  std::optional<FakeDoH> doh_;
  std::optional<FaultProxy> relay_;
  std::vector<std::unique_ptr<NetworkDNSServer>> servers_;
  std::optional<FakeMac> mac_;
  velmo::testing::TempDir data_;
  int port_ = 0;
};

// The configured DoH server's packets vanish; the fallback answers.
TEST_F(NetworkFaults, ConfiguredDoHSilentlyDroppedTheFallbackAnswersFast) {
  dnsServer("192.0.2.3");
  start({.dhcp = {"192.0.2.3"}});
  ASSERT_GE(until(300, 10s), 0) << velmo_->output();
  dropTo("192.0.2.1", 443);
  auto samples = pace(port_, "allowed.example", 100ms, 12s);
  std::vector<double> late;
  int answered = 0, fromNetwork = 0;
  for (const auto& s : samples) {
    if (s.sent - samples.front().sent < 5s) continue;
    answered += s.answered();
    fromNetwork += s.ttl == 30;
    late.push_back(s.answered() ? s.seconds : 9);
  }
  std::printf("configured DoH dropped, from 5 s on: %d of %zu answered, median %.3f s, p99 %.3f s\n", answered,
              late.size(), percentile(late, 0.5), percentile(late, 0.99));
  EXPECT_EQ(answered, int(late.size())) << velmo_->output();
  EXPECT_EQ(fromNetwork, 0) << "the fallback DoH server answers: the network's DNS is not needed";
  EXPECT_LT(percentile(late, 0.5), 0.3);
  EXPECT_LT(percentile(late, 0.99), 3.0);
}

// Every DoH server goes dark under a working filter: the network's DNS takes
// over within seconds, and DoH takes back over within seconds of answering.
TEST_F(NetworkFaults, EveryDoHServerDarkTheNetworkTakesOverAndGivesBack) {
  for (const char* how : {"silent", "refused"}) {
    SCOPED_TRACE(how);
    dnsServer(how == std::string("silent") ? "192.0.2.3" : "192.0.2.4");
    start({.dhcp = {how == std::string("silent") ? "192.0.2.3" : "192.0.2.4"}});
    ASSERT_GE(until(300, 10s), 0) << velmo_->output();
    const auto dark = Steady::now();
    if (how == std::string("silent")) {
      dropTo("", 443);
    } else {
      relay(FaultProxy::Mode::gone);
    }
    auto samples = pace(port_, "allowed.example", 100ms, 12s);
    auto first = std::find_if(samples.begin(), samples.end(), [](const Sample& s) { return s.answered() && s.ttl == 30; });
    ASSERT_NE(first, samples.end()) << velmo_->output();
    const double firstAt = std::chrono::duration<double>(first->sent - dark).count() + first->seconds;
    int after = 0, answered = 0;
    for (auto it = first; it != samples.end(); ++it) {
      ++after;
      answered += it->answered();
    }
    std::printf("DoH %s: first answer from the network's DNS %.1f s after, then %d of %d answered\n", how, firstAt,
                answered, after);
    EXPECT_LT(firstAt, 15.0);
    EXPECT_GE(answered * 100, after * 95) << velmo_->output();
    EXPECT_TRUE(velmo_->waitFor("network DNS: began, DoH unreachable (", 1s)) << velmo_->output();

    if (how == std::string("silent")) {
      stopDropping();
    } else {
      relay(FaultProxy::Mode::pass);
    }
    const double back = until(300, 20s);
    std::printf("DoH %s: back on DoH %.1f s after it answers again\n", how, back);
    ASSERT_GE(back, 0) << velmo_->output();
    EXPECT_LT(back, 15.0);
    EXPECT_FALSE(velmo_->waitFor("upstream: no DNS server can be reached", 0ms)) << velmo_->output();
    velmo_.reset();
    servers_.clear();
  }
}

// DoH refused, so the network's DNS answers; its servers fail as real ones do.
TEST_F(NetworkFaults, TheNetworksServersAreAskedAsAGoodStubResolverAsks) {
  struct Case {
    const char* what;
    std::function<void(NetworkDNSServer& first)> fault;
    bool second;  // a second, working server after the first
  } cases[] = {
      {"answers 2.5 s late", [](NetworkDNSServer& s) { s.delayMs = 2500; }, false},
      {"first REFUSED", [](NetworkDNSServer& s) { s.rcode = 5; }, true},
      {"first SERVFAIL", [](NetworkDNSServer& s) { s.rcode = 2; }, true},
      {"first silent", [](NetworkDNSServer& s) { s.silent = true; }, true},
      {"the probe's first datagram lost", [](NetworkDNSServer& s) { s.drop("captive.apple.com", 1); }, false},
  };
  relay(FaultProxy::Mode::gone);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NetworkDNSServer& first = dnsServer("192.0.2.3");
    c.fault(first);
    FakeMac::Service wifi{.dhcp = {"192.0.2.3"}};
    if (c.second) {
      dnsServer("192.0.2.4");
      wifi.dhcp.push_back("192.0.2.4");
    }
    start(wifi);
    const double firstAnswer = until(30, 20s);
    ASSERT_GE(firstAnswer, 0) << velmo_->output();
    auto samples = pace(port_, "allowed.example", 500ms, 3s);
    int answered = 0;
    double slowest = 0;
    for (const auto& s : samples) {
      answered += s.answered() && s.ttl == 30;
      slowest = std::max(slowest, s.seconds);
    }
    std::printf("%s: first answer after %.1f s, then %d of %zu answered, slowest %.2f s\n", c.what, firstAnswer,
                answered, samples.size(), slowest);
    EXPECT_EQ(answered, int(samples.size())) << velmo_->output();
    EXPECT_FALSE(velmo_->waitFor("upstream: no DNS server can be reached", 0ms)) << velmo_->output();
    velmo_.reset();
    servers_.clear();
  }
}

TEST_F(NetworkFaults, IPv6OnlyNetworks) {
  ipv6Only();
  // Its DNS server only in the router advertisement, no NAT64: DoH cannot be
  // reached, the network's DNS answers.
  NetworkDNSServer& dns = dnsServer("2001:db8::1");
  start({.ra = {"2001:db8::1"}});
  const double network = until(30, 20s);
  std::printf("IPv6 only, DNS in the router advertisement: network DNS after %.1f s\n", network);
  ASSERT_GE(network, 0) << velmo_->output();
  EXPECT_TRUE(velmo_->waitFor("network DNS servers: [2001:db8::1]", 1s)) << velmo_->output();
  velmo_.reset();

  // DNS64 and NAT64: DoH is reached at the synthesized addresses of its IPv4 bootstrap ones.
  dns.nat64Prefix = "2001:db8:64::";
  start({.ra = {"2001:db8::1"}});
  const double doh = until(300, 20s);
  std::printf("IPv6 only with DNS64/NAT64: DoH after %.1f s\n", doh);
  ASSERT_GE(doh, 0) << velmo_->output();
  EXPECT_TRUE(velmo_->waitFor("NAT64 prefix 2001:db8:64::/96", 1s)) << velmo_->output();
  auto samples = pace(port_, "allowed.example", 200ms, 2s);
  for (const auto& s : samples) EXPECT_EQ(s.ttl, 300u) << "from DoH";
}

TEST_F(NetworkFaults, DoHFlappingEveryFourSecondsForAMinute) {
  dnsServer("192.0.2.3");
  start({.dhcp = {"192.0.2.3"}});
  ASSERT_GE(until(300, 10s), 0) << velmo_->output();
  bool up = true;
  double lastFlip = 0;
  auto samples = pace(port_, "allowed.example", 200ms, 60s, [&](double at) {
    if (at - lastFlip < 4) return;
    lastFlip = at;
    up = !up;
    relay(up ? FaultProxy::Mode::pass : FaultProxy::Mode::gone);
  });
  relay(FaultProxy::Mode::pass);
  int answered = 0, doh = 0, network = 0;
  for (const auto& s : samples) {
    answered += s.answered();
    doh += s.ttl == 300;
    network += s.ttl == 30;
  }
  const std::string out = velmo_->output();
  size_t switches = 0;
  for (size_t at = out.find("network DNS: began"); at != std::string::npos; at = out.find("network DNS: began", at + 1)) {
    ++switches;
  }
  std::printf("DoH flapping every 4 s for 60 s: %d of %zu answered (%d over DoH, %d over the network's DNS), "
              "%zu switches to the network's DNS\n",
              answered, samples.size(), doh, network, switches);
  EXPECT_GE(answered * 100, int(samples.size()) * 95) << out;
  EXPECT_GT(doh, 0);
  EXPECT_LE(switches, 8u) << "no more switches than the DoH outages";
}

}  // namespace
}  // namespace velmo
