// The running filter's control socket: "control.sock" in the data directory,
// a Unix-domain stream socket of mode 0600 on which the command line asks the
// filter about its current state (`explain`), so that the answer comes from
// the lists, verdicts and time rules the filter holds right now.
//
// One request per connection, one JSON object on one line each way:
//   {"explain": "NAME", "type": "A"}  ->  the explanation, or {"error": "..."}
// A peer whose user id is not the service's own gets no answer at all.
// Clients are served side by side, each on its own thread, at most
// kControlClients at once; one more is told at once that the filter is busy
// (kControlBusy) instead of waiting. Each client has its own limits: its
// request line within kControlRequestWait, and its answer within the CNAME
// check's limit (kExplainCheckLimit), after which the answer says the check
// did not finish and still gives the decision. The explanation itself runs
// on the DNS loop (it may ask the upstream), so a slow upstream holds up only
// the answers that wait for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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
inline constexpr int kControlClients = 32;
inline constexpr std::chrono::milliseconds kControlRequestWait{2000};
inline constexpr std::chrono::milliseconds kExplainCheckLimit{3000};
inline constexpr const char* kControlBusy = "the filter is busy answering other questions; try again in a moment";

// Where the control socket is, for the filter and for the command alike:
// "control.sock" in the data directory when that path fits a Unix socket's
// address (103 bytes and a NUL on a Mac; the same bound is kept everywhere),
// else "<hash of the data directory>.sock" in the root-only runtime folder
// kControlRuntimeDir (under the system root). The health file names it.
std::string controlSocketPath();
inline constexpr const char* kControlRuntimeDir = "/var/run/org.velmo.guard";
inline constexpr size_t kSocketPathMax = 103;

// Held while a filter runs on the data directory ("run.lock" in it, an
// advisory lock the system drops when the process ends). A second filter on
// the same data directory cannot take it and refuses to start, so it never
// touches the running filter's socket.
class RunLock {
 public:
  // "a filter is already running on this data directory (...)" when held.
  static Result<std::unique_ptr<RunLock>> take();
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

 private:
  explicit RunLock(int fd) : fd_(fd) {}
  int fd_;
};

class ControlSocket {
 public:
  // Listens on `path`: whatever stands at its name (an old socket, a file,
  // a folder) is replaced; a path in the runtime folder gets that folder made
  // (root's, 0700). Fails when the socket cannot be made. The caller holds
  // the RunLock, so nothing there belongs to a running filter.
  static Result<std::unique_ptr<ControlSocket>> open(const std::string& path, dns::Handler& h,
                                                     asio::io_context& io);
  // Stops accepting, ends the clients still being served (each notices
  // within a moment) and waits for them, then removes the socket file if it
  // is still the one this filter made.
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

 private:
  // What the client threads share with the socket; each holds a reference,
  // so the last one to finish may outlive the socket object's members.
  struct Clients {
    std::mutex mu;
    std::condition_variable done;
    int active = 0;
  };

  ControlSocket(std::string path, int fd, int wakeRead, int wakeWrite, dns::Handler& h, asio::io_context& io);
  bool stillOurs() const;
  void serve();
  void answer(int conn);
  std::string reply(const std::string& request);

  std::string path_;
  int fd_, wakeRead_, wakeWrite_;
  dns::Handler& handler_;
  asio::io_context& io_;
  std::shared_ptr<Clients> clients_ = std::make_shared<Clients>();
  unsigned long long dev_ = 0, ino_ = 0;  // the socket file this filter made
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The client side: sends one request line to the socket at `path` and
// returns the reply line. "the filter is not running" when nothing listens.
Result<std::string> askControl(const std::string& path, const std::string& requestLine,
                               std::chrono::milliseconds timeout);

// The user id of the peer of a connected Unix-domain socket, -1 if unknown.
long peerUid(int fd);

}  // namespace velmo
