// Shared pieces of the DNS tests: an engine with a small policy, a resolver
// of our own, running coroutines, free ports, and the command-line clients.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <asio.hpp>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "dns/handler.h"
#include "dns/listen.h"
#include "wire/message.h"
#include "upstream/resolver.h"
#include "policy/engine.h"
#include "support/process.h"

namespace velmo::dns::testing {

inline ServerConfig testConfig() {
  ServerConfig c;
  c.Level = "open";
  c.Block = {"blocked.test", "evil.example"};
  c.SafeSearch = {{"search.test", "safe.search.test"}};
  c.CheckUnknown = true;
  return c;
}

inline Name N(const std::string& text) { return *Name::fromText(text); }

inline Message query(const std::string& name, uint16_t t, uint16_t id = 0x1234) {
  Message m;
  m.hdr.id = id;
  m.hdr.rd = true;
  m.question.push_back(Question{N(name), t, kClassIN});
  return m;
}

inline std::string ipText(const RR& rr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (auto a = rr.a()) ::inet_ntop(AF_INET, a->data(), buf, sizeof buf);
  if (auto a = rr.aaaa()) ::inet_ntop(AF_INET6, a->data(), buf, sizeof buf);
  return buf;
}

// Answers from a table of names (lower case, trailing dot); records every
// question; waits `delay` first for names in `slow` (cancellable), giving up
// with an error when the query's deadline comes first.
class FakeResolver : public Resolver {
 public:
  using Answerer = std::function<Message(const Message&)>;

  void on(const std::string& name, Answerer a) {
    std::lock_guard l(mu);
    table[name] = std::move(a);
  }
  void slow(const std::string& name, std::chrono::milliseconds d) {
    std::lock_guard l(mu);
    delays[name] = d;
  }

  using Resolver::Exchange;
  asio::awaitable<Result<Message>> Exchange(const Message& q, Deadline deadline) override {
    std::string name = q.question.empty() ? "" : q.question.front().name.text();
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    Answerer a;
    std::optional<std::chrono::milliseconds> delay;
    {
      std::lock_guard l(mu);
      asked.push_back(name);
      if (auto it = table.find(name); it != table.end()) a = it->second;
      if (auto it = delays.find(name); it != delays.end()) delay = it->second;
    }
    calls++;
    if (delay) {
      auto until = std::min(deadline, std::chrono::steady_clock::now() + *delay);
      asio::steady_timer t(co_await asio::this_coro::executor, until);
      try {
        co_await t.async_wait(asio::use_awaitable);
      } catch (const std::system_error&) {
        cancelled++;
        throw;
      }
      if (until == deadline) {
        gaveUp++;
        co_return Error::New("dns: query deadline exceeded");
      }
    }
    if (!a) co_return Error::New("no answer for " + name);
    Message r = a(q);
    r.hdr.id = uint16_t(q.hdr.id ^ 0x5555);  // the handler must put the client's ID back
    co_return r;
  }

  std::vector<std::string> questions() {
    std::lock_guard l(mu);
    return asked;
  }

  std::atomic<int> calls{0}, cancelled{0}, gaveUp{0};

 private:
  std::mutex mu;
  std::map<std::string, Answerer> table;
  std::map<std::string, std::chrono::milliseconds> delays;
  std::vector<std::string> asked;
};

// A reply to `q` holding `answers`, with the request's OPT record (as an
// upstream would echo EDNS0).
inline Message replyWith(const Message& q, std::vector<RR> answers, uint8_t rc = rcode::NoError) {
  Message r;
  r.hdr.id = q.hdr.id;
  r.hdr.qr = true;
  r.hdr.rd = q.hdr.rd;
  r.hdr.ra = true;
  r.hdr.rcode = rc;
  r.question = q.question;
  r.answer = std::move(answers);
  if (const RR* o = q.opt()) r.additional.push_back(RR::makeOPT(4096, false)), (void)o;
  return r;
}

inline std::array<uint8_t, 4> ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// Runs one coroutine to completion on a private io_context.
template <class T>
T runCo(asio::awaitable<T> aw) {
  asio::io_context ioc;
  auto f = asio::co_spawn(ioc, std::move(aw), asio::use_future);
  ioc.run();
  return f.get();
}

// A port free for both UDP and TCP on `ip` right now.
inline uint16_t freePort(const char* ip = "127.0.0.1") {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const bool v6 = std::string(ip).find(':') != std::string::npos;
    int u = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, ip, &s6->sin6_addr);
      len = sizeof(sockaddr_in6);
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      ::inet_pton(AF_INET, ip, &s4->sin_addr);
      len = sizeof(sockaddr_in);
    }
    ::bind(u, reinterpret_cast<sockaddr*>(&ss), len);
    ::getsockname(u, reinterpret_cast<sockaddr*>(&ss), &len);
    int t = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    const bool ok = ::bind(t, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    const uint16_t port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    ::close(u);
    ::close(t);
    if (ok) return port;
  }
  return 0;
}

// Runs a shell command and returns its standard output.
inline std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// What a dig or kdig run printed, picked apart.
struct ClientReply {
  std::string raw;
  std::string status;            // "NOERROR"
  std::string flags;             // "qr rd ra"
  int answers = -1;
  long size = -1;                // bytes received (dig only)
  std::vector<std::string> answerLines;  // "name ttl class type data", single spaces

  bool hasFlag(const std::string& f) const {
    return (" " + flags + " ").find(" " + f + " ") != std::string::npos;
  }
};

inline ClientReply parseClient(const std::string& out) {
  ClientReply r;
  r.raw = out;
  std::smatch m;
  if (std::regex_search(out, m, std::regex("status: ([A-Z]+)"))) r.status = m[1];
  if (std::regex_search(out, m, std::regex("[Ff]lags: ([a-z ]*);"))) r.flags = m[1];
  if (std::regex_search(out, m, std::regex("ANSWER: ([0-9]+)"))) r.answers = std::stoi(m[1]);
  if (std::regex_search(out, m, std::regex("MSG SIZE +rcvd: ([0-9]+)"))) r.size = std::stol(m[1]);
  // Answer lines: the ones after the ANSWER SECTION heading up to a blank line.
  const size_t at = out.find("ANSWER SECTION:");
  if (at != std::string::npos) {
    std::istringstream in(out.substr(out.find('\n', at) + 1));
    for (std::string line; std::getline(in, line) && !line.empty() && line[0] != ';';) {
      std::istringstream f(line);
      std::string w, joined;
      while (f >> w) joined += (joined.empty() ? "" : " ") + w;
      r.answerLines.push_back(joined);
    }
  }
  return r;
}

inline ClientReply dig(uint16_t port, const std::string& args, const std::string& server = "127.0.0.1") {
  return parseClient(sh("dig @" + server + " -p " + std::to_string(port) + " +tries=1 +time=3 " + args + " 2>&1"));
}
inline ClientReply kdig(uint16_t port, const std::string& args, const std::string& server = "127.0.0.1") {
  return parseClient(sh("kdig @" + server + " -p " + std::to_string(port) + " +retry=0 +time=3 " + args + " 2>&1"));
}

// Sends raw bytes over UDP and waits up to `wait` for one reply.
inline std::optional<std::vector<uint8_t>> udpAsk(uint16_t port, const std::vector<uint8_t>& bytes,
                                                  int waitMs = 1000) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLIN, 0};
  std::optional<std::vector<uint8_t>> out;
  if (::poll(&p, 1, waitMs) == 1) {
    std::vector<uint8_t> buf(65535);
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n >= 0) out = std::vector<uint8_t>(buf.begin(), buf.begin() + n);
  }
  ::close(fd);
  return out;
}

inline int tcpConnect(uint16_t port) { return velmo::testing::loopbackConnect(port); }

// True when the peer closed `fd` within `ms` (EOF or reset).
inline bool closedWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// The handler served by real listeners on a free loopback port.
class Served {
 public:
  explicit Served(std::chrono::milliseconds timeout = kQueryDeadline)
      : engine(testConfig()), handler(engine, timeout), resolver(std::make_shared<FakeResolver>()) {
    handler.SetUpstream(resolver);
    for (int attempt = 0; attempt < 5 && servers.empty(); ++attempt) {
      port = freePort();
      auto r = listenDNS(io.context(), handler, {"127.0.0.1:" + std::to_string(port)});
      if (r) servers = std::move(r).value();
    }
  }
  ~Served() {
    for (auto& s : servers) s->Shutdown();
  }

  Engine engine;
  Handler handler;
  std::shared_ptr<FakeResolver> resolver;
  IoRunner io{2};
  Servers servers;
  uint16_t port = 0;
};

}  // namespace velmo::dns::testing
