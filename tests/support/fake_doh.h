// A DNS-over-HTTPS server on loopback for tests: answers A and AAAA questions
// for the names it is given (everything else NXDOMAIN), can be told to answer
// with another status, and records what it saw.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "https_server.h"

namespace velmo::testing {

class FakeDoH {
 public:
  explicit FakeDoH(bool ipv6 = false);

  // "https://<host>:<port>/dns-query"
  std::string url(const std::string& host = "doh.test") const { return server_.url("/dns-query", host); }
  int port() const { return server_.port(); }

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

  std::string lastContentType() const;
  std::string lastAccept() const;

 private:
  struct Entry {
    std::vector<std::string> addresses;
    uint32_t ttl = 3600;
    std::string cname;
    int txt = 0;
  };
  void handle(const httplib::Request& req, httplib::Response& res);

  mutable std::mutex mu_;
  std::map<std::string, Entry> names_;
  std::string lastContentType_, lastAccept_;
  HttpsServer server_;
};

}  // namespace velmo::testing
