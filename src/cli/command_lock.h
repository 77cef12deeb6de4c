// One install or uninstall at a time: each holds a root-owned lock for its
// whole run (the fail-safe path included); a second waits a bounded time and
// then gives up before it has changed anything.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace velmo {

// "/var/run/org.velmo.guard.lock" (under the system root): outside the
// product directory, which uninstall deletes while holding the lock.
std::string commandLockPath();

// Held until destroyed (or until the process ends, however it ends).
class CommandLock {
 public:
  CommandLock() = default;
  explicit CommandLock(int fd) : fd_(fd) {}
  CommandLock(CommandLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  CommandLock& operator=(CommandLock&& o) noexcept;
  CommandLock(const CommandLock&) = delete;
  CommandLock& operator=(const CommandLock&) = delete;
  ~CommandLock();

 private:
  int fd_ = -1;
};

// Takes the lock, waiting up to `wait` for whoever holds it. Error
// "Another Velmō Guard install or uninstall is still running. Try again when
// it has finished." when it stays taken; the platform's error when the lock
// file cannot be opened, or "… isn't root's regular file" when something else
// stands at its name.
Result<CommandLock> takeCommandLock(std::chrono::milliseconds wait);

}  // namespace velmo
