// The built program under a sustained storm, all on loopback: dnsperf at full
// speed (blocked, local and forwarded names), malformed datagrams, TCP clients
// that dribble a byte now and then, and well-formed TCP queries in between.
// Every well-formed query must be answered and resident memory must stay flat.
//
// The suite runs a short form; VELMO_SOAK_SECONDS runs it longer by hand, e.g.
//   VELMO_SOAK_SECONDS=600 build/asan/tests/soak_tests --gtest_filter='Saturation*'
// (VELMO_BINARY=build/release/src/cli/velmo-guard soaks a release build).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "base/run.h"
#include "wire/limits.h"
#include "support/fake_doh.h"
#include "support/process.h"
#include "support/service_env.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How late a time limit of the program may be seen to act on a loaded machine.
constexpr auto kLate = 3s;

int soakSeconds() {
  const char* s = std::getenv("VELMO_SOAK_SECONDS");
  return s && std::atoi(s) > 0 ? std::atoi(s) : 12;
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// A query for `name` (dotted, no trailing dot) of `type`, with ID `id`.
std::string query(uint16_t id, const std::string& name, uint16_t type) {
  std::string m = {char(id >> 8), char(id & 0xff), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m += char(dot - start);
    m += name.substr(start, dot - start);
    start = dot + 1;
  }
  m += '\0';
  m += {char(type >> 8), char(type & 0xff), 0, 1};
  return m;
}

// Datagrams no server should choke on: short, lying counts, pointer loops,
// oversized labels, responses, two questions, broken EDNS, plain noise.
std::vector<std::string> malformedDatagrams(std::mt19937& rng) {
  std::vector<std::string> out;
  out.push_back("");
  out.push_back(std::string("\x12\x34\x01", 3));
  out.push_back(std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12));          // question missing
  out.push_back(std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\xc0\x0c", 14));  // pointer to itself
  std::string longLabel = query(7, "a.example", 1);
  longLabel[12] = 64;  // a label length no name may have
  out.push_back(longLabel);
  std::string response = query(8, "response.example", 1);
  response[2] = char(0x81);  // QR set
  out.push_back(response);
  std::string two = query(9, "one.example", 1);
  two[5] = 2;  // two questions, one present
  out.push_back(two);
  std::string edns = query(10, "edns.example", 1);
  edns[11] = 1;  // one additional record: an OPT whose data length runs past the end
  edns += std::string("\x00\x00\x29\x10\x00\x00\x00\x00\x00\xff\xff", 11);
  out.push_back(edns);
  std::uniform_int_distribution<int> byte(0, 255), len(1, 600);
  for (int i = 0; i < 4; ++i) {
    std::string noise(size_t(len(rng)), '\0');
    for (auto& c : noise) c = char(byte(rng));
    out.push_back(noise);
  }
  out.push_back(std::string(4096, '\xc0'));
  return out;
}

// Reads one length-prefixed TCP reply; the ID and rcode, or -1.
int tcpAsk(int port, const std::string& q, std::chrono::milliseconds timeout) {
  int fd = velmo::testing::loopbackConnect(port);
  std::string framed = {char(q.size() >> 8), char(q.size() & 0xff)};
  framed += q;
  int rcode = -1;
  if (fd >= 0 && ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) == ssize_t(framed.size())) {
    std::string got;
    auto end = Clock::now() + timeout;
    char buf[4096];
    while (Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
      if (got.size() >= 2 && got.size() >= 2 + size_t((uint8_t(got[0]) << 8) | uint8_t(got[1]))) {
        if (got.size() >= 14 && got[2] == q[0] && got[3] == q[1]) rcode = uint8_t(got[5]) & 0x0f;
        break;
      }
    }
  }
  if (fd >= 0) ::close(fd);
  return rcode;
}

struct DnsperfResult {
  long sent = -1, completed = -1, lost = -1;
  std::string codes, raw;
};

DnsperfResult dnsperf(int port, const std::string& file, int seconds) {
  auto r = velmo::run("/usr/bin/dnsperf", {"-s", "127.0.0.1", "-p", std::to_string(port), "-d", file, "-l",
                                           std::to_string(seconds), "-q", "64", "-t", "5"});
  DnsperfResult d;
  d.raw = r.output;
  std::smatch m;
  if (std::regex_search(d.raw, m, std::regex(R"(Queries sent:\s+(\d+))"))) d.sent = std::stol(m[1]);
  if (std::regex_search(d.raw, m, std::regex(R"(Queries completed:\s+(\d+))"))) d.completed = std::stol(m[1]);
  if (std::regex_search(d.raw, m, std::regex(R"(Queries lost:\s+(\d+))"))) d.lost = std::stol(m[1]);
  if (std::regex_search(d.raw, m, std::regex(R"(Response codes:\s+([^\n]*))"))) d.codes = m[1];
  return d;
}

// A large category list in the published wildcard form ("*.name" lines under
// a comment header), generated so that the soak needs no file from outside
// the repository. Names are unique and of varied length and depth.
void writeGeneratedList(const std::string& path, size_t count) {
  static const char* const kTLDs[] = {"com", "net", "org", "info", "xyz", "co.uk", "online", "site"};
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937 rng(2026);
  std::string out = "# Title: generated test list\n# Syntax: Domains Wildcard\n# Domains: " + std::to_string(count) +
                    "\n#\n";
  out.reserve(count * 28);
  for (size_t i = 0; i < count; ++i) {
    out += "*.";
    if (i % 7 == 0) out += "ads" + std::to_string(i % 97) + ".";
    for (size_t k = 0, len = 4 + rng() % 14; k < len; ++k) out += kChars[rng() % 36];
    out += std::to_string(i);
    out += '.';
    out += kTLDs[rng() % 8];
    out += '\n';
  }
  velmo::testing::writeAll(path, out);
}

TEST(Saturation, EveryWellFormedQueryIsAnsweredAndMemoryStaysFlat) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/dnsperf")) << "dnsperf is installed by scripts/setup.sh";
  const int seconds = soakSeconds();
  velmo::testing::TempDir data;
  velmo::testing::FakeDoH doh(false, true);  // HTTP/2, as DoH servers speak: one connection carries every request
  for (int i = 0; i < 20; ++i) doh.set("fwd" + std::to_string(i) + ".example", {"192.0.2.10"}, 3600);

  // A large blocklist, fresh on disk; the download sources are a closed port.
  std::filesystem::create_directories(data.file("lists"));
  writeGeneratedList(data.file("lists/adult.txt"), 120000);
  velmo::testing::writeAll(data.file("lists/adult.source"), "https://127.0.0.1:9/adult.txt");  // fresh for its source
  Json lists = Json::array({Json{{"category", "adult"}, {"url", "https://127.0.0.1:9/adult.txt"}},
                            Json{{"category", "bypass"}, {"url", "https://127.0.0.1:9/bypass.txt"}}});
  velmo::testing::writeAll(data.file("config.json"), velmo::testing::loopbackConfig(doh.url(), lists).dump());

  // Queries: listed names and names under them (A and AAAA), the health
  // probe, local names, and allowed names forwarded to the DoH server.
  std::vector<std::string> listed;
  {
    std::ifstream f(data.file("lists/adult.txt"));
    std::string line;
    while (std::getline(f, line) && listed.size() < 5000) {
      if (!line.empty() && line[0] != '#' && line.find('.') != std::string::npos) listed.push_back(line);
    }
  }
  ASSERT_GT(listed.size(), 1000u);
  std::string queries;
  for (size_t i = 0; i < listed.size(); ++i) {
    queries += listed[i] + (i % 2 ? " AAAA\n" : " A\n");
    queries += "www." + listed[i] + " A\n";
    if (i % 10 == 0) queries += "guard.velmo.invalid TXT\n";
    if (i % 10 == 5) queries += "printer.local A\n";
    if (i % 8 == 0) queries += "fwd" + std::to_string(i % 20) + ".example A\n";
  }
  velmo::testing::writeAll(data.file("queries.txt"), queries);

  int port = velmo::testing::freePort();
  auto env = velmo::testing::loopbackEnv(data.path(), "https://127.0.0.1:9/dns-query");
  // Freed memory held in AddressSanitizer's quarantine would otherwise grow
  // for the whole run and hide whether the program's own memory is flat.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = std::string(asan) + ":quarantine_size_mb=16";
  velmo::testing::Process proc({velmo::testing::binaryPath(), "run", "-listen", "127.0.0.1:" + std::to_string(port)},
                               env);
  ASSERT_TRUE(proc.waitFor("filtering on", 15s)) << proc.output();

  std::atomic<bool> done{false};
  std::vector<long> rss;
  std::thread sampler([&] {
    while (!done) {
      rss.push_back(rssKiB(proc.pid()));
      std::this_thread::sleep_for(200ms);
    }
  });

  std::atomic<long> malformedSent{0};
  std::thread malformed([&] {
    std::mt19937 rng(42);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = velmo::testing::loopbackAddress(port);
    char sink[65536];
    while (!done) {
      for (const auto& d : malformedDatagrams(rng)) {
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ++malformedSent;
      }
      while (::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      std::this_thread::sleep_for(5ms);
    }
    ::close(fd);
  });

  // Slow TCP clients: each sends the first byte of a query every 400 ms and
  // must be cut off by the server once its first-message time is up.
  struct Slow {
    int fd;
    Clock::time_point opened;
    size_t sent = 0;
  };
  std::vector<std::chrono::milliseconds> slowLifetimes;
  std::atomic<int> slowStillOpen{0};
  std::thread slow([&] {
    const std::string q = [] {
      std::string m = query(99, "slow.example", 1);
      return std::string{char(m.size() >> 8), char(m.size() & 0xff)} + m;
    }();
    std::vector<Slow> open;
    auto nextOpen = Clock::now();
    while (!done) {
      auto now = Clock::now();
      if (now >= nextOpen && open.size() < 64) {
        if (int fd = velmo::testing::loopbackConnect(port); fd >= 0) open.push_back({fd, now});
        nextOpen = now + 100ms;
      }
      for (auto it = open.begin(); it != open.end();) {
        pollfd p{it->fd, POLLIN, 0};
        char c;
        bool closed = ::poll(&p, 1, 0) > 0 && ::recv(it->fd, &c, 1, MSG_DONTWAIT) <= 0;
        if (!closed && it->sent < q.size() && now - it->opened >= it->sent * 400ms) {
          closed = ::send(it->fd, q.data() + it->sent, 1, MSG_NOSIGNAL) != 1;
          ++it->sent;
        }
        if (closed) {
          slowLifetimes.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - it->opened));
          ::close(it->fd);
          it = open.erase(it);
        } else {
          ++it;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    for (auto& s : open) {
      if (Clock::now() - s.opened > dns::kTcpFirstRead + kLate) ++slowStillOpen;
      ::close(s.fd);
    }
  });

  // Well-formed TCP queries between them all, each answered within 3 seconds.
  std::atomic<int> tcpAsked{0}, tcpAnswered{0};
  std::thread tcp([&] {
    uint16_t id = 1;
    while (!done) {
      ++tcpAsked;
      if (tcpAsk(port, query(id++, "guard.velmo.invalid", 16), 3s) == 0) ++tcpAnswered;
      std::this_thread::sleep_for(250ms);
    }
  });

  // dnsperf runs for the whole soak, which may be longer than a system tool may.
  setToolTimeLimit(std::chrono::seconds(seconds + 60));
  auto result = dnsperf(port, data.file("queries.txt"), seconds);
  setToolTimeLimit(std::chrono::milliseconds(0));
  done = true;
  for (auto* t : {&sampler, &malformed, &slow, &tcp}) t->join();

  // Every well-formed query got its answer, and the right one.
  EXPECT_GT(result.completed, 1000) << result.raw;
  EXPECT_EQ(result.lost, 0) << result.raw;
  EXPECT_EQ(result.completed, result.sent) << result.raw;
  // Listed, allowed and health names answer NOERROR; only "printer.local" is
  // NXDOMAIN. Never a SERVFAIL or a refusal.
  std::smatch code;
  for (std::string rest = result.codes; std::regex_search(rest, code, std::regex(R"(([A-Z]+) \d+)")); rest = code.suffix()) {
    EXPECT_TRUE(code[1] == "NOERROR" || code[1] == "NXDOMAIN") << result.codes;
  }
  EXPECT_NE(result.codes.find("NOERROR"), std::string::npos) << result.raw;
  EXPECT_GT(tcpAsked.load(), 0);
  EXPECT_EQ(tcpAnswered.load(), tcpAsked.load());
  EXPECT_GT(malformedSent.load(), 1000);

  // No dribbling client outlived the first-message limit by much.
  ASSERT_FALSE(slowLifetimes.empty());
  auto longest = *std::max_element(slowLifetimes.begin(), slowLifetimes.end());
  EXPECT_LE(longest, dns::kTcpFirstRead + kLate);
  EXPECT_EQ(slowStillOpen.load(), 0);

  // Memory: after the first quarter (lists loaded, buffers and connections
  // warmed up) the resident size stays where it was.
  ASSERT_GE(rss.size(), 8u);
  auto quarter = rss.size() / 4;
  long warm = *std::max_element(rss.begin() + long(quarter), rss.begin() + long(2 * quarter));
  long last = *std::max_element(rss.end() - long(quarter), rss.end());
  std::string trace;
  for (size_t i = 0; i < rss.size(); i += std::max<size_t>(1, rss.size() / 20)) trace += std::to_string(rss[i]) + " ";
  EXPECT_LE(last, warm + std::max(4096L, warm / 20)) << "VmRSS KiB samples: " << trace;
  std::printf("soak %d s: %ld queries answered, %ld malformed datagrams, %zu slow TCP clients cut off "
              "(longest %lld ms), %d TCP queries answered, VmRSS KiB %s\n",
              seconds, result.completed, malformedSent.load(), slowLifetimes.size(),
              static_cast<long long>(longest.count()), tcpAnswered.load(), trace.c_str());

  // Still answering, then a clean stop.
  EXPECT_EQ(velmo::testing::dig(port, "guard.velmo.invalid", "TXT").answers.size(), 1u);
  proc.signal(SIGTERM);
  EXPECT_EQ(proc.wait(15s), 0) << proc.output();
  if (HasFailure()) std::cerr << "service log:\n" << proc.output();
}

}  // namespace
}  // namespace velmo
