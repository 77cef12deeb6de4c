// What wakes the network watch: the kernel's word of a link or address
// change (in a network namespace of the test's own, entered by one thread),
// a nudge, a stop, or the time limit, and nothing else.
#include "service/network_events.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace velmo {
namespace {

using namespace std::chrono_literals;
using Woke = NetworkEvents::Woke;
using Steady = std::chrono::steady_clock;

TEST(NetworkEvents, NudgeStopAndTheLimitEndTheWait) {
  NetworkEvents events;
  StopSource never;
  // Nothing happens: the limit ends it.
  auto t0 = Steady::now();
  EXPECT_EQ(events.wait(never.get_token(), 200ms), Woke::timeout);
  EXPECT_GE(Steady::now() - t0, 200ms);
  // A nudge given before the wait is not lost; one from another thread ends a
  // long wait.
  events.nudge();
  EXPECT_EQ(events.wait(never.get_token(), 60s), Woke::nudge);
  std::thread nudger([&] {
    std::this_thread::sleep_for(100ms);
    events.nudge();
  });
  EXPECT_EQ(events.wait(never.get_token(), 60s), Woke::nudge);
  nudger.join();
  // A stop, requested before or during the wait.
  StopSource stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  EXPECT_EQ(events.wait(stop.get_token(), 60s), Woke::stop);
  stopper.join();
  EXPECT_EQ(events.wait(stop.get_token(), 60s), Woke::stop);
}

#if defined(__linux__)
// A thread of its own in a network namespace of its own: the netlink socket
// and the ip commands it starts see only that namespace's links.
TEST(NetworkEvents, ALinkOrAnAddressChangeWakesTheWatchOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  std::promise<std::string> outcome;
  std::thread inside([&] {
    if (::unshare(CLONE_NEWNET) != 0) return outcome.set_value("skip: unshare failed");
    NetworkEvents events;
    if (!events.hearsNetwork()) return outcome.set_value("no netlink socket");
    StopSource never;
    std::string got;
    auto note = [&](Woke w) {
      got += w == Woke::network ? "network " : w == Woke::timeout ? "timeout " : w == Woke::nudge ? "nudge " : "other ";
    };
    note(events.wait(never.get_token(), 300ms));  // nothing yet
    // A link up and an address on it: several messages, one wake.
    if (std::system("ip link set lo up && ip addr add 192.0.2.9/32 dev lo") != 0) {
      return outcome.set_value("ip failed");
    }
    note(events.wait(never.get_token(), 10s));
    note(events.wait(never.get_token(), 300ms));  // all taken by the wake before
    std::thread later([] {
      std::this_thread::sleep_for(200ms);
      (void)std::system("ip addr del 192.0.2.9/32 dev lo");
    });
    auto t0 = Steady::now();
    note(events.wait(never.get_token(), 30s));
    later.join();
    if (Steady::now() - t0 > 20s) got += "late ";
    outcome.set_value(got);
  });
  std::string got = outcome.get_future().get();
  inside.join();
  if (got.starts_with("skip")) GTEST_SKIP() << got;
  EXPECT_EQ(got, "timeout network timeout network ");
}
#endif

}  // namespace
}  // namespace velmo
