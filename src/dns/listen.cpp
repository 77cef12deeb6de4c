#include "dns/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <set>
#include <sstream>

#include "base/log.h"
#include "base/run.h"

namespace velmo::dns {

namespace {

std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

bool addressInUse(const Error& err) {
  return lowered(err.text()).find("address already in use") != std::string::npos;
}

std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

}  // namespace

Result<Servers> listenDNS(asio::io_context& ioc, Handler& h, const std::vector<std::string>& addrs) {
  Servers running;
  auto stopAll = [&] {
    for (auto& s : running) s->Shutdown();
    running.clear();
  };
  for (const auto& addr : addrs) {
    for (Net net : {Net::UDP, Net::TCP}) {
      auto opened = openServer(ioc, h, net, addr);
      if (!opened) {
        stopAll();
        return opened.error();
      }
      std::unique_ptr<Server> srv = std::move(opened).value();
      auto signal = std::make_shared<std::promise<void>>();
      auto started = signal->get_future();
      srv->Start([signal] { signal->set_value(); });
      (void)started.wait_for(kStartWait);  // go on either way
      running.push_back(std::move(srv));
    }
  }
  return running;
}

std::vector<std::vector<std::string>> fallbackListen(const Error& err) {
  if (!addressInUse(err)) return {};
  auto r = run("/sbin/ifconfig", {"lo0", "alias", kFallbackAlias, "up"});
  if (r.err) {
    logf("lo0 alias: {} ({})", r.err.text(), r.output);
    return {{"127.0.0.1:53"}};
  }
  return {{"127.0.0.1:53"}, {std::string(kFallbackAlias) + ":53"}};
}

std::string startProblem(const Error& err) {
  const std::string& text = err.text();
  if (!addressInUse(err)) return text;
  // The output counts even when the tool reports an error.
  const auto r = run("/usr/sbin/lsof", {"-nP", "-iUDP:53", "-iTCP:53"});
  std::vector<std::string> entries;
  std::set<std::string> seen;
  std::istringstream in(r.output);
  std::string line;
  bool heading = true;
  while (std::getline(in, line)) {
    if (heading) {
      heading = false;
      continue;
    }
    const auto f = fields(line);
    if (f.size() < 2 || !seen.insert(f[1]).second) continue;
    entries.push_back(f[0] + " (pid " + f[1] + programOf(f[1]) + ")");
  }
  if (entries.empty()) return text;
  std::string out = "Another program is using the address the filter needs: ";
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? ", " : "") + entries[i];
  return out;
}

std::string programOf(const std::string& pid) {
  const auto r = run("/bin/ps", {"-o", "command=", "-p", pid});
  if (r.err) return "";
  const auto f = fields(r.output);
  if (f.empty()) return "";
  std::string prog = f[0];
  if (f.size() > 1 && f[1][0] != '-') {
    const size_t slash = f[1].rfind('/');
    prog += " " + (slash == std::string::npos ? f[1] : f[1].substr(slash + 1));
  }
  if (prog.size() > kMaxProgramText) prog.resize(kMaxProgramText);
  return ", " + prog;
}

bool answeringOn(const std::string& addr) {
  auto la = splitListenAddr(addr);
  if (!la) return false;
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, la->host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(la->port);
    len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, la->host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(la->port);
    len = sizeof(sockaddr_in6);
  } else {
    return false;
  }

  Message q;
  thread_local std::mt19937 rng{std::random_device{}()};
  q.hdr.id = uint16_t(rng());
  q.hdr.rd = true;
  q.question.push_back(Question{*Name::fromText(std::string(kHealthName) + "."), type::TXT, kClassIN});
  auto wire = pack(q, true);
  if (!wire) return false;

  const int fd = ::socket(ss.ss_family, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const auto deadline = std::chrono::steady_clock::now() + kProbeTimeout;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return false;
  if (::send(fd, wire->data(), wire->size(), 0) != ssize_t(wire->size())) return false;
  std::vector<uint8_t> buf(kMaxMessage);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return false;  // e.g. nothing listens (connection refused)
    auto reply = parse({buf.data(), size_t(n)});
    if (!reply || !reply->hdr.qr || reply->hdr.id != q.hdr.id) continue;  // not ours
    for (const RR& rr : reply->answer) {
      const auto strings = rr.txt();
      if (strings && !strings->empty() && strings->front() == kHealthText) return true;
    }
    return false;
  }
}

std::vector<std::string> listenIPs(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) {
    auto la = splitListenAddr(a);
    out.push_back(la ? la->host : a);
  }
  return out;
}

}  // namespace velmo::dns
