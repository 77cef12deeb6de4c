// DNS-over-HTTPS servers that this project did not write, on loopback, for
// tests that must hold against real peers and not only against the fixtures
// written here: unbound, knot-resolver (kresd), dnsdist (its own DoH
// frontend) and nginx (HTTP/2 in front of dnsdist's plain-HTTP DoH endpoint),
// each serving HTTP/2 with a certificate for "doh.test" and 127.0.0.1 from the
// shared test CA, and answering only the names it is given (it never asks
// another server).
//
//   if (!velmo::testing::privateNetwork()) GTEST_SKIP() << "needs root (a private network namespace)";
//   if (auto why = ThirdPartyDoH::missing(kind); !why.empty()) GTEST_SKIP() << why;
//   ThirdPartyDoH srv(kind, {{"one.example", {"192.0.2.1"}}});
//   ASSERT_TRUE(srv.waitReady()) << srv.output();
//   srv.url();   // https://doh.test:<port>/dns-query, to be dialled at 127.0.0.1
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "test_support.h"

namespace velmo::testing {

// Moves this test process (and all it starts from then on) into a network
// namespace of its own where only loopback exists and is up. Once per
// process; false when that is not possible (not root, no namespaces).
bool privateNetwork();

class ThirdPartyDoH {
 public:
  enum class Kind { unbound, kresd, dnsdist, nginx };
  static const char* name(Kind k);
  // Why `k` cannot run here ("" when it can).
  static std::string missing(Kind k);

  // The limits of nginx's HTTP/2 (0: nginx's own default); the others ignore them.
  struct Options {
    int keepaliveRequests = 0;    // keepalive_requests: GOAWAY after this many requests on a connection
    int maxConcurrentStreams = 0;  // http2_max_concurrent_streams
  };

  // `names`: name -> its IPv4 and IPv6 addresses, answered with TTL 3600.
  // Every other name is answered NXDOMAIN, at once.
  ThirdPartyDoH(Kind k, const std::map<std::string, std::vector<std::string>>& names)
      : ThirdPartyDoH(k, names, Options{}) {}
  ThirdPartyDoH(Kind k, const std::map<std::string, std::vector<std::string>>& names, const Options& opts);
  ~ThirdPartyDoH();
  ThirdPartyDoH(const ThirdPartyDoH&) = delete;
  ThirdPartyDoH& operator=(const ThirdPartyDoH&) = delete;

  // Waits until the server accepts connections on its port.
  bool waitReady(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  Kind kind() const { return kind_; }
  int port() const { return port_; }
  std::string url() const { return "https://doh.test:" + std::to_string(port_) + "/dns-query"; }
  std::string output() const;

 private:
  Kind kind_;
  TempDir dir_;
  int port_ = 0;
  int backendPort_ = 0;  // nginx: dnsdist's plain-HTTP endpoint behind it
  std::unique_ptr<Process> backend_;
  std::unique_ptr<Process> proc_;
};

}  // namespace velmo::testing
