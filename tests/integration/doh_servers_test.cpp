// The DoH upstream and the codec against a real third-party DNS-over-HTTPS
// server: unbound on loopback with a certificate from the test CA, answering
// only from local data (it never recurses, so nothing leaves the machine).
#include <gtest/gtest.h>
#include <signal.h>

#include <arpa/inet.h>
#include <asio.hpp>
#include <filesystem>
#include <thread>

#include "dns/doh.h"
#include "dns/server.h"
#include "support/https_server.h"
#include "support/process.h"

#include "support/coro.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::Process;
using velmo::testing::ScopedEnv;
using velmo::testing::TempDir;
using velmo::testing::TestCA;
using velmo::testing::TrustTestCA;

class Unbound {
 public:
  Unbound() {
    port_ = velmo::testing::freePort();
    auto issued = TestCA::shared().issue({"doh.test", "127.0.0.1"});
    velmo::testing::writeAll(dir_.file("cert.pem"), issued.certPem);
    velmo::testing::writeAll(dir_.file("key.pem"), issued.keyPem);
    std::string conf = "server:\n"
                       "  interface: 127.0.0.1@" + std::to_string(port_) + "\n"
                       "  https-port: " + std::to_string(port_) + "\n"
                       "  http-endpoint: \"/dns-query\"\n"
                       "  http-notls-downstream: no\n"
                       "  tls-service-pem: \"" + dir_.file("cert.pem") + "\"\n"
                       "  tls-service-key: \"" + dir_.file("key.pem") + "\"\n"
                       "  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n  chroot: \"\"\n  username: \"\"\n"
                       "  pidfile: \"\"\n  directory: \"" + dir_.path() + "\"\n"
                       "  access-control: 127.0.0.0/8 allow\n"
                       "  module-config: \"iterator\"\n"
                       "  do-not-query-localhost: yes\n"
                       "  local-zone: \".\" static\n"
                       "  local-data: \"real.example. 3600 IN A 192.0.2.55\"\n"
                       "  local-data: \"real.example. 3600 IN AAAA 2001:db8::55\"\n"
                       "  local-data: \"doh.test. 3600 IN A 127.0.0.1\"\n"
                       "remote-control:\n  control-enable: no\n";
    velmo::testing::writeAll(dir_.file("unbound.conf"), conf);
    proc_ = std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/unbound", "-d", "-c", dir_.file("unbound.conf")},
                                      std::map<std::string, std::string>{});
  }
  std::string url() const { return "https://doh.test:" + std::to_string(port_) + "/dns-query"; }
  std::string output() const { return proc_->output(); }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

using velmo::testing::runOn;

TEST(UnboundDoH, ForwardsRealQueriesAndResolvesNames) {
  if (!std::filesystem::exists("/usr/sbin/unbound")) GTEST_SKIP() << "unbound is not installed";
  TrustTestCA trust;
  Unbound unbound;
  // The fallback is the same loopback server, so no failure can reach a public one.
  ScopedEnv fb("VELMO_GUARD_FALLBACK_URL", unbound.url());
  ScopedEnv fbb("VELMO_GUARD_FALLBACK_BOOTSTRAP", "127.0.0.1");
  dns::IoRunner io(2);
  auto doh = dns::DoH::newDoH(io.context().get_executor(), unbound.url(), {"127.0.0.1"});

  dns::Message q;
  q.hdr.id = 0xBEEF;
  q.hdr.rd = true;
  q.question.push_back({*dns::Name::fromText("Real.Example."), dns::type::A, dns::kClassIN});
  Result<dns::Message> r = Error::New("not asked");
  for (int i = 0; i < 50; ++i) {  // unbound needs a moment to start
    r = runOn(io.context(), doh->Exchange(q));
    if (r) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(r.ok()) << r.error().text() << "\n" << unbound.output();
  EXPECT_EQ(r->hdr.id, 0xBEEF);
  EXPECT_TRUE(r->hdr.qr);
  ASSERT_EQ(r->answer.size(), 1u);
  ASSERT_TRUE(r->answer[0].a().has_value());
  EXPECT_EQ((*r->answer[0].a())[0], 192);
  EXPECT_EQ((*r->answer[0].a())[3], 55);

  auto addrs = runOn(io.context(), doh->LookupIP("real.example"));
  ASSERT_TRUE(addrs.ok()) << addrs.error().text();
  EXPECT_EQ(*addrs, (std::vector<std::string>{"192.0.2.55", "2001:db8::55"}));

  auto none = runOn(io.context(), doh->LookupIP("missing.example"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "no address for missing.example");
  doh.reset();
}

}  // namespace
}  // namespace velmo
