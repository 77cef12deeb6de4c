/*
 * Calls writeHealth with the computer's DNS servers and scutil's output simulated, then reads the
 * health file back with readHealth. The tests cover how the DNS reading decides Protecting, when a
 * missing or empty adult list becomes a problem, and what a stop does to a write in progress. The
 * filter itself never runs: its fields are filled in by hand, and the time since its start is
 * faked by moving f_.started.
 */
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "base/version.h"
#include "policy/domainset.h"
#include "service/filter.h"
#include "service/health.h"
#include "support/fakemac.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::ScopedEnv;
using velmo::testing::FakeMac;
using velmo::testing::TempDir;

// The health write of a running service against the computer's DNS servers.
class FilterHealthTest : public ::testing::Test {
 protected:
  FilterHealthTest() : engine_(configWithAdult()) {
    f_.engine = &engine_;
    f_.listen = {"127.0.0.1:53", "[::1]:53"};
    // Started just now, so the adult list, configured but not loaded, is not yet reported as a
    // problem in the DNS cases.
    f_.started = systemNow();
    f_.timings.dnsSecondLook = 300ms;
  }
  static ServerConfig configWithAdult() {
    ServerConfig c;
    c.Lists = {{"adult", "https://lists.test/adult.txt"}};
    return c;
  }
  // The second value is false when no health could be read, which the stop test uses to show that
  // nothing was written.
  Health written() {
    auto [h, ok] = readHealth();
    EXPECT_TRUE(ok);
    return h;
  }

  TempDir data_;
  ScopedEnv dir_{"VELMO_GUARD_DIR", data_.path()};
  FakeMac mac_;
  Engine engine_;
  Filter f_;
};

TEST_F(FilterHealthTest, TheComputersDNSDecidesProtecting) {
  // What scutil --dns prints while a network is coming up with its DHCP server.
  const std::string dhcpReading =
      "\nDNS configuration\n\nresolver #1\n  nameserver[0] : 192.168.1.1\n  if_index : 6 (en0)\n"
      "  flags    : Request A records\n  reach    : 0x00020002 (Reachable,Directly Reachable Address)\n";
  struct Case {
    const char* name;
    std::vector<std::string> servers;  // set on Wi-Fi
    std::optional<FakeMac::Fault> scutil;
    bool secondLook;
    // Passed to writeHealth as the enforcement result. A readable DNS setting outranks it: the
    // first case is protecting although this is false, the second is not although it is true.
    bool enforced;
    bool protecting;
    std::vector<std::string> problems;
    std::vector<std::string> systemDNS;
  } cases[] = {
      {"points at the filter", {"127.0.0.1", "::1"}, {}, false, false, true, {}, {"127.0.0.1", "::1"}},
      {"another server, twice", {"127.0.0.1", "192.168.1.1"}, {}, true, true, false,
       {"This computer's DNS is 127.0.0.1, 192.168.1.1, not the filter"}, {"127.0.0.1", "192.168.1.1"}},
      {"second look finds the filter", {"127.0.0.1"},
       FakeMac::Fault{.mode = FakeMac::Mode::Fail, .status = 0, .output = dhcpReading, .times = 1}, true, false,
       true, {}, {"127.0.0.1"}},
      // Not readable: the enforcement result stands, and "dns" keeps its last state.
      {"unreadable", {"192.168.1.1"}, FakeMac::Fault{.mode = FakeMac::Mode::Fail, .status = 1}, false, true, true,
       {"an earlier dns problem"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set afresh for each case, so that an expected empty list proves the problem was cleared and
    // the unreadable case proves it was kept.
    f_.problems.set("dns", "an earlier dns problem");
    mac_.clearFaults();
    mac_.setDNS("Wi-Fi", c.servers);
    if (c.scutil) mac_.fault("/usr/sbin/scutil", *c.scutil);
    mac_.clearCalls();
    writeHealth(f_, c.enforced);
    Health h = written();
    EXPECT_EQ(h.Protecting, c.protecting);
    EXPECT_EQ(h.Problems, c.problems);
    EXPECT_EQ(h.SystemDNS, c.systemDNS);
    EXPECT_EQ(h.Listen, f_.listen);
    EXPECT_EQ(h.Version, kVersion);
    // The second look is taken only when the first reading is not the filter.
    EXPECT_EQ(mac_.callsOf("/usr/sbin/scutil").size(), c.secondLook ? 2u : 1u);
  }
}

TEST_F(FilterHealthTest, AdultListProblemAfterTheGracePeriod) {
  mac_.setDNS("Wi-Fi", {"127.0.0.1"});
  const std::string missing = "The list of adult sites hasn't downloaded yet";
  struct Case {
    // The limit lies between 599 and 601 seconds after the start; before it, a list that is not
    // there yet is no problem.
    std::chrono::seconds sinceStart;
    std::string adultList;  // "" none, "#" empty, else names
    bool problem;
  } cases[] = {
      {599s, "", false},
      {601s, "", true},
      {601s, "# nothing\n", true},
      {601s, "adult.example\n", false},
  };
  for (const auto& c : cases) {
    f_.started = systemNow() - c.sinceStart;
    // A null list stands for one not downloaded. "# nothing" parses to a list without names, which
    // is reported the same way but still appears in Lists.
    engine_.SetList("adult", c.adultList.empty() ? nullptr : *ParseDomainList(std::string_view(c.adultList)));
    writeHealth(f_, true);
    Health h = written();
    bool has = std::find(h.Problems.begin(), h.Problems.end(), missing) != h.Problems.end();
    EXPECT_EQ(has, c.problem) << c.sinceStart.count() << " " << c.adultList;
    if (!c.adultList.empty()) {
      EXPECT_TRUE(h.Lists.contains("adult"));
    }
  }
  // Problems in the file are sorted, and a check-in shows.
  f_.problems.set("config", "Can't reach Velmō: down");
  f_.setCheckedIn(Time{std::chrono::seconds(1700000000)});
  f_.started = systemNow() - 601s;
  engine_.SetList("adult", nullptr);
  writeHealth(f_, true);
  Health h = written();
  EXPECT_EQ(h.Problems, (std::vector<std::string>{"Can't reach Velmō: down", missing}));
  EXPECT_EQ(h.CheckedIn, Time{std::chrono::seconds(1700000000)});
}

// A stop during the second look ends the health write at once and writes
// nothing: the stop's saves are the last writes.
TEST_F(FilterHealthTest, AStopEndsTheSecondLookWithoutAWrite) {
  mac_.setDNS("Wi-Fi", {"192.168.1.1"});
  // An hour cannot pass during the test, so only the stop can end the wait.
  f_.timings.dnsSecondLook = 1h;
  StopSource stop;
  auto write = std::async(std::launch::async, [&] { writeHealth(f_, true, stop.get_token()); });
  // Waits up to 200 x 20 ms = 4 s for the first reading, so that the stop comes after it and not
  // before the write has begun.
  for (int i = 0; i < 200 && mac_.callsOf("/usr/sbin/scutil").empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(mac_.callsOf("/usr/sbin/scutil").size(), 1u);
  stop.request_stop();
  ASSERT_EQ(write.wait_for(10s), std::future_status::ready);
  write.get();
  EXPECT_FALSE(readHealth().second);
  EXPECT_EQ(mac_.callsOf("/usr/sbin/scutil").size(), 1u);
}

}  // namespace
}  // namespace velmo
