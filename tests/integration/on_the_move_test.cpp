// A laptop on a hotel network, played on network namespaces this test makes:
// the test process is the Mac (its own namespace, loopback only) and a second
// namespace is the hotel's network, joined to it by a veth pair with
// documentation-range addresses. The network runs the hotel's plain DNS
// server (unbound, 192.0.2.1), the DoH server, and a relay on port 443 that
// hands connections to the DoH server, to a login portal's TLS server (a
// certificate nobody trusts), or refuses them. The built program runs as
// `velmo-guard run` on the Mac side with the simulated Mac's tools.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "base/json.h"
#include "wire/message.h"
#include "support/test_support.h"
#include "support/doh_servers.h"
#include "support/fake_doh.h"
#include "support/fakemac.h"
#include "support/fault_proxy.h"
#include "support/network_namespace.h"
#include "support/process.h"
#include "support/service_env.h"
#include "system/dns_settings.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FakeDoH;
using velmo::testing::FakeMac;
using velmo::testing::FaultProxy;
using velmo::testing::Process;
using velmo::testing::readAll;
using velmo::testing::writeAll;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kUnbound = "/usr/sbin/unbound";

// Runs a shell line in this thread's network namespace (children inherit it).
int sh(const std::string& line) { return std::system(line.c_str()); }

double secondsSince(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

struct Answer {
  int rcode = -1;  // -1: no reply in time
  std::vector<std::string> addrs;
  uint32_t ttl = 0;  // of the first answer record
  double seconds = 0;
};

// One A question over UDP to the filter on 127.0.0.1:port.
Answer ask(int port, const std::string& name, std::chrono::milliseconds wait = 9s) {
  Answer out;
  dns::Message q;
  q.hdr.id = uint16_t(::random());
  q.hdr.rd = true;
  q.question.push_back({*dns::Name::fromText(name + "."), dns::type::A, dns::kClassIN});
  auto wire = dns::pack(q, true);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = velmo::testing::loopbackAddress(port);
  timeval tv{long(wait.count() / 1000), long(wait.count() % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto t0 = Steady::now();
  ::sendto(fd, wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  uint8_t buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  out.seconds = secondsSince(t0);
  ::close(fd);
  if (n <= 0) return out;
  auto r = dns::parse({buf, size_t(n)});
  if (!r) return out;
  out.rcode = r->hdr.rcode;
  for (const auto& rr : r->answer) {
    if (auto ip = rr.a()) {
      out.addrs.push_back(std::to_string((*ip)[0]) + "." + std::to_string((*ip)[1]) + "." +
                          std::to_string((*ip)[2]) + "." + std::to_string((*ip)[3]));
      if (out.addrs.size() == 1) out.ttl = rr.ttl;
    }
  }
  return out;
}

using velmo::testing::eventually;

class OnTheMove : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velmo::testing::privateNetwork()) GTEST_SKIP() << "needs root and network namespaces";
    if (!fs::exists(kUnbound) || !fs::exists("/usr/bin/nsenter")) GTEST_SKIP() << "needs unbound and nsenter";
    // The hotel's network.
    net_.emplace();
    ASSERT_TRUE(net_->ok());
    in_ = net_->in();
    ASSERT_EQ(sh("ip addr add 192.0.2.10/24 dev vmac && ip link set vmac up"), 0);
    ASSERT_EQ(sh(in_ + "sh -c 'ip link set lo up && ip addr add 192.0.2.1/24 dev vnet && "
                       "ip addr add 192.0.2.2/24 dev vnet && ip link set vnet up'"),
              0);

    // The servers of the network, made in its namespace: their sockets and
    // threads stay there.
    net_->run([&] {
      doh_.emplace(false, true);
      doh_->set("allowed.example", {"192.0.2.7"}, 3600);
      portalCA_.emplace("Hotel Portal");
      portal_.emplace([](httplib::Server& s) {
        s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("log in", "text/html"); });
      }, velmo::testing::HttpsOptions{.ca = &*portalCA_});
      relay_.emplace(doh_->port(), portal_->port(), FaultProxy::Listen{"0.0.0.0", 443});
    });
    startUnbound();

    mac_.emplace(false);
    mac_->setServices({{.name = "Wi-Fi", .dhcp = {"192.0.2.1"}, .device = "en0"}});
    Json cfg = velmo::testing::loopbackConfig("https://doh.test/dns-query");
    cfg["upstream"]["bootstrap"] = Json::array({"192.0.2.1"});
    cfg["block"] = Json::array({"blocked.example"});
    writeAll(data_.file("config.json"), cfg.dump());
    port_ = velmo::testing::freePort();
    auto env = velmo::testing::loopbackEnv(data_.path(), "https://doh.test/dns-query");
    env["VELMO_GUARD_FALLBACK_BOOTSTRAP"] = "192.0.2.2";
    env["VELMO_GUARD_SYSTEM_ROOT"] = mac_->root();
    env["VELMO_GUARD_TEST_ENFORCE_MS"] = "500";
    env["VELMO_GUARD_TEST_FORWARDING_PROBLEM_MS"] = "2000";
    velmo_.emplace(std::vector<std::string>{velmo::testing::binaryPath(), "run", "-listen",
                                            "127.0.0.1:" + std::to_string(port_)},
                   env);
    ASSERT_TRUE(velmo_->waitFor("filtering on", 10s)) << velmo_->output();
  }

  void TearDown() override {
    velmo_.reset();
    unbound_.reset();
    if (net_ && net_->ok()) {
      // The fixtures' threads live in the network's namespace: end them first.
      net_->run([&] {
        relay_.reset();
        portal_.reset();
        doh_.reset();
      });
    }
    net_.reset();
  }

  void startUnbound() {
    std::string conf = "server:\n  interface: 192.0.2.1@53\n  do-daemonize: no\n  use-syslog: no\n"
                       "  logfile: \"\"\n  chroot: \"\"\n  username: \"\"\n  pidfile: \"\"\n"
                       "  directory: \"" + data_.path() + "\"\n  do-ip6: no\n"
                       "  access-control: 192.0.2.0/24 allow\n  module-config: \"iterator\"\n"
                       "  local-zone: \".\" static\n";
    for (const char* name : {"captive.apple.com", "login.hotel.example", "allowed.example", "blocked.example"}) {
      conf += std::string("  local-data: \"") + name + ". 3600 IN A " +
              (std::string(name) == "allowed.example" ? "192.0.2.7" : "192.0.2.80") + "\"\n";
    }
    conf += "remote-control:\n  control-enable: no\n";
    writeAll(data_.file("unbound.conf"), conf);
    unbound_.emplace(std::vector<std::string>{"/usr/bin/nsenter", "-t", std::to_string(net_->pid()), "-n",
                                              kUnbound, "-d", "-c", data_.file("unbound.conf")},
                     std::map<std::string, std::string>{});
    ASSERT_TRUE(eventually([] { return sh("dig @192.0.2.1 +time=1 +tries=1 captive.apple.com >/dev/null") == 0; },
                           10s));
  }

  // Health file values (empty when unreadable).
  JsonValue health() {
    auto text = readAll(data_.file("health.json"));
    auto v = parseJSON(text);
    return v && v->is_object() ? *v : JsonValue::object();
  }
  bool healthSays(const std::string& forwarding) {
    return eventually([&] { return health().value("forwarding", std::string()) == forwarding; }, 10s);
  }
  bool problemMentions(const std::string& text) {
    return eventually([&] {
      auto h = health();
      if (!h.contains("problems")) return false;
      for (const auto& p : h["problems"]) {
        if (p.get<std::string>().find(text) != std::string::npos) return true;
      }
      return false;
    }, 12s);
  }
  // Asks until the answer comes back with `ttl` (300: from DoH, capped by the
  // filter; 30: from the network's DNS); the seconds that took, or -1.
  double until(const std::string& name, uint32_t ttl, std::chrono::milliseconds limit) {
    auto t0 = Steady::now();
    while (Steady::now() - t0 < limit) {
      auto a = ask(port_, name, 2s);
      if (a.rcode == 0 && a.ttl == ttl) return secondsSince(t0);
      std::this_thread::sleep_for(100ms);
    }
    return -1;
  }

  // The relay opens its listening socket again after `gone`: in the
  // network's namespace, where it belongs.
  void relay(FaultProxy::Mode m) {
    net_->run([&] { relay_->setMode(m); });
  }

  std::optional<velmo::testing::NetworkNamespace> net_;
  std::string in_;
  std::optional<Process> unbound_, velmo_;
  std::optional<FakeDoH> doh_;
  std::optional<velmo::testing::TestCA> portalCA_;
  std::optional<velmo::testing::HttpsServer> portal_;
  std::optional<FaultProxy> relay_;
  std::optional<FakeMac> mac_;
  velmo::testing::TempDir data_;
  int port_ = 0;
};

TEST_F(OnTheMove, HotelPortalBlockedDoHDeadNetworkAndNewLink) {
  const std::string passRule = "pass out quick on ! lo0 inet proto udp from any to 192.0.2.1 port = 53 user = 0 keep state";
  auto anchorHasPass = [&] {
    auto r = mac_->anchorRules();
    return std::find(r.begin(), r.end(), passRule) != r.end();
  };

  // ---- home network: DoH ----
  Answer a = ask(port_, "allowed.example");
  EXPECT_EQ(a.rcode, 0);
  EXPECT_EQ(a.ttl, 300u) << "from DoH, capped by the filter";
  EXPECT_TRUE(healthSays("DoH")) << readAll(data_.file("health.json"));
  // The service, and only it, may reach exactly the network's DNS servers
  // from the start (ipv4only.arpa is theirs, and DoH may go dark any moment).
  EXPECT_TRUE(eventually(anchorHasPass, 5s));

  // ---- behind the login portal: port 443 answers with the portal's certificate ----
  relay(FaultProxy::Mode::divert);
  double toNetwork = until("allowed.example", 30, 20s);
  ASSERT_GE(toNetwork, 0) << velmo_->output();
  std::printf("portal: network DNS after %.1f s\n", toNetwork);
  EXPECT_LT(toNetwork, 12);
  // Queries that find DoH unreachable go to the network's DNS at once; the
  // switch itself follows once the evidence is in (a few seconds).
  EXPECT_TRUE(velmo_->waitFor("network DNS: began, DoH unreachable (", 8s)) << velmo_->output();
  a = ask(port_, "captive.apple.com");
  EXPECT_EQ(a.addrs, std::vector<std::string>{"192.0.2.80"});
  EXPECT_EQ(a.ttl, 30u);
  EXPECT_EQ(ask(port_, "login.hotel.example").addrs, std::vector<std::string>{"192.0.2.80"});
  a = ask(port_, "blocked.example");  // the hotel's DNS knows it; the filter blocks it first
  EXPECT_EQ(a.addrs, std::vector<std::string>{"0.0.0.0"});
  EXPECT_EQ(a.ttl, 60u);
  EXPECT_LT(a.seconds, 1.5);  // answered here, not upstream (3x an idle machine's 0.5 s)
  EXPECT_TRUE(anchorHasPass());
  EXPECT_TRUE(healthSays("network DNS")) << readAll(data_.file("health.json"));

  // ---- logged in: back on DoH within seconds ----
  relay(FaultProxy::Mode::pass);
  double toDoH = until("allowed.example", 300, 15s);
  ASSERT_GE(toDoH, 0) << velmo_->output();
  std::printf("login: back on DoH after %.1f s\n", toDoH);
  EXPECT_LT(toDoH, 5);
  EXPECT_TRUE(velmo_->waitFor("network DNS: ended after ", 1s));
  EXPECT_TRUE(velmo_->waitFor(" queries sent to the network's servers; now DoH", 1s));
  EXPECT_TRUE(healthSays("DoH"));
  EXPECT_TRUE(anchorHasPass()) << "the door stays open to exactly the network's servers";

  // ---- a network that blocks DoH for good: local filtering goes on, the parents see it ----
  relay(FaultProxy::Mode::gone);
  double blocked = until("allowed.example", 30, 20s);
  ASSERT_GE(blocked, 0) << velmo_->output();
  std::printf("DoH blocked: network DNS after %.1f s\n", blocked);
  EXPECT_EQ(ask(port_, "blocked.example").addrs, std::vector<std::string>{"0.0.0.0"});
  EXPECT_TRUE(problemMentions("can't reach its encrypted DNS servers")) << readAll(data_.file("health.json"));

  // ---- the network's DNS dies too: quick SERVFAIL, a problem ----
  // Two probe rounds of the network's servers (each with its retries) must
  // find them silent before the filter gives up on them: a lost datagram or
  // two is not a dead server.
  unbound_.reset();
  ASSERT_TRUE(eventually([&] { return ask(port_, "allowed.example", 2s).rcode == 2; }, 30s)) << velmo_->output();
  ASSERT_TRUE(velmo_->waitFor("upstream: no DNS server can be reached (", 8s)) << velmo_->output();
  a = ask(port_, "allowed.example");
  EXPECT_EQ(a.rcode, 2);
  std::printf("nothing answers: SERVFAIL in %.3f s\n", a.seconds);
  EXPECT_LT(a.seconds, 1.5);  // quick: not the 8 s deadline (3x an idle machine's 0.5 s)
  EXPECT_TRUE(healthSays("none"));
  EXPECT_TRUE(problemMentions("can't reach any DNS server"));

  // ---- link down and up with a new address, DoH reachable again ----
  startUnbound();
  relay(FaultProxy::Mode::pass);
  ASSERT_GE(until("allowed.example", 300, 10s), 0) << velmo_->output();
  ASSERT_EQ(sh("ip link set vmac down"), 0);
  a = ask(port_, "allowed.example");
  std::printf("link down: rcode %d in %.2f s\n", a.rcode, a.seconds);
  EXPECT_EQ(a.rcode, 2);
  EXPECT_LT(a.seconds, 8.5) << "no query waits past its deadline";
  ASSERT_EQ(sh("ip addr flush dev vmac && ip addr add 192.0.2.11/24 dev vmac && ip link set vmac up"), 0);
  std::this_thread::sleep_for(1s);
  int answered = 0;
  double slowest = 0;
  for (int i = 0; i < 100; ++i) {
    a = ask(port_, "allowed.example");
    if (a.rcode == 0 && !a.addrs.empty()) ++answered;
    slowest = std::max(slowest, a.seconds);
  }
  std::printf("link up, new address: %d of 100 answered from 1 s after, slowest %.2f s\n", answered, slowest);
  EXPECT_GE(answered, 99) << velmo_->output();

  // ---- uninstall's restore while the anchor lets the service reach the network ----
  relay(FaultProxy::Mode::divert);
  ASSERT_GE(until("allowed.example", 30, 20s), 0) << velmo_->output();
  ASSERT_TRUE(anchorHasPass());
  velmo_.reset();
  {
    velmo::testing::ScopedEnv root("VELMO_GUARD_SYSTEM_ROOT", mac_->root());
    (void)restoreSystem();
  }
  EXPECT_TRUE(mac_->anchorRules().empty());
  EXPECT_TRUE(mac_->dnsOf("Wi-Fi").empty());
}

}  // namespace
}  // namespace velmo
