/*
 * Each server runs from a generated configuration: a function per product turns the name table
 * into that product's syntax, and the constructor writes the result beside a fresh certificate in
 * a temporary directory and starts the binary on it. The constructor checks neither the network
 * namespace nor the binaries, so privateNetwork() and missing() are asked first. It does not wait
 * either: waitReady() has to succeed before the first query, and output() helps to explain a
 * failed start. The nginx kind is a pair of processes, dnsdist answering the names and nginx in
 * front, and both waiting and output cover the two.
 */
#include "doh_servers.h"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "https_server.h"

namespace velmo::testing {
namespace {

// missing() looks at the same paths the constructor launches, so a binary installed elsewhere on
// PATH does not count.
constexpr const char* kUnbound = "/usr/sbin/unbound";
constexpr const char* kKresd = "/usr/sbin/kresd";
constexpr const char* kDnsdist = "/usr/bin/dnsdist";
constexpr const char* kNginx = "/usr/sbin/nginx";

// The port appears twice because unbound speaks DoH on an interface whose port equals https-port;
// if the two differed, the listener would not be a DoH one. The static root zone makes unbound
// answer names without local-data itself instead of looking them up.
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
      // A colon occurs in IPv6 text but not in IPv4 text, so it alone decides between an AAAA and
      // an A record.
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
    // Collects each name once, however many addresses it has, as a Lua list of fully qualified
    // names: one.example and two.example give 'one.example.', 'two.example.'.
    known += (known.empty() ? "'" : ", '") + name + ".'";
  }
  // Hints answer in a later layer than policies run in, so the names they
  // know are passed before everything else is denied.
  if (!known.empty()) conf += "policy.add(policy.suffix(policy.PASS, policy.todnames({" + known + "})))\n";
  // Must be added after the pass rule, because the first policy that settles a query wins. With an
  // empty name table it is the only rule, and everything is denied.
  conf += "policy.add(policy.all(policy.DENY))\n";
  return conf;
}

// Adds quotes but no escapes, so names, addresses and paths passed here must not contain a quote,
// a backslash or a line break.
std::string luaQuoted(const std::string& s) { return "'" + s + "'"; }

// dnsdist answers the names itself (a spoofing rule per address list, the
// names in one set each) and every other name NXDOMAIN; it has no backend.
// Without `tls` its DoH endpoint speaks plain HTTP (HTTP/1.1), for a proxy
// in front of it.
std::string dnsdistConfig(const TempDir& dir, int port, bool tls,
                          const std::map<std::string, std::vector<std::string>>& names) {
  std::string conf = "setSecurityPollSuffix('')\n";
  if (tls) {
    conf += "addDOHLocal('127.0.0.1:" + std::to_string(port) + "', " + luaQuoted(dir.file("cert.pem")) + ", " +
            luaQuoted(dir.file("key.pem")) + ", '/dns-query')\n";
  } else {
    conf += "addDOHLocal('127.0.0.1:" + std::to_string(port) + "', nil, nil, '/dns-query')\n";
  }
  // Turns the table round so that names with equal address lists share one rule. If one.example
  // and two.example have the same list and three.example another, two sets come out, names0 and
  // names1. The order of addresses counts: the same two addresses swapped form a separate group.
  std::map<std::vector<std::string>, std::vector<std::string>> byAddresses;
  for (const auto& [name, addrs] : names) byAddresses[addrs].push_back(name);
  int n = 0;
  for (const auto& [addrs, group] : byAddresses) {
    const std::string set = "names" + std::to_string(n++);
    conf += "local " + set + " = newDNSNameSet()\n";
    for (const auto& name : group) conf += set + ":add(newDNSName(" + luaQuoted(name + ".") + "))\n";
    std::string list;
    for (const auto& a : addrs) list += (list.empty() ? "" : ", ") + luaQuoted(a);
    conf += "addAction(QNameSetRule(" + set + "), SpoofAction({" + list + "}, {ttl = 3600}))\n";
  }
  // dnsdist stops at the first rule that gives an answer, so this one catches just the names that
  // no set above holds.
  conf += "addAction(AllRule(), RCodeAction(DNSRCode.NXDOMAIN))\n";
  return conf;
}

// nginx ends TLS and HTTP/2 and passes each request to dnsdist's plain-HTTP
// endpoint over kept-alive HTTP/1.1 connections. One process, no daemon.
std::string nginxConfig(const TempDir& dir, int port, int backendPort, const ThirdPartyDoH::Options& opts) {
  std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                     "pid " + dir.file("nginx.pid") + ";\n"
                     "events { worker_connections 4096; }\n"
                     "http {\n"
                     "  access_log off;\n"
                     "  client_body_temp_path " + dir.file("tmp") + ";\n"
                     "  proxy_temp_path " + dir.file("tmp") + ";\n"
                     "  fastcgi_temp_path " + dir.file("tmp") + ";\n"
                     "  uwsgi_temp_path " + dir.file("tmp") + ";\n"
                     "  scgi_temp_path " + dir.file("tmp") + ";\n"
                     "  upstream dnsdist {\n    server 127.0.0.1:" + std::to_string(backendPort) + ";\n"
                     "    keepalive 64;\n  }\n"
                     "  server {\n"
                     "    listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n"
                     "    ssl_certificate " + dir.file("cert.pem") + ";\n"
                     "    ssl_certificate_key " + dir.file("key.pem") + ";\n";
  // Zero leaves the directive out altogether, so that nginx's default applies; writing it with 0
  // would set a limit instead.
  if (opts.keepaliveRequests > 0) conf += "    keepalive_requests " + std::to_string(opts.keepaliveRequests) + ";\n";
  if (opts.maxConcurrentStreams > 0) {
    conf += "    http2_max_concurrent_streams " + std::to_string(opts.maxConcurrentStreams) + ";\n";
  }
  // The keepalive pool of the upstream block depends on HTTP/1.1 and the Connection setting here;
  // without them each request could cost a new connection to dnsdist.
  conf += "    location /dns-query {\n"
          "      proxy_pass http://dnsdist;\n"
          "      proxy_http_version 1.1;\n"
          "      proxy_set_header Connection \"\";\n"
          "    }\n"
          "  }\n"
          "}\n";
  return conf;
}

}  // namespace

const char* ThirdPartyDoH::name(Kind k) {
  switch (k) {
    case Kind::unbound: return "unbound";
    case Kind::kresd: return "kresd";
    case Kind::dnsdist: return "dnsdist";
    case Kind::nginx: return "nginx";
  }
  return "?";
}

// The static keeps the first result, so later calls neither enter another namespace nor try again
// after a failure. unshare() moves the calling thread and what it starts afterwards, so the first
// call belongs before other threads and sockets are made.
bool privateNetwork() {
  static const bool ok = [] {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    return std::system("ip link set lo up") == 0;
  }();
  return ok;
}

// Names the first absent binary. The nginx kind needs dnsdist as well, since nginx itself cannot
// answer DNS queries.
std::string ThirdPartyDoH::missing(Kind k) {
  std::vector<const char*> bins;
  switch (k) {
    case Kind::unbound: bins = {kUnbound}; break;
    case Kind::kresd: bins = {kKresd}; break;
    case Kind::dnsdist: bins = {kDnsdist}; break;
    case Kind::nginx: bins = {kNginx, kDnsdist}; break;
  }
  for (const char* bin : bins) {
    if (!std::filesystem::exists(bin)) {
      return std::filesystem::path(bin).filename().string() + " is not installed (scripts/setup.sh installs it)";
    }
  }
  return "";
}

// Configuration and certificate files are written before the process that reads them starts. The
// command lines keep each server in the foreground, so that Process holds the server itself and
// not a launcher that exits at once.
ThirdPartyDoH::ThirdPartyDoH(Kind k, const std::map<std::string, std::vector<std::string>>& names,
                             const Options& opts)
    : kind_(k) {
  port_ = freePort();
  auto issued = TestCA::shared().issue({"doh.test", "127.0.0.1"});
  writeAll(dir_.file("cert.pem"), issued.certPem);
  writeAll(dir_.file("key.pem"), issued.keyPem);
  if (k == Kind::unbound) {
    writeAll(dir_.file("unbound.conf"), unboundConfig(dir_, port_, names));
    proc_ = std::make_unique<Process>(std::vector<std::string>{kUnbound, "-d", "-c", dir_.file("unbound.conf")},
                                      std::map<std::string, std::string>{});
  } else if (k == Kind::kresd) {
    writeAll(dir_.file("kresd.conf"), kresdConfig(dir_, port_, names));
    // kresd takes this directory as its working directory, so it must exist before the start.
    std::filesystem::create_directories(dir_.file("run"));
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{kKresd, "--noninteractive", "-c", dir_.file("kresd.conf"), dir_.file("run")},
        std::map<std::string, std::string>{});
  } else if (k == Kind::dnsdist) {
    writeAll(dir_.file("dnsdist.conf"), dnsdistConfig(dir_, port_, true, names));
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{kDnsdist, "--supervised", "--disable-syslog", "-C", dir_.file("dnsdist.conf")},
        std::map<std::string, std::string>{});
  } else {
    // port_ stays the public TLS port; dnsdist gets a port of its own, and a nonzero backendPort_
    // is what tells waitReady() to check it too.
    backendPort_ = freePort();
    writeAll(dir_.file("dnsdist.conf"), dnsdistConfig(dir_, backendPort_, false, names));
    backend_ = std::make_unique<Process>(
        std::vector<std::string>{kDnsdist, "--supervised", "--disable-syslog", "-C", dir_.file("dnsdist.conf")},
        std::map<std::string, std::string>{});
    std::filesystem::create_directories(dir_.file("tmp"));
    writeAll(dir_.file("nginx.conf"), nginxConfig(dir_, port_, backendPort_, opts));
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{kNginx, "-p", dir_.path(), "-e", "stderr", "-c", dir_.file("nginx.conf")},
        std::map<std::string, std::string>{});
  }
}

// Members go in reverse order of declaration: the front process, then the backend, and last the
// temporary directory that holds the files of both.
ThirdPartyDoH::~ThirdPartyDoH() = default;

std::string ThirdPartyDoH::output() const {
  std::string out = proc_ ? proc_->output() : std::string();
  if (backend_) out += "\n[dnsdist behind nginx]\n" + backend_->output();
  return out;
}

// The deadline is fixed once and shared by both ports: with a limit of 10 s, a backend that takes
// 4 s leaves 6 s for nginx.
bool ThirdPartyDoH::waitReady(std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto accepts = [&](int port) {
    while (std::chrono::steady_clock::now() < end) {
      int fd = loopbackConnect(port);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  // The backend is checked first because nginx accepts connections even while dnsdist is still
  // starting, and early queries would then get a gateway error.
  return (backendPort_ == 0 || accepts(backendPort_)) && accepts(port_);
}

}  // namespace velmo::testing
