#pragma once

#include <chrono>
#include <functional>
#include "base/stop.h"

namespace velmo {

// The periodic runner of the service's schedule: runs `action` at once, then
// once per `interval` until `stop` is requested. A run that throws is logged
// as "recovered: <description>" and the schedule goes on. Runs never overlap;
// ticks that fall while a run is under way are dropped, except that one tick
// that fell during the run starts the next run as soon as it ends.
void every(StopToken stop, std::chrono::steady_clock::duration interval, const std::function<void()>& action);

// Waits for `d` or until `stop` is requested; true when the full wait passed.
bool sleepFor(StopToken stop, std::chrono::steady_clock::duration d);

}  // namespace velmo
