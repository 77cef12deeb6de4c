// The built program started the way launchd starts a job: with a soft limit
// of 256 open files. 256 TCP clients at once, each holding its connection,
// must all get their answers, and UDP must keep answering.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_doh.h"
#include "support/process.h"
#include "support/service_env.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 256;
constexpr const char* kPrlimit = "/usr/bin/prlimit";

// A TCP query (length prefix included) for `name`, type A, with ID `id`.
std::string tcpQuery(uint16_t id, const std::string& name) {
  std::string m = {char(id >> 8), char(id & 0xff), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m += char(dot - start);
    m += name.substr(start, dot - start);
    start = dot + 1;
  }
  m += std::string("\0\0\1\0\1", 5);
  return std::string{char(m.size() >> 8), char(m.size() & 0xff)} + m;
}

// The soft and hard "Max open files" of a process, as /proc shows them.
std::optional<std::pair<std::string, std::string>> openFileLimits(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  std::regex re(R"(^Max open files\s+(\S+)\s+(\S+))");
  while (std::getline(f, line)) {
    std::smatch m;
    if (std::regex_search(line, m, re)) return std::make_pair(m[1].str(), m[2].str());
  }
  return std::nullopt;
}

struct Client {
  int fd = -1;
  uint16_t id = 0;
  std::string got;
  bool answered = false;
  bool closed = false;  // by the server
};

// Reads from every client until each has its reply (ID matching, NOERROR, one
// answer) or was closed, or `timeout` passes. Returns how many the server
// closed while some client still waited for its reply: a server short of
// descriptors frees some that way, which is not answering them all at once.
int readReplies(std::vector<Client>& clients, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  int closedEarly = 0;
  auto waiting = [&] {
    int n = 0;
    for (const auto& c : clients) n += !c.answered && !c.closed;
    return n;
  };
  while (waiting() > 0 && Clock::now() < end) {
    std::vector<pollfd> fds;
    std::vector<Client*> who;
    for (auto& c : clients) {
      if (c.closed) continue;
      fds.push_back({c.fd, POLLIN, 0});
      who.push_back(&c);
    }
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Client& c = *who[i];
      char buf[4096];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        c.closed = true;
        if (waiting() > 0) ++closedEarly;
        continue;
      }
      c.got.append(buf, size_t(n));
      if (c.got.size() >= 2 && c.got.size() >= 2 + size_t((uint8_t(c.got[0]) << 8) | uint8_t(c.got[1]))) {
        c.answered = c.got.size() >= 14 && uint8_t(c.got[2]) == (c.id >> 8) && uint8_t(c.got[3]) == (c.id & 0xff) &&
                     (uint8_t(c.got[5]) & 0x0f) == 0 && c.got[8] == 0 && c.got[9] == 1;
      }
    }
  }
  return closedEarly;
}

// One TCP query on a new connection, answered within `timeout`.
bool tcpAnswered(int port, uint16_t id, std::chrono::milliseconds timeout) {
  std::vector<Client> one(1);
  one[0].fd = velmo::testing::loopbackConnect(port);
  one[0].id = id;
  if (one[0].fd < 0) return false;
  std::string q = tcpQuery(id, "again.blocked.example");
  bool ok = ::send(one[0].fd, q.data(), q.size(), MSG_NOSIGNAL) == ssize_t(q.size());
  if (ok) readReplies(one, timeout);
  ::close(one[0].fd);
  return ok && one[0].answered;
}

bool udpAnswers(int port) {
  auto a = velmo::testing::dig(port, "udp.blocked.example", "A");
  return a.answers == std::vector<std::string>{"udp.blocked.example. 60 IN A 0.0.0.0"};
}

// Soft limit 256, hard limit as launchd leaves it: the service raises its own.
TEST(OpenFiles, LaunchdsSoftLimitOf256) {
  ASSERT_EQ(::access(kPrlimit, X_OK), 0) << kPrlimit << " (util-linux) is needed";
  struct rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // This test holds its own 256 clients and more.
  if (own.rlim_cur != RLIM_INFINITY && own.rlim_cur < 1024) {
    struct rlimit raised = own;
    raised.rlim_cur = own.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(own.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    own = raised;
  }
  ASSERT_GE(own.rlim_cur, rlim_t(kClients + 64));
  const std::string hard = own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);

  const std::string limit = "256:" + hard;  // prlimit's soft:hard
  {
    velmo::testing::TempDir data;
    velmo::testing::FakeDoH doh;
    Json cfg = velmo::testing::loopbackConfig(doh.url());
    cfg["block"] = Json::array({"blocked.example"});
    velmo::testing::writeAll(data.file("config.json"), cfg.dump());
    int port = velmo::testing::freePort();
    velmo::testing::Process proc({kPrlimit, "--nofile=" + limit, velmo::testing::binaryPath(), "run", "-listen",
                                  "127.0.0.1:" + std::to_string(port)},
                                 velmo::testing::loopbackEnv(data.path(), doh.url()));
    ASSERT_TRUE(proc.waitFor("filtering on", 20s)) << proc.output();
    auto limits = openFileLimits(proc.pid());
    ASSERT_TRUE(limits.has_value());
    EXPECT_EQ(limits->first, "4096");  // raised from 256
    EXPECT_EQ(limits->second, hard);

    // All clients connect and ask, and keep their connections open.
    std::vector<Client> clients(kClients);
    for (int i = 0; i < kClients; ++i) {
      clients[i].fd = velmo::testing::loopbackConnect(port);
      ASSERT_GE(clients[i].fd, 0) << i;
      clients[i].id = uint16_t(1000 + i);
      std::string q = tcpQuery(clients[i].id, "c" + std::to_string(i) + ".blocked.example");
      ASSERT_EQ(::send(clients[i].fd, q.data(), q.size(), MSG_NOSIGNAL), ssize_t(q.size())) << i;
    }
    // Every one is answered while all are held open.
    int answered = 0;
    int closedEarly = readReplies(clients, 30s);
    for (const auto& cl : clients) answered += cl.answered;
    EXPECT_EQ(answered, kClients);
    EXPECT_EQ(closedEarly, 0);
    EXPECT_TRUE(udpAnswers(port)) << proc.output();
    for (auto& cl : clients) ::close(cl.fd);
    // The connections closed: new ones are taken.
    bool again = false;
    for (auto end = Clock::now() + 20s; !again && Clock::now() < end;) again = tcpAnswered(port, 7, 2s);
    EXPECT_TRUE(again) << proc.output();
    EXPECT_TRUE(udpAnswers(port));

    proc.signal(SIGTERM);
    EXPECT_EQ(proc.wait(15s), 0) << proc.output();
  }
}

}  // namespace
}  // namespace velmo
