#include "service/network_events.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#if defined(__APPLE__)
#include <arpa/inet.h>
#include <notify.h>
#elif defined(__linux__)
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#endif

#include "base/log.h"

namespace velmo {

namespace {

using Clock = std::chrono::steady_clock;

bool makePipe(int& r, int& w) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  for (int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  r = fds[0];
  w = fds[1];
  return true;
}

#if defined(__APPLE__)
constexpr const char* kNetworkChange = "com.apple.system.config.network_change";
constexpr const char* kClockSet = "com.apple.system.clock_set";
#endif

}  // namespace

NetworkEvents::NetworkEvents() {
  if (!makePipe(nudgeRead_, nudgeWrite_)) logf("network watch: can't make its wake-up pipe: errno {}", errno);
#if defined(__APPLE__)
  int fd = -1;
  if (::notify_register_file_descriptor(kNetworkChange, &fd, 0, &netToken_) == NOTIFY_STATUS_OK) {
    net_ = fd;
    if (::notify_register_file_descriptor(kClockSet, &fd, NOTIFY_REUSE, &clockToken_) != NOTIFY_STATUS_OK) {
      clockToken_ = -1;
    }
    ::fcntl(net_, F_SETFL, ::fcntl(net_, F_GETFL) | O_NONBLOCK);
  } else {
    netToken_ = -1;
    logf("network watch: can't register for {}: looking every few seconds instead", kNetworkChange);
  }
#elif defined(__linux__)
  net_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (net_ >= 0) {
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(net_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(net_);
      net_ = -1;
    }
  }
  if (net_ < 0) logf("network watch: can't open a netlink socket (errno {}): looking every few seconds instead", errno);
  clock_ = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (clock_ >= 0) armClock();
#endif
}

NetworkEvents::~NetworkEvents() {
#if defined(__APPLE__)
  // notify_cancel closes the shared descriptor with its last token.
  if (clockToken_ >= 0) ::notify_cancel(clockToken_);
  if (netToken_ >= 0) ::notify_cancel(netToken_);
#else
  if (net_ >= 0) ::close(net_);
#endif
  if (clock_ >= 0) ::close(clock_);
  if (nudgeRead_ >= 0) ::close(nudgeRead_);
  if (nudgeWrite_ >= 0) ::close(nudgeWrite_);
}

void NetworkEvents::armClock() {
#if defined(__linux__)
  // A one-shot timer at the far end of the wall clock: it never fires, and
  // is cancelled (the read fails with ECANCELED) when the clock is set.
  itimerspec far{};
  far.it_value.tv_sec = INT32_MAX;
  if (::timerfd_settime(clock_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr) != 0) {
    ::close(clock_);
    clock_ = -1;
  }
#endif
}

void NetworkEvents::nudge() {
  if (nudgeWrite_ < 0) return;
  const char c = 1;
  (void)!::write(nudgeWrite_, &c, 1);  // a full pipe already wakes the wait
}

void NetworkEvents::drainNudges() {
  char buf[64];
  while (nudgeRead_ >= 0 && ::read(nudgeRead_, buf, sizeof buf) > 0) {
  }
}

bool NetworkEvents::drainNetwork() {
  bool changed = false;
#if defined(__APPLE__)
  // Each notification is the token it was posted for, in network byte order.
  int32_t token = 0;
  while (::read(net_, &token, sizeof token) == ssize_t(sizeof token)) {
    if (int(ntohl(uint32_t(token))) == clockToken_) {
      clockSet_ = true;
    } else {
      changed = true;
    }
  }
#elif defined(__linux__)
  // Only whether something came matters: the watch reads the links itself.
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = ::recv(net_, buf, sizeof buf, 0);
    if (n > 0) {
      changed = true;
      continue;
    }
    if (n < 0 && errno == ENOBUFS) {  // messages were lost: a change all the same
      changed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
#endif
  return changed;
}

bool NetworkEvents::drainClock() {
#if defined(__linux__)
  uint64_t expirations = 0;
  if (::read(clock_, &expirations, sizeof expirations) < 0 && errno == ECANCELED) {
    armClock();
    return true;
  }
#endif
  return false;
}

NetworkEvents::Woke NetworkEvents::wait(StopToken stop, std::chrono::milliseconds limit,
                                        std::chrono::milliseconds settle) {
  StopCallback onStop(stop, [this] { nudge(); });
  const Clock::time_point end = limit >= std::chrono::milliseconds::max() / 2 ? Clock::time_point::max()
                                                                             : Clock::now() + limit;
  bool network = false, clock = false, nudged = false;
  Clock::time_point settleEnd = Clock::time_point::max();
  for (;;) {
    if (stop.stop_requested()) return Woke::stop;
    const Clock::time_point now = Clock::now();
    const Clock::time_point until = std::min(end, settleEnd);
    if (now >= until) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    const int timeout = int(std::min<int64_t>(left + 1, 60 * 60 * 1000));
    pollfd fds[3];
    int n = 0;
    for (int fd : {nudgeRead_, net_, clock_}) {
      if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
    }
    int r = ::poll(fds, nfds_t(n), timeout);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      if (fds[i].fd == nudgeRead_) {
        drainNudges();
        nudged = true;
      } else if (fds[i].fd == net_) {
        network = drainNetwork() || network;
      } else if (fds[i].fd == clock_) {
        clock = drainClock() || clock;
      }
    }
    if (clockSet_) {
      clockSet_ = false;
      clock = true;
    }
    if (stop.stop_requested()) return Woke::stop;
    // A nudge ends the wait at once; an event lets its companions arrive.
    if (nudged) break;
    if ((network || clock) && settleEnd == Clock::time_point::max()) settleEnd = Clock::now() + settle;
  }
  if (network) return Woke::network;
  if (clock) return Woke::clock;
  if (nudged) return Woke::nudge;
  return Woke::timeout;
}

}  // namespace velmo
