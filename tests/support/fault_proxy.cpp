#include "fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "process.h"

namespace velmo::testing {

namespace {

bool writeAllTo(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

FaultProxy::FaultProxy(int targetPort, int divertPort, Listen where)
    : targetPort_(targetPort), divertPort_(divertPort), port_(where.port), bindAddr_(where.address) {
  listen();
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FaultProxy::~FaultProxy() {
  stopping_ = true;
  acceptor_.join();
  endConnections();
  for (auto& t : threads_) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

// Binds its address (127.0.0.1 unless told): its port or a free one the
// first time, the same port after a `gone`.
void FaultProxy::listen() {
  // An IPv6 address ("::" for every address of both families) or an IPv4 one.
  const bool v6 = bindAddr_.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(uint16_t(port_));
    ::inet_pton(AF_INET6, bindAddr_.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    *a = loopbackAddress(port_);
    ::inet_pton(AF_INET, bindAddr_.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port) : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  listenFd_ = fd;
}

void FaultProxy::setMode(Mode m) {
  if (mode_.exchange(m) == m) return;  // no change: its connections go on
  endConnections();
  std::lock_guard g(mu_);
  if (m == Mode::gone && listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  } else if (m != Mode::gone && listenFd_ < 0) {
    listen();
  }
}

void FaultProxy::acceptLoop() {
  while (!stopping_) {
    int client = -1;
    {
      // The listener is non-blocking and only touched under the lock, so a
      // change to `gone` never closes it under a waiting accept.
      std::lock_guard g(mu_);
      if (listenFd_ >= 0) client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (client < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    Mode m = mode_;
    if (m == Mode::silent) {
      track(client);
      continue;
    }
    int server = -1;
    if (m == Mode::pass || m == Mode::divert) server = loopbackConnect(m == Mode::pass ? targetPort_ : divertPort_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    std::lock_guard g(mu_);
    if (mode_ != m) {  // the mode changed while this one was being connected: it ends with the others
      ::close(client);
      ::close(server);
      continue;
    }
    open_.push_back(client);
    open_.push_back(server);
    threads_.emplace_back([this, client, server] { relay(client, server); });
  }
}

// Copies bytes both ways until either side ends or the connection is ended
// by a change of mode; then closes both ends.
void FaultProxy::relay(int client, int server) {
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  char buf[16384];
  bool open = true;
  while (open && !stopping_) {
    if (::poll(fds, 2, 100) < 0) break;
    for (int i = 0; i < 2 && open; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      open = n > 0 && writeAllTo(fds[1 - i].fd, buf, size_t(n));
    }
  }
  std::lock_guard g(mu_);
  open_.erase(std::remove_if(open_.begin(), open_.end(), [&](int fd) { return fd == client || fd == server; }),
              open_.end());
  ::close(client);
  ::close(server);
}

// A held (silent) connection: kept open by nobody until the mode changes.
void FaultProxy::track(int fd) {
  std::lock_guard g(mu_);
  open_.push_back(-fd - 1);  // negative: no relay thread owns it
}

void FaultProxy::endConnections() {
  std::lock_guard g(mu_);
  std::vector<int> kept;
  for (int fd : open_) {
    if (fd < 0) {
      ::close(-fd - 1);
    } else {
      ::shutdown(fd, SHUT_RDWR);  // its relay thread wakes, closes it and forgets it
      kept.push_back(fd);
    }
  }
  open_ = std::move(kept);
}

}  // namespace velmo::testing
