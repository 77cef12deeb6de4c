// A network's own DNS server for tests of how the filter forwards when no
// DoH server can be reached: plain DNS over UDP on one address (IPv4 or
// IPv6, port 53 unless told), made in whatever network namespace the calling
// thread is in, with the faults a real network's resolver has. Every A
// question gets `address` (TTL 3600), every other type an empty answer; the
// AAAA question for ipv4only.arpa gets the DNS64 answer when a NAT64 prefix
// is set.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace velmo::testing {

class NetworkDNSServer {
 public:
  explicit NetworkDNSServer(const std::string& address, int port = 53);
  ~NetworkDNSServer();
  NetworkDNSServer(const NetworkDNSServer&) = delete;
  NetworkDNSServer& operator=(const NetworkDNSServer&) = delete;
  bool listening() const { return fd_ >= 0; }

  std::string address = "192.0.2.80";  // the A answer of every name
  std::atomic<int> rcode{0};           // non-zero: every answer has this rcode and no records
  std::atomic<bool> silent{false};     // reads and never answers
  std::atomic<int> delayMs{0};         // answers this late (other questions are not held up)
  std::string nat64Prefix;             // e.g. "2001:db8:64::": DNS64 for ipv4only.arpa (/96)

  // The next `n` datagrams asking `name` ("captive.apple.com") are read and left unanswered.
  void drop(const std::string& name, int n);
  // Datagrams read so far, and those asking `name`.
  int queries() const { return queries_.load(); }
  int queries(const std::string& name) const;

 private:
  void loop();

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  mutable std::mutex mu_;
  std::map<std::string, int> drops_, seen_;
  std::thread thread_;
};

}  // namespace velmo::testing
