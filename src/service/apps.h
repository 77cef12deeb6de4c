// The app-control tasks of the schedule.
#pragma once

namespace velmo {

struct Filter;

// Every 3 seconds: closes the blocked programs, then, in approved-only app
// mode, every app that is not allowed.
void closePrograms(Filter& f);
// Every hour: scans the app folders into the inventory.
void scanApps(Filter& f);

}  // namespace velmo
