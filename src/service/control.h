// The running filter's control socket: "control.sock" in the data directory,
// a Unix-domain stream socket of mode 0600 on which the command line asks the
// filter about its current state (`explain`), so that the answer comes from
// the lists, verdicts and time rules the filter holds right now.
//
// One request per connection, one JSON object on one line each way:
//   {"explain": "NAME", "type": "A"}  ->  the explanation, or {"error": "..."}
// A peer whose user id is not the service's own gets no answer at all.
// Requests are served one at a time on the socket's own thread; the
// explanation itself runs on the DNS loop (it may ask the upstream).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "dns/handler.h"

namespace asio {
class io_context;
}

namespace velmo {

inline constexpr size_t kControlRequestMax = 4096;
inline constexpr size_t kControlReplyMax = 1 << 20;

// "control.sock" in the data directory.
std::string controlSocketPath();

class ControlSocket {
 public:
  // Listens on `path` (an old socket there is replaced). Fails when the
  // socket cannot be made.
  static Result<std::unique_ptr<ControlSocket>> open(const std::string& path, dns::Handler& h,
                                                     asio::io_context& io);
  ~ControlSocket();  // stops the thread and removes the socket file
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

 private:
  ControlSocket(std::string path, int fd, int wakeRead, int wakeWrite, dns::Handler& h, asio::io_context& io);
  void serve();
  void answer(int conn);
  std::string reply(const std::string& request);

  std::string path_;
  int fd_, wakeRead_, wakeWrite_;
  dns::Handler& handler_;
  asio::io_context& io_;
  std::thread thread_;
};

// The client side: sends one request line to the socket at `path` and
// returns the reply line. "the filter is not running" when nothing listens.
Result<std::string> askControl(const std::string& path, const std::string& requestLine,
                               std::chrono::milliseconds timeout);

// The user id of the peer of a connected Unix-domain socket, -1 if unknown.
long peerUid(int fd);

}  // namespace velmo
