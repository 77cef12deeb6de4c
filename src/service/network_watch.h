// Following the network the computer is on, while DoH cannot be reached:
// which DNS servers the network gives.
#pragma once

#include "base/stop.h"

namespace velmo {

struct Filter;

// The network watch task, until `stop`: watchNetwork at once, then whenever
// the system tells of a change of the links, the addresses or the clock
// (NetworkEvents: a wake from sleep shows as the network changing), when the
// upstream selector begins to fail or changes its path, every networkReread
// while DoH is away, and otherwise every networkPoll as a safety net
// (networkWatch where the system tells of no changes).
void networkWatchLoop(Filter& f, StopToken stop);

// One look. Each run compares the links (up,
// running, addresses; getifaddrs, no tool) and the wall clock against the
// steady one with the last run: a change or a wake from sleep ends DoH's
// pooled connections (UpstreamSelector::networkChanged). While DoH works it
// does nothing more (and closes the firewall's door to the network's servers
// if it was open).
// It reads the network's own DNS servers (system/network_dns.h) at its first
// run and after every change or wake (and lets the service reach exactly
// those through the firewall anchor), and once DoH fails at once and then
// every networkReread while DoH stays away;
// when they changed it hands them to the upstream selector, rewrites the
// firewall anchor so that the service, and only it, may reach exactly those
// servers, and tells the selector the network changed.
void watchNetwork(Filter& f);

}  // namespace velmo
