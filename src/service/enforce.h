// Task 1 of the schedule: keep the computer enforced.
#pragma once

namespace velmo {

struct Filter;

// One enforcement pass with the engine's current configuration. On an error
// logs "enforce: <error>" and sets problem "enforce" to "Couldn't set up this
// computer: <error>"; on success clears it. True when enforcement succeeded.
bool enforceAndReport(Filter& f);

}  // namespace velmo
