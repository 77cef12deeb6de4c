// HTTPS fixtures for tests: a throwaway certificate authority made at test
// time, and a cpp-httplib HTTPS server on a free loopback port running in a
// thread of its own.
//
//   velmo::testing::TrustTestCA trust;                 // VELMO_GUARD_CA_FILE -> the test CA
//   velmo::testing::HttpsServer srv([](httplib::Server& s) {
//     s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
//       res.set_content("hi", "text/plain");
//     });
//   });
//   client.get(srv.url("/hello"));                     // https://127.0.0.1:<port>/hello
//   client.get(srv.url("/hello", "doh.test"));         // same server, by a test name
//
// The server's certificate names 127.0.0.1, ::1, localhost and the test names
// of kTestNames (more with HttpsOptions::names). Test names exist nowhere but
// in the resolver a test gives its client: nothing leaves the machine.
// Handlers run on the server's threads: share state with them through atomics
// or a lock. A handler must end on its own (the destructor waits for it).
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "test_support.h"

namespace velmo::testing {

// Names every test server certificate carries.
inline const std::vector<std::string> kTestNames = {
    "127.0.0.1", "::1", "localhost", "doh.test", "lists.test", "api.test", "only-here.test", "other.test"};

// A certificate authority that exists only in this test process.
class TestCA {
 public:
  explicit TestCA(const std::string& commonName = "Velmo Test CA");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // The one CA of the test process that TrustTestCA trusts.
  static const TestCA& shared();

  const std::string& pem() const { return pem_; }
  // A PEM file holding the CA certificate, for VELMO_GUARD_CA_FILE.
  const std::string& pemFile() const { return file_; }

  struct Issued {
    std::string certPem, keyPem;
  };
  // A server certificate for `names`; IP literals become IP address names.
  Issued issue(const std::vector<std::string>& names) const;

 private:
  TempDir dir_;
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::string pem_, file_;
};

// Sets VELMO_GUARD_CA_FILE to the shared test CA for the life of the object.
class TrustTestCA {
 public:
  TrustTestCA() : env_("VELMO_GUARD_CA_FILE", TestCA::shared().pemFile()) {}

 private:
  ScopedEnv env_;
};

struct HttpsOptions {
  std::vector<std::string> names = kTestNames;
  bool ipv6 = false;           // also listen on [::1], on the same port
  const TestCA* ca = nullptr;  // who signs the certificate; null: TestCA::shared()
  int threads = 64;            // handler threads (each open connection holds one)
};

class HttpsServer {
 public:
  using Routes = std::function<void(httplib::Server&)>;
  // Registers the routes, binds a free port on 127.0.0.1 (and [::1]) and serves
  // until destroyed.
  explicit HttpsServer(const Routes& routes, HttpsOptions opts = {});
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  // "https://<host>:<port><path>", IPv6 hosts in brackets.
  std::string url(const std::string& path = "/", const std::string& host = "127.0.0.1") const;

 private:
  struct Listener {
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
  };
  void start(Listener& l);
  void stop(Listener& l);
  std::vector<Listener> listeners_;
  int port_ = 0;
};

// The gzip encoding of `data`, for handlers that send compressed bodies.
std::string gzip(const std::string& data);

// A client on `ex` that finds every host name at 127.0.0.1 (where the test
// servers are) and nowhere else; `o`'s other settings are kept.
std::shared_ptr<net::HttpClient> loopbackClient(asio::any_io_executor ex, net::Options o = {});

}  // namespace velmo::testing
