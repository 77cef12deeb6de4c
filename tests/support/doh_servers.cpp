#include "doh_servers.h"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "https_server.h"

namespace velmo::testing {
namespace {

constexpr const char* kUnbound = "/usr/sbin/unbound";
constexpr const char* kKresd = "/usr/sbin/kresd";

std::string unboundConfig(const TempDir& dir, int port, const std::map<std::string, std::vector<std::string>>& names) {
  std::string conf = "server:\n"
                     "  interface: 127.0.0.1@" + std::to_string(port) + "\n"
                     "  https-port: " + std::to_string(port) + "\n"
                     "  http-endpoint: \"/dns-query\"\n"
                     "  http-notls-downstream: no\n"
                     "  tls-service-pem: \"" + dir.file("cert.pem") + "\"\n"
                     "  tls-service-key: \"" + dir.file("key.pem") + "\"\n"
                     "  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n  chroot: \"\"\n  username: \"\"\n"
                     "  pidfile: \"\"\n  directory: \"" + dir.path() + "\"\n"
                     "  do-ip6: no\n"
                     "  access-control: 127.0.0.0/8 allow\n"
                     "  module-config: \"iterator\"\n"
                     "  do-not-query-localhost: yes\n"
                     "  local-zone: \".\" static\n";
  for (const auto& [name, addrs] : names) {
    for (const auto& a : addrs) {
      conf += "  local-data: \"" + name + ". 3600 IN " + (a.find(':') != std::string::npos ? "AAAA " : "A ") + a + "\"\n";
    }
  }
  conf += "remote-control:\n  control-enable: no\n";
  return conf;
}

// kresd answers the names from its hints module; every other name is denied
// (NXDOMAIN) rather than looked up, since there is nothing beyond loopback to ask.
std::string kresdConfig(const TempDir& dir, int port, const std::map<std::string, std::vector<std::string>>& names) {
  std::string conf = "net.listen('127.0.0.1', " + std::to_string(port) + ", { kind = 'doh2' })\n"
                     "net.tls('" + dir.file("cert.pem") + "', '" + dir.file("key.pem") + "')\n"
                     "modules.load('hints > iterate')\n"
                     "cache.size = 10 * MB\n"
                     "hints.ttl(3600)\n";
  std::string known;
  for (const auto& [name, addrs] : names) {
    for (const auto& a : addrs) conf += "hints['" + name + "'] = '" + a + "'\n";
    known += (known.empty() ? "'" : ", '") + name + ".'";
  }
  // Hints answer in a later layer than policies run in, so the names they
  // know are passed before everything else is denied.
  if (!known.empty()) conf += "policy.add(policy.suffix(policy.PASS, policy.todnames({" + known + "})))\n";
  conf += "policy.add(policy.all(policy.DENY))\n";
  return conf;
}

}  // namespace

bool privateNetwork() {
  static const bool ok = [] {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    return std::system("ip link set lo up") == 0;
  }();
  return ok;
}

std::string ThirdPartyDoH::missing(Kind k) {
  const char* bin = k == Kind::unbound ? kUnbound : kKresd;
  if (!std::filesystem::exists(bin)) return std::string(name(k)) + " is not installed (scripts/setup.sh installs it)";
  return "";
}

ThirdPartyDoH::ThirdPartyDoH(Kind k, const std::map<std::string, std::vector<std::string>>& names) : kind_(k) {
  port_ = freePort();
  auto issued = TestCA::shared().issue({"doh.test", "127.0.0.1"});
  writeAll(dir_.file("cert.pem"), issued.certPem);
  writeAll(dir_.file("key.pem"), issued.keyPem);
  if (k == Kind::unbound) {
    writeAll(dir_.file("unbound.conf"), unboundConfig(dir_, port_, names));
    proc_ = std::make_unique<Process>(std::vector<std::string>{kUnbound, "-d", "-c", dir_.file("unbound.conf")},
                                      std::map<std::string, std::string>{});
  } else {
    writeAll(dir_.file("kresd.conf"), kresdConfig(dir_, port_, names));
    std::filesystem::create_directories(dir_.file("run"));
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{kKresd, "--noninteractive", "-c", dir_.file("kresd.conf"), dir_.file("run")},
        std::map<std::string, std::string>{});
  }
}

ThirdPartyDoH::~ThirdPartyDoH() = default;

bool ThirdPartyDoH::waitReady(std::chrono::milliseconds limit) const {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    int fd = loopbackConnect(port_);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace velmo::testing
