// Leaving the Mac with working DNS after an install or uninstall that failed
// once the daemon was stopped: either the filter answers on 127.0.0.1:53
// (protected) or no network service points at it any more (restored), never a
// Mac whose DNS points at a filter that does not answer.
#pragma once

#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "cli/launchd.h"

namespace velmo {

// Makes the Mac protected or restored after a failure, withdrawing any
// stand-down marker first: a filter that answers is left alone; otherwise the
// daemon is registered again from the property list on disk (bootstrap, once
// only when launchd seems to still have the job, then "load -w"), enabled and
// kickstarted, and given `waits.restart` to answer;
// failing that it is stopped and restoreSystem clears the DNS settings. The
// wait ends early at a start error in a health file written after
// `healthSince` (by default, from now on): a daemon that cannot listen will
// not answer. Returns `cause` with a sentence saying which of these happened.
Error keepMacSafe(const Error& cause, const DaemonWaits& waits, std::optional<Time> healthSince = std::nullopt);

}  // namespace velmo
