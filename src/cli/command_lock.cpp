#include "cli/command_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/file.h"
#include "base/settings.h"

namespace velmo {

namespace {

constexpr auto kLook = std::chrono::milliseconds(100);

}  // namespace

std::string commandLockPath() { return systemPath("/var/run/org.velmo.guard.lock"); }

CommandLock& CommandLock::operator=(CommandLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

CommandLock::~CommandLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the file lets the lock go
}

Result<CommandLock> takeCommandLock(std::chrono::milliseconds wait) {
  const std::string path = commandLockPath();
  if (Error e = makeDirs(parentDir(path), 0755)) return e;
  // Never through a link, and only root's own regular file: a lock others
  // could hold or replace would let them keep the filter from being removed.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return errnoError("open", path, errno);
  CommandLock held(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return errnoError("stat", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != 0) return Error::New(path + " isn't root's regular file");
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return held;
    if (errno != EWOULDBLOCK && errno != EINTR) return errnoError("lock", path, errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error::New("Another Velmō Guard install or uninstall is still running. Try again when it has finished.");
    }
    std::this_thread::sleep_for(kLook);
  }
}

}  // namespace velmo
