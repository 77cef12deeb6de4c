// A TCP relay on 127.0.0.1 in front of a test server, told at run time how to
// misbehave, for tests of how the program copes with a failing upstream:
//
//   FaultProxy proxy(doh.port(), rogue.port());   // rogue: a server with an untrusted certificate
//   config upstream -> "https://doh.test:<proxy.port()>/dns-query"
//   proxy.setMode(FaultProxy::Mode::silent);      // connections accepted, never answered
//
// Every change of mode ends the connections already open, the way a restarted
// or failing server would, so the client's kept-alive connections see it too;
// setting the mode it already has changes nothing.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmo::testing {

// Where a relay itself listens: by default a free port on 127.0.0.1; a test's
// own network namespace can take a fixed port on any address.
struct FaultProxyListen {
  std::string address = "127.0.0.1";
  int port = 0;
};

class FaultProxy {
 public:
  enum class Mode {
    pass,    // relay bytes to the target
    close,   // accept, then close at once
    silent,  // accept and read nothing, answer nothing
    divert,  // relay to the other target instead
    gone,    // nothing listens on the port: connections are refused
  };

  using Listen = FaultProxyListen;
  FaultProxy(int targetPort, int divertPort = 0, Listen where = {});
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  void setMode(Mode m);

 private:
  void listen();
  void acceptLoop();
  void relay(int client, int server);
  void track(int fd);
  void endConnections();

  int targetPort_, divertPort_, port_ = 0;
  std::string bindAddr_;
  std::atomic<Mode> mode_{Mode::pass};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards listenFd_, open_, threads_
  int listenFd_ = -1;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace velmo::testing
