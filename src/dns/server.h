// UDP and TCP servers for the handler, on an asio::io_context that the caller
// runs on a small pool of threads (IoRunner below, or threads of its own).
//
// UDP: one loop per socket waits for readability and drains up to kUdpBatch
// datagrams at a time (recvmmsg/sendmmsg on Linux, non-blocking recvfrom and
// sendto on the Mac: see udpIO below); everything that needs no upstream is answered in that
// loop without a coroutine; forwarded and rewritten queries get a coroutine
// each, at most kMaxUdpInFlight per server (beyond that: SERVFAIL at once).
// TCP: one coroutine per connection, messages served in order, at most
// kMaxTcpConnections per listener (at the cap the oldest idle connection is
// closed to make room; with none idle the new one is closed).
#pragma once

#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "dns/handler.h"

namespace velmo::dns {

enum class Net { UDP, TCP };

class Server {
 public:
  virtual ~Server() = default;
  // The listen address as given ("127.0.0.1:53", "[::1]:53").
  virtual const std::string& Addr() const = 0;
  virtual std::string_view Network() const = 0;  // "udp" or "tcp"
  // The bound port (useful when the address asked for port 0).
  virtual uint16_t Port() const = 0;
  // Starts serving on the io_context; `started` is called from the serving
  // task once it runs. A serving task that ends with an error logs
  // "dns <net> <addr> stopped: <error>".
  virtual void Start(std::function<void()> started) = 0;
  // Closes the socket and every connection, and waits (up to kShutdownWait,
  // while the io_context runs) for the serving task to end. Idempotent.
  // Forwarded queries still in flight finish on their own within the query
  // deadline; the Handler must outlive the io_context's run.
  virtual void Shutdown() = 0;
};

// How the UDP servers move datagrams: in batches (recvmmsg/sendmmsg; Linux
// builds with the CMake option VELMO_UDP_MMSG, on by default) or one per call
// with recvfrom/sendto, the Mac's path. A non-empty VELMO_GUARD_UDP_PORTABLE
// other than "0" (test-only, read once per process) forces the latter.
enum class UdpIO { Batch, Single };
UdpIO udpIO();

// The hook every listening socket gets before bind: SO_REUSEADDR = 1.
Error listenControl(int fd);

// A listen address split into IP and port: "127.0.0.1:53", "[::1]:53".
struct ListenAddr {
  std::string host;  // brackets removed
  uint16_t port = 0;
};
Result<ListenAddr> splitListenAddr(std::string_view addr);

// Opens the socket (with listenControl) for `net` on `addr`. The error text
// names the network, the address and the cause, e.g.
// "listen udp 127.0.0.1:53: bind: Address already in use".
Result<std::unique_ptr<Server>> openServer(asio::io_context& ioc, Handler& h, Net net,
                                           const std::string& addr);

// The cores this process may run on: those of its CPU affinity where the
// system has one (a service confined to one core gains nothing from more
// threads than that, only switches between them), else every core.
unsigned usableCores();

// An io_context run by a fixed number of threads until destruction. Its
// concurrency hint is that number, so one thread runs without the hand-offs
// between threads that several need.
class IoRunner {
 public:
  explicit IoRunner(unsigned threads = std::max(2u, usableCores()));
  ~IoRunner();
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;
  asio::io_context& context() { return ioc_; }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace velmo::dns
