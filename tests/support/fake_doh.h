// A DNS-over-HTTPS server on loopback for tests: answers A and AAAA questions
// for the names it is given (everything else NXDOMAIN), can be told to answer
// with another status, and records what it saw.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "h2_server.h"
#include "https_server.h"

namespace velmo::testing {

class FakeDoH {
 public:
  // http2: serve HTTP/2 only (else HTTP/1.1 only).
  explicit FakeDoH(bool ipv6 = false, bool http2 = false);

  // "https://<host>:<port>/dns-query"
  std::string url(const std::string& host = "doh.test") const {
    return h2_ ? h2_->url("/dns-query", host) : h1_->url("/dns-query", host);
  }
  int port() const { return h2_ ? h2_->port() : h1_->port(); }
  // Connections accepted so far (HTTP/2 only).
  int connections() const { return h2_ ? h2_->connections() : -1; }
  // Ends the open connections, as a restarting server would (HTTP/2 only).
  void dropConnections() {
    if (h2_) h2_->dropConnections();
  }

  // Adds or replaces the addresses of a name ("name.example", no trailing dot needed).
  void set(const std::string& name, std::vector<std::string> addresses, uint32_t ttl = 3600);
  // A CNAME from `name` to `target`, followed by the target's addresses.
  void setCNAME(const std::string& name, const std::string& target);
  // Answers every question for `name` with `count` TXT records (for large replies).
  void setTXT(const std::string& name, int count);

  std::atomic<int> status{200};
  std::atomic<int> requests{0};
  std::atomic<int> lastID{-1};
  std::atomic<int> delayMs{0};
  // HTTP/2 only: the next this many requests are received (and counted in
  // `requests`) but not answered: their connection ends instead.
  std::atomic<int> dropNext{0};

  // The HTTP/2 server itself, for its other behaviours (h2_server.h); null for HTTP/1.1.
  H2Server* http2Server() { return h2_.get(); }

  std::string lastContentType() const;
  std::string lastAccept() const;

 private:
  struct Entry {
    std::vector<std::string> addresses;
    uint32_t ttl = 3600;
    std::string cname;
    int txt = 0;
  };
  // The status and body answering a POST with these headers and body.
  std::pair<int, std::string> answer(const std::string& contentType, const std::string& accept,
                                     const std::string& body);

  mutable std::mutex mu_;
  std::map<std::string, Entry> names_;
  std::string lastContentType_, lastAccept_;
  std::unique_ptr<HttpsServer> h1_;
  std::unique_ptr<H2Server> h2_;
};

}  // namespace velmo::testing
