// Task 1 of the schedule: keep the computer enforced.
#pragma once

namespace velmo {

struct Filter;
struct FirewallFindings;

// One enforcement pass with the engine's current configuration. On an error
// logs "enforce: <error>" and sets problem "enforce" to "Couldn't set up this
// computer: <error>"; on success clears it. What the pass found changed and
// put back (DNS settings of a service it had seen, the packet filter, browser
// policies it had written) goes into the protection timeline, from the
// second pass of a start on; a kind no longer found ends its open event.
// True when enforcement succeeded.
bool enforceAndReport(Filter& f);

// The packet filter found changed outside an enforcement pass (the network
// watch reloading the anchor): an event, once enforcement has run.
void noteFirewallFindings(Filter& f, const FirewallFindings& fw);

}  // namespace velmo
