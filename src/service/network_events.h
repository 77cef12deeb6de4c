// What wakes the network watch: the operating system's word that the network
// changed or that the clock was set, a nudge from the service itself, or a
// stop. Nothing here polls: the watch sleeps in poll(2) on these sources.
//
// On the Mac the notify(3) names "com.apple.system.config.network_change"
// (posted by the system configuration store on every change of a link, an
// address, a route or the DNS settings) and "com.apple.system.clock_set",
// both on one descriptor. On Linux a netlink route socket joined to the
// groups of links and of IPv4 and IPv6 addresses, and a timer on the wall
// clock that is cancelled whenever the clock is set (which the kernel also
// does on resume from suspend). Elsewhere nothing: only the timed waits.
#pragma once

#include <chrono>

#include "base/stop.h"

namespace velmo {

class NetworkEvents {
 public:
  // Opens the sources; one that cannot be opened is left out (`hearsNetwork`
  // then tells whether the network's changes are still heard).
  NetworkEvents();
  ~NetworkEvents();
  NetworkEvents(const NetworkEvents&) = delete;
  NetworkEvents& operator=(const NetworkEvents&) = delete;

  // Whether the system tells of the network's changes.
  bool hearsNetwork() const { return net_ >= 0; }

  enum class Woke { timeout, network, clock, nudge, stop };
  // Waits until an event, a nudge, the stop or `limit`. What arrives together
  // (a link coming up brings several messages) is taken as one: after the
  // first, the wait goes on for `settle` while more come, so one change
  // makes one wake. A network change wins over a clock change over a nudge.
  Woke wait(StopToken stop, std::chrono::milliseconds limit,
            std::chrono::milliseconds settle = std::chrono::milliseconds(100));

  // Ends the current or next wait at once (any thread; never blocks).
  void nudge();

 private:
  void drainNudges();
  bool drainNetwork();  // true when the network changed (Mac: a clock change sets clockSet_)
  bool drainClock();
  void armClock();

  int net_ = -1;    // netlink socket (Linux) or notify(3) descriptor (Mac)
  int clock_ = -1;  // timerfd cancelled on clock changes (Linux)
  int nudgeRead_ = -1, nudgeWrite_ = -1;
  [[maybe_unused]] int netToken_ = -1;    // notify(3) tokens (Mac)
  [[maybe_unused]] int clockToken_ = -1;
  bool clockSet_ = false;
};

}  // namespace velmo
