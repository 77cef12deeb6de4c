// Listeners and start problems, with fake system tools under a test root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/log.h"
#include "dns_fixture.h"
#include "support/fakemac.h"
#include "support/test_support.h"

namespace velmo::dns {
namespace {

using velmo::testing::FakeMac;
using velmo::testing::ScopedEnv;
using velmo::testing::TempDir;

// The list grows as udp then tcp for the first address, then the same pair for the second. The
// assertions read it by index, so servers grouped by network instead of by address would fail
// here.
TEST(ListenDNS, StartsUdpThenTcpPerAddressInOrder) {
  Engine engine(testing::testConfig());
  Handler h(engine);
  IoRunner io(2);
  const uint16_t p4 = testing::freePort(), p6 = testing::freePort("::1");
  const std::vector<std::string> addrs = {"127.0.0.1:" + std::to_string(p4), "[::1]:" + std::to_string(p6)};
  auto r = listenDNS(io.context(), h, addrs);
  // GoogleTest evaluates the streamed text only when the assertion fails, so error() is not called
  // on a good result.
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 4u);
  // The second column is a digit that indexes addrs: '1' - '0' is 1, so the last two rows expect
  // the IPv6 address.
  const char* want[][2] = {{"udp", "0"}, {"tcp", "0"}, {"udp", "1"}, {"tcp", "1"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*r)[i]->Network(), want[i][0]);
    EXPECT_EQ((*r)[i]->Addr(), addrs[want[i][1][0] - '0']);
  }
  EXPECT_TRUE(answeringOn(addrs[0]));
  EXPECT_TRUE(answeringOn(addrs[1]));
  for (auto& s : *r) s->Shutdown();
}

TEST(ListenDNS, AllOrNothingWhenALaterSocketIsTaken) {
  Engine engine(testing::testConfig());
  Handler h(engine);
  IoRunner io(2);
  const uint16_t p4 = testing::freePort(), p6 = testing::freePort("::1");
  // Something else listens on TCP [::1]:p6.
  const int taken = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(p6);
  ::inet_pton(AF_INET6, "::1", &a.sin6_addr);
  // UDP and TCP ports are separate spaces, so udp [::1]:p6 can still be opened. The clash comes at
  // the last of the four sockets, after three have succeeded and must be given back.
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);

  const std::string first = "127.0.0.1:" + std::to_string(p4);
  auto r = listenDNS(io.context(), h, {first, "[::1]:" + std::to_string(p6)});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("tcp [::1]:"), std::string::npos) << r.error().text();
  std::string lower = r.error().text();
  // The system's wording is compared in lower case, so its capitals do not matter. The cast is
  // needed because tolower on a negative char is undefined.
  for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find("address already in use"), std::string::npos) << r.error().text();
  // Nothing of this call keeps listening: the first address opens again.
  EXPECT_FALSE(answeringOn(first));
  // This proves more than the silence checked above: a socket left bound but unserved would not
  // answer either, yet it would make this second call fail.
  auto again = listenDNS(io.context(), h, {first});
  EXPECT_TRUE(again.ok()) << again.error().text();
  ::close(taken);
}

TEST(ListenDNS, OpenErrorsNameNetworkAndAddress) {
  Engine engine(testing::testConfig());
  Handler h(engine);
  IoRunner io(1);
  auto r = listenDNS(io.context(), h, {"not-an-ip:53"});
  ASSERT_FALSE(r.ok());
  // rfind with position 0 matches at the start only, so this is a prefix test. The system's reason
  // after the last colon is left open.
  EXPECT_EQ(r.error().text().rfind("listen udp not-an-ip:53: ", 0), 0u) << r.error().text();
}

TEST(FallbackListen, AliasDecidesTheAlternatives) {
  FakeMac mac;
  // The capitals in the reason check that the clash is recognised whatever the letter case.
  const Error inUse = Error::New("listen udp 127.0.0.1:53: bind: Address Already In Use");
  using Lists = std::vector<std::vector<std::string>>;
  // Each inner list is one set of addresses to try: the address that failed, then the alias. The
  // extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(fallbackListen(inUse), (Lists{{"127.0.0.1:53"}, {"127.0.0.54:53"}}));
  EXPECT_EQ(mac.callsOf("/sbin/ifconfig"), (Lists{{"lo0", "alias", "127.0.0.54", "up"}}));

  // With ifconfig failing there is no alias to listen on, so only the original address stays in
  // the list and the tool's output goes to the log.
  mac.fault("/sbin/ifconfig", {.output = "ifconfig: ioctl (SIOCAIFADDR): Operation not permitted"});
  LogCapture log;
  EXPECT_EQ(fallbackListen(inUse), (Lists{{"127.0.0.1:53"}}));
  EXPECT_TRUE(log.contains("lo0 alias: exit status 1 (ifconfig: ioctl (SIOCAIFADDR): Operation not permitted)"))
      << (log.lines().empty() ? "" : log.lines().back());

  // Earlier calls are dropped so that the empty list below proves that a permission error runs no
  // tool at all.
  mac.clearCalls();
  EXPECT_TRUE(fallbackListen(Error::New("listen udp 127.0.0.1:53: bind: permission denied")).empty());
  EXPECT_TRUE(mac.calls().empty());
}

TEST(StartProblem, NamesTheProgramsOnPort53) {
  FakeMac mac;
  // Nothing holds TCP port 53, so lsof ends with status 1: its output still counts.
  mac.setProcesses({{412, "/usr/local/sbin/dnsmasq", "/usr/local/sbin/dnsmasq --keep-in-foreground", "root",
                     {"UDP 127.0.0.1:53"}},
                    {77, "/opt/helper", "", "root", {"UDP [::1]:53"}},
                    {90, "/usr/sbin/other", "", "root", {"UDP 127.0.0.1:5353"}}});
  // ps knows no command line for 77.
  mac.fault("/bin/ps", {.args = {"-o", "command=", "-p", "77"}, .status = 1});
  // The failed socket is TCP while the programs hold UDP, so the lookup must cover both protocols
  // whichever one failed.
  const Error inUse = Error::New("listen tcp 127.0.0.1:53: bind: address already in use");
  // Process 90 is left out because its port is 5353. Process 77 shows only its pid, since ps gives
  // no command line to take a path from.
  EXPECT_EQ(startProblem(inUse),
            "Another program is using the address the filter needs: dnsmasq (pid 412, /usr/local/sbin/dnsmasq), "
            "helper (pid 77)");
  EXPECT_EQ(mac.callsOf("/usr/sbin/lsof"), (std::vector<std::vector<std::string>>{{"-nP", "-iUDP:53", "-iTCP:53"}}));
  EXPECT_EQ(startProblem(Error::New("permission denied")), "permission denied");
  // A listing without processes names none.
  mac.fault("/usr/sbin/lsof", {.output = "COMMAND PID"});
  // With nobody to name, the original error text comes back unchanged.
  EXPECT_EQ(startProblem(inUse), inUse.text());
}

TEST(ProgramOf, InterpretersShowTheScriptAndLongLinesAreCut) {
  FakeMac mac;
  const std::string longPath = "/" + std::string(150, 'p');
  mac.setProcesses({{1, "/bin/sh", "/bin/sh /opt/tools/run-dns.sh --port 53"},
                    {2, longPath, longPath + " -x"},
                    {3, "/bin/blank", "   "}});
  EXPECT_EQ(programOf("1"), ", /bin/sh run-dns.sh");
  // The path has 151 characters and is cut to 120; the leading comma and space are not counted.
  EXPECT_EQ(programOf("2"), ", " + longPath.substr(0, 120));
  EXPECT_EQ(programOf("3"), "");
  EXPECT_EQ(programOf("4"), "");
}

TEST(AnsweringOn, OnlyTheHealthTextCounts) {
  // A bare server that answers every question with TXT "other".
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(testing::freePort());
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::thread srv([fd] {
    uint8_t buf[512];
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n <= 0) return;
    auto q = parse({buf, size_t(n)});
    if (!q.ok()) return;
    // Copying the query keeps its ID and question, so the text "other" is what must make the probe
    // refuse this reply.
    Message r = *q;
    r.hdr.qr = true;
    r.answer.push_back(*RR::makeTXT(r.question[0].name, 0, {"other", "0.5.2"}));
    auto w = *pack(r, true);
    ::sendto(fd, w.data(), w.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
  });
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  EXPECT_FALSE(answeringOn(addr));
  // The thread ends after one datagram. Joining relies on the probe having sent one, because
  // recvfrom blocks without a time limit.
  srv.join();
  ::close(fd);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(answeringOn("127.0.0.1:" + std::to_string(testing::freePort())));  // nothing listens
  EXPECT_FALSE(answeringOn("192.0.2.1"));                                         // no port
  // One limit covers both probes above, so neither a dead port nor an address without a port may
  // cost a long wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
}

TEST(ListenIPs, HostsInOrder) {
  // Brackets and ports are removed, and a host given without a port passes as it is.
  EXPECT_EQ(listenIPs({"127.0.0.1:53", "[::1]:53", "127.0.0.54", "[fe80::1]:5353"}),
            (std::vector<std::string>{"127.0.0.1", "::1", "127.0.0.54", "fe80::1"}));
}

}  // namespace
}  // namespace velmo::dns
