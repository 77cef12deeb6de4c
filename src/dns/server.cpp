#include "dns/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <future>
#include <list>
#include <mutex>

#include "base/log.h"
#include "upstream/forward_failures.h"

// The batched UDP path needs Linux's recvmmsg/sendmmsg; a build can leave it
// out (VELMO_UDP_MMSG=OFF) to have only the path every system has.
#if defined(__linux__) && VELMO_UDP_MMSG
#define VELMO_UDP_BATCH_BUILT 1
#else
#define VELMO_UDP_BATCH_BUILT 0
#endif

namespace velmo::dns {

UdpIO udpIO() {
  // Read once: every server of the process moves datagrams the same way.
  static const UdpIO io = [] {
    const char* force = std::getenv("VELMO_GUARD_UDP_PORTABLE");
    const bool portable = force && *force && std::string_view(force) != "0";
    return (VELMO_UDP_BATCH_BUILT && !portable) ? UdpIO::Batch : UdpIO::Single;
  }();
  return io;
}

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using Strand = asio::strand<asio::io_context::executor_type>;

// A forwarded query answered SERVFAIL at once: too many are in flight.
const Error& busyError() {
  static const Error e = Error::WithDetail(fmt::format("{} forwarded queries in flight on one server", kMaxUdpInFlight),
                                          ForwardFailure::busy);
  return e;
}

Error openError(std::string_view net, const std::string& addr, std::string_view step,
                const std::error_code& ec) {
  return Error::New(fmt::format("listen {} {}: {}: {}", net, addr, step, ec.message()));
}

// Signals once; safe to call from any thread.
class Once {
 public:
  void fire() {
    if (!fired_.exchange(true)) p_.set_value();
  }
  bool wait(std::chrono::milliseconds d) { return f_.wait_for(d) == std::future_status::ready; }

 private:
  std::atomic<bool> fired_{false};
  std::promise<void> p_;
  std::future<void> f_ = p_.get_future();
};

// ---------------------------------------------------------------- UDP ----

struct UdpCore : std::enable_shared_from_this<UdpCore> {
  UdpCore(asio::io_context& c, Handler& hd, std::string a)
      : ioc(c), h(hd), addr(std::move(a)), strand(asio::make_strand(c)), sock(strand) {}

  asio::io_context& ioc;
  Handler& h;
  std::string addr;
  Strand strand;
  udp::socket sock;
  std::atomic<size_t> inFlight{0};
  std::atomic<bool> closing{false};
  Once done;
  const bool batch = udpIO() == UdpIO::Batch;

  // Batch buffers, touched only by the serving loop on the strand.
  std::array<std::array<uint8_t, kUdpReadBuffer>, kUdpBatch> in{};
  std::array<std::array<uint8_t, kFastReplyMax>, kUdpBatch> out{};

  // Serves one datagram; true when `reply` holds an answer to send now.
  bool handle(const uint8_t* data, size_t len, const sockaddr* peer, socklen_t peerLen, uint8_t* reply,
              size_t& replyLen) {
    Decision d;
    switch (h.serveFast({data, len}, reply, replyLen, d)) {
      case Handler::Step::Drop:
        return false;
      case Handler::Step::Reply:
        return true;
      case Handler::Step::Forward:
        break;
    }
    if (inFlight.load(std::memory_order_relaxed) >= kMaxUdpInFlight) {
      forwardFailures().failed(ForwardFailure::busy, busyError());
      forwardFailures().unanswered();
      replyLen = servfailReply({data, len}, reply);
      return replyLen > 0;
    }
    inFlight.fetch_add(1, std::memory_order_relaxed);
    udp::endpoint ep;
    std::memcpy(ep.data(), peer, peerLen);
    ep.resize(peerLen);
    asio::co_spawn(ioc, slow(shared_from_this(), std::vector<uint8_t>(data, data + len), ep, std::move(d)),
                   asio::detached);
    return false;
  }

  static asio::awaitable<void> slow(std::shared_ptr<UdpCore> s, std::vector<uint8_t> req, udp::endpoint peer,
                                    Decision d) {
    std::vector<uint8_t> reply;
    try {
      co_await s->h.serveSlow(req, std::move(d), true, reply);
    } catch (const std::exception&) {
    }
    s->inFlight.fetch_sub(1, std::memory_order_relaxed);
    if (reply.empty()) co_return;
    // Sends happen on the strand, so they never race the socket's close; at
    // once when the strand is free.
    asio::dispatch(s->strand, [s, reply = std::move(reply), peer] {
      if (!s->sock.is_open()) return;
      std::error_code ec;
      s->sock.send_to(asio::buffer(reply), peer, 0, ec);
      if (ec) logf("dns write: {}", ec.message());
    });
  }

  static bool transient(int e) {
    return e == EINTR || e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == ENOBUFS ||
           e == ENOMEM || e == EMSGSIZE;
  }

  // Takes what is waiting on the socket. An error means the loop must stop.
  std::error_code drain() {
#if VELMO_UDP_BATCH_BUILT
    if (batch) return drainBatch();
#endif
    return drainEach();
  }

#if VELMO_UDP_BATCH_BUILT
  // Linux: up to kUdpBatch datagrams per call each way (recvmmsg/sendmmsg).
  std::error_code drainBatch() {
    const int fd = sock.native_handle();
    std::array<mmsghdr, kUdpBatch> msgs{}, outs{};
    std::array<iovec, kUdpBatch> iov{}, oiov{};
    std::array<sockaddr_storage, kUdpBatch> peers{};
    for (size_t round = 0; round < kUdpBatchesPerWake; ++round) {
      for (size_t i = 0; i < kUdpBatch; ++i) {
        iov[i] = {in[i].data(), in[i].size()};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = &peers[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(fd, msgs.data(), kUdpBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        if (transient(errno)) continue;
        return {errno, std::system_category()};
      }
      unsigned k = 0;
      for (int i = 0; i < n; ++i) {
        // A longer datagram arrives cut to the buffer (MSG_TRUNC is set).
        size_t replyLen = 0;
        const auto* peer = reinterpret_cast<const sockaddr*>(&peers[i]);
        if (!handle(in[i].data(), msgs[i].msg_len, peer, msgs[i].msg_hdr.msg_namelen, out[k].data(), replyLen)) {
          continue;
        }
        oiov[k] = {out[k].data(), replyLen};
        outs[k].msg_hdr = {};
        outs[k].msg_hdr.msg_name = &peers[i];
        outs[k].msg_hdr.msg_namelen = msgs[i].msg_hdr.msg_namelen;
        outs[k].msg_hdr.msg_iov = &oiov[k];
        outs[k].msg_hdr.msg_iovlen = 1;
        ++k;
      }
      for (unsigned sent = 0; sent < k;) {
        const int r = ::sendmmsg(fd, outs.data() + sent, k - sent, MSG_DONTWAIT);
        if (r <= 0) {
          if (r < 0 && errno == EINTR) continue;
          logf("dns write: {}", std::strerror(r < 0 ? errno : EIO));
          ++sent;  // this one is lost; go on with the rest
          continue;
        }
        sent += unsigned(r);
      }
      if (size_t(n) < kUdpBatch) return {};
    }
    return {};
  }
#endif

  // Every system (the Mac has no recvmmsg/sendmmsg): one datagram per call,
  // as many per wake as the batched path takes.
  std::error_code drainEach() {
    const int fd = sock.native_handle();
    for (size_t i = 0; i < kUdpBatch * kUdpBatchesPerWake; ++i) {
      sockaddr_storage peer{};
      socklen_t plen = sizeof(peer);
      const ssize_t n = ::recvfrom(fd, in[0].data(), in[0].size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&peer), &plen);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        if (transient(errno)) continue;
        return {errno, std::system_category()};
      }
      // A longer datagram arrives cut to the buffer, as above.
      size_t replyLen = 0;
      if (!handle(in[0].data(), size_t(n), reinterpret_cast<sockaddr*>(&peer), plen, out[0].data(), replyLen)) {
        continue;
      }
      while (::sendto(fd, out[0].data(), replyLen, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), plen) < 0) {
        if (errno == EINTR) continue;
        logf("dns write: {}", std::strerror(errno));
        break;
      }
    }
    return {};
  }

  static asio::awaitable<void> serve(std::shared_ptr<UdpCore> s, std::function<void()> started) {
    if (started) started();
    std::error_code ec;
    try {
      for (;;) {
        co_await s->sock.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        ec = s->drain();
        if (ec) break;
      }
    } catch (const std::exception& e) {
      if (!s->closing) logf("dns udp {} stopped: {}", s->addr, e.what());
      ec = {};
    }
    if (ec && !s->closing) logf("dns udp {} stopped: {}", s->addr, ec.message());
    s->done.fire();
  }
};

class UdpServer final : public Server {
 public:
  UdpServer(std::shared_ptr<UdpCore> c, uint16_t port) : c_(std::move(c)), port_(port) {}
  ~UdpServer() override { Shutdown(); }
  const std::string& Addr() const override { return c_->addr; }
  std::string_view Network() const override { return "udp"; }
  uint16_t Port() const override { return port_; }
  void Start(std::function<void()> started) override {
    started_ = true;
    asio::co_spawn(c_->strand, UdpCore::serve(c_, std::move(started)), asio::detached);
  }
  void Shutdown() override {
    if (c_->closing.exchange(true)) return;
    if (!started_) {
      std::error_code ec;
      c_->sock.close(ec);
      return;
    }
    asio::post(c_->strand, [c = c_] {
      std::error_code ec;
      c->sock.close(ec);
    });
    c_->done.wait(kShutdownWait);
  }

 private:
  std::shared_ptr<UdpCore> c_;
  uint16_t port_;
  bool started_ = false;
};

// ---------------------------------------------------------------- TCP ----

struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;                 // bound to the connection's own strand
  std::atomic<bool> idle{true};     // waiting for (the rest of) a message
  std::atomic<bool> evicted{false};

  void closeSoon() {
    asio::post(sock.get_executor(), [self = this, keep = keepAlive.lock()] {
      if (!keep) return;
      std::error_code ec;
      self->sock.close(ec);
    });
  }
  std::weak_ptr<Conn> keepAlive;
};

struct TcpCore : std::enable_shared_from_this<TcpCore> {
  TcpCore(asio::io_context& c, Handler& hd, std::string a)
      : ioc(c), h(hd), addr(std::move(a)), strand(asio::make_strand(c)), acc(strand) {}

  asio::io_context& ioc;
  Handler& h;
  std::string addr;
  Strand strand;
  tcp::acceptor acc;
  std::atomic<bool> closing{false};
  Once done;

  std::mutex mu;
  std::list<std::shared_ptr<Conn>> conns;  // oldest first

  // Registers a new connection; at the cap the oldest idle one is closed to
  // make room, and without an idle one the new connection is refused.
  bool admit(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    size_t live = 0;
    for (const auto& x : conns) live += !x->evicted.load();
    if (live >= kMaxTcpConnections) {
      std::shared_ptr<Conn> victim;
      for (const auto& x : conns) {
        if (x->idle.load() && !x->evicted.load()) {
          victim = x;
          break;
        }
      }
      if (!victim) return false;
      victim->evicted = true;
      victim->closeSoon();
    }
    conns.push_back(c);
    return true;
  }

  void remove(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    conns.remove(c);
  }

  void closeAll() {
    std::lock_guard lock(mu);
    for (const auto& c : conns) c->closeSoon();
  }

  static asio::awaitable<bool> readMessage(tcp::socket& sock, std::vector<uint8_t>& msg) {
    uint8_t len[2];
    co_await asio::async_read(sock, asio::buffer(len), asio::use_awaitable);
    msg.resize(size_t(len[0]) << 8 | len[1]);
    if (!msg.empty()) co_await asio::async_read(sock, asio::buffer(msg), asio::use_awaitable);
    co_return true;
  }

  static asio::awaitable<void> serveConn(std::shared_ptr<TcpCore> s, std::shared_ptr<Conn> c) {
    using namespace asio::experimental::awaitable_operators;
    std::vector<uint8_t> msg, slowReply;
    std::array<uint8_t, kFastReplyMax> fast{};
    asio::steady_timer timer(c->sock.get_executor());
    try {
      for (int i = 0; i < kTcpMaxQueries; ++i) {
        c->idle = true;
        timer.expires_after(i == 0 ? kTcpFirstRead : kTcpIdle);
        auto r = co_await (readMessage(c->sock, msg) || timer.async_wait(asio::use_awaitable));
        if (r.index() == 1) break;  // no (whole) message in time
        c->idle = false;

        Decision d;
        size_t n = 0;
        std::span<const uint8_t> reply;
        switch (s->h.serveFast(msg, fast.data(), n, d)) {
          case Handler::Step::Drop:
            continue;
          case Handler::Step::Reply:
            reply = {fast.data(), n};
            break;
          case Handler::Step::Forward:
            co_await s->h.serveSlow(msg, std::move(d), false, slowReply);
            reply = slowReply;
            break;
        }
        if (reply.empty()) continue;
        const uint8_t prefix[2] = {uint8_t(reply.size() >> 8), uint8_t(reply.size())};
        const std::array<asio::const_buffer, 2> bufs{asio::buffer(prefix), asio::buffer(reply.data(), reply.size())};
        timer.expires_after(kTcpWrite);
        auto w = co_await (asio::async_write(c->sock, bufs, asio::use_awaitable) ||
                           timer.async_wait(asio::use_awaitable));
        if (w.index() == 1) {
          logf("dns write: {}", "timed out");
          break;
        }
      }
    } catch (const std::system_error& e) {
      // The peer went away or the connection was closed: nothing to report,
      // except a failed write of a reply.
      (void)e;
    } catch (const std::exception&) {
    }
    std::error_code ec;
    c->sock.close(ec);
    s->remove(c);
  }

  static bool transient(const std::error_code& ec) {
    const int e = ec.value();
    return ec.category() == asio::error::get_system_category() &&
           (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED || e == EPROTO ||
            e == EPERM || e == EINTR);
  }

  static asio::awaitable<void> serve(std::shared_ptr<TcpCore> s, std::function<void()> started) {
    if (started) started();
    std::error_code ec;
    try {
      for (;;) {
        tcp::socket sock(asio::make_strand(s->ioc));
        co_await s->acc.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          if (s->closing || !transient(ec)) break;
          // Out of descriptors or similar: back off briefly instead of spinning.
          asio::steady_timer t(s->strand, std::chrono::milliseconds(50));
          co_await t.async_wait(asio::use_awaitable);
          ec = {};
          continue;
        }
        auto c = std::make_shared<Conn>(std::move(sock));
        c->keepAlive = c;
        if (!s->admit(c)) {
          c->sock.close(ec);
          ec = {};
          continue;
        }
        auto ex = c->sock.get_executor();
        asio::co_spawn(ex, serveConn(s, std::move(c)), asio::detached);
      }
    } catch (const std::exception& e) {
      if (!s->closing) logf("dns tcp {} stopped: {}", s->addr, e.what());
      ec = {};
    }
    if (ec && !s->closing) logf("dns tcp {} stopped: {}", s->addr, ec.message());
    s->done.fire();
  }
};

class TcpServer final : public Server {
 public:
  TcpServer(std::shared_ptr<TcpCore> c, uint16_t port) : c_(std::move(c)), port_(port) {}
  ~TcpServer() override { Shutdown(); }
  const std::string& Addr() const override { return c_->addr; }
  std::string_view Network() const override { return "tcp"; }
  uint16_t Port() const override { return port_; }
  void Start(std::function<void()> started) override {
    started_ = true;
    asio::co_spawn(c_->strand, TcpCore::serve(c_, std::move(started)), asio::detached);
  }
  void Shutdown() override {
    if (c_->closing.exchange(true)) return;
    if (!started_) {
      std::error_code ec;
      c_->acc.close(ec);
      return;
    }
    asio::post(c_->strand, [c = c_] {
      std::error_code ec;
      c->acc.close(ec);
    });
    c_->done.wait(kShutdownWait);
    c_->closeAll();
  }

 private:
  std::shared_ptr<TcpCore> c_;
  uint16_t port_;
  bool started_ = false;
};

}  // namespace

Error listenControl(int fd) {
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    return Error::New(std::string("setsockopt: ") + std::strerror(errno));
  }
  return {};
}

Result<ListenAddr> splitListenAddr(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Error::New("address " + std::string(addr) + ": missing port");
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Error::New("address " + std::string(addr) + ": too many colons");
  }
  unsigned p = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535) {
    return Error::New("address " + std::string(addr) + ": invalid port");
  }
  return ListenAddr{std::string(host), uint16_t(p)};
}

// Makes room in a UDP listener's receive buffer for a burst of queries (see
// kUdpReceiveBuffer). Best effort: a smaller buffer only drops more in a burst.
static void sizeReceiveBuffer(int fd) {
  int want = kUdpReceiveBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
#ifdef SO_RCVBUFFORCE
  // Linux caps SO_RCVBUF at net.core.rmem_max (208 KB by default); root may go past it.
  int have = 0;
  socklen_t len = sizeof have;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &have, &len) == 0 && have < want) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want);
  }
#endif
}

Result<std::unique_ptr<Server>> openServer(asio::io_context& ioc, Handler& h, Net net, const std::string& addr) {
  const std::string_view netName = net == Net::UDP ? "udp" : "tcp";
  auto la = splitListenAddr(addr);
  if (!la) return Error::Wrap(fmt::format("listen {} {}: {}", netName, addr, la.error().text()), la.error());
  std::error_code ec;
  const auto ip = asio::ip::make_address(la->host, ec);
  if (ec) return openError(netName, addr, "address", ec);

  if (net == Net::UDP) {
    auto core = std::make_shared<UdpCore>(ioc, h, addr);
    const udp::endpoint ep(ip, la->port);
    core->sock.open(ep.protocol(), ec);
    if (ec) return openError(netName, addr, "socket", ec);
    if (Error e = listenControl(core->sock.native_handle())) return Error::New(fmt::format("listen udp {}: {}", addr, e.text()));
    core->sock.bind(ep, ec);
    if (ec) return openError(netName, addr, "bind", ec);
    sizeReceiveBuffer(core->sock.native_handle());
    core->sock.non_blocking(true, ec);
    if (ec) return openError(netName, addr, "socket", ec);
    const uint16_t port = core->sock.local_endpoint(ec).port();
    return std::unique_ptr<Server>(new UdpServer(std::move(core), port));
  }

  auto core = std::make_shared<TcpCore>(ioc, h, addr);
  const tcp::endpoint ep(ip, la->port);
  core->acc.open(ep.protocol(), ec);
  if (ec) return openError(netName, addr, "socket", ec);
  if (Error e = listenControl(core->acc.native_handle())) return Error::New(fmt::format("listen tcp {}: {}", addr, e.text()));
  core->acc.bind(ep, ec);
  if (ec) return openError(netName, addr, "bind", ec);
  core->acc.listen(kTcpBacklog, ec);
  if (ec) return openError(netName, addr, "listen", ec);
  const uint16_t port = core->acc.local_endpoint(ec).port();
  return std::unique_ptr<Server>(new TcpServer(std::move(core), port));
}

unsigned usableCores() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

IoRunner::IoRunner(unsigned threads)
    : ioc_(static_cast<int>(std::max(1u, threads))), work_(asio::make_work_guard(ioc_)) {
  for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { ioc_.run(); });
}

IoRunner::~IoRunner() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace velmo::dns
