#include "network_dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "wire/message.h"

namespace velmo::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

NetworkDNSServer::NetworkDNSServer(const std::string& addr, int port) {
  const bool v6 = addr.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(uint16_t(port));
    ::inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  thread_ = std::thread([this] { loop(); });
}

NetworkDNSServer::~NetworkDNSServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void NetworkDNSServer::drop(const std::string& name, int n) {
  std::lock_guard g(mu_);
  drops_[lower(name)] += n;
}

int NetworkDNSServer::queries(const std::string& name) const {
  std::lock_guard g(mu_);
  auto it = seen_.find(lower(name));
  return it == seen_.end() ? 0 : it->second;
}

void NetworkDNSServer::loop() {
  struct Later {
    Clock::time_point at;
    std::vector<uint8_t> out;
    sockaddr_storage to;
    socklen_t toLen;
  };
  std::vector<Later> later;
  while (!stop_) {
    int wait = 50;
    const auto now = Clock::now();
    for (auto it = later.begin(); it != later.end();) {
      if (it->at <= now) {
        ::sendto(fd_, it->out.data(), it->out.size(), 0, reinterpret_cast<sockaddr*>(&it->to), it->toLen);
        it = later.erase(it);
      } else {
        wait = std::min<int>(wait, int(std::chrono::duration_cast<std::chrono::milliseconds>(it->at - now).count()) + 1);
        ++it;
      }
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait) <= 0) continue;
    uint8_t buf[4096];
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) continue;
    ++queries_;
    auto q = velmo::dns::parse({buf, size_t(n)});
    if (!q || q->question.size() != 1) continue;
    std::string name = lower(q->question[0].name.text());
    if (!name.empty() && name.back() == '.') name.pop_back();
    {
      std::lock_guard g(mu_);
      ++seen_[name];
      if (auto it = drops_.find(name); it != drops_.end() && it->second > 0) {
        --it->second;
        continue;
      }
    }
    if (silent) continue;
    velmo::dns::Message r = *q;
    r.hdr.qr = true;
    r.hdr.ra = true;
    r.answer.clear();
    r.hdr.rcode = uint8_t(rcode.load());
    const auto& qq = q->question[0];
    if (r.hdr.rcode == 0) {
      if (qq.type == velmo::dns::type::A && name != "ipv4only.arpa") {
        std::array<uint8_t, 4> ip{};
        ::inet_pton(AF_INET, address.c_str(), ip.data());
        r.answer.push_back(velmo::dns::RR::makeA(qq.name, 3600, ip));
      } else if (qq.type == velmo::dns::type::A) {
        r.answer.push_back(velmo::dns::RR::makeA(qq.name, 3600, {192, 0, 0, 170}));
        r.answer.push_back(velmo::dns::RR::makeA(qq.name, 3600, {192, 0, 0, 171}));
      } else if (qq.type == velmo::dns::type::AAAA && name == "ipv4only.arpa" && !nat64Prefix.empty()) {
        for (uint8_t last : {uint8_t(170), uint8_t(171)}) {
          std::array<uint8_t, 16> ip{};
          ::inet_pton(AF_INET6, nat64Prefix.c_str(), ip.data());
          ip[12] = 192, ip[13] = 0, ip[14] = 0, ip[15] = last;
          r.answer.push_back(velmo::dns::RR::makeAAAA(qq.name, 3600, ip));
        }
      }
    }
    auto out = velmo::dns::pack(r, true);
    if (!out) continue;
    if (delayMs > 0) {
      later.push_back({Clock::now() + std::chrono::milliseconds(delayMs.load()), *out, from, fl});
      continue;
    }
    ::sendto(fd_, out->data(), out->size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
}

}  // namespace velmo::testing
