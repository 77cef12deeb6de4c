#include "base/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/file.h"
#include "base/settings.h"

extern char** environ;

namespace velmo {

const Error errToolTimedOut = Error::New("timed out");
const Error errToolsEnded = Error::New("the service is stopping");
const Error errToolOutputLimit = Error::New("output over " + std::to_string(kMaxToolOutput >> 20) + " MiB");

namespace {

using steady = std::chrono::steady_clock;

// The tools running now, by process group (the child's pid), each with
// whether endRunningTools killed it. An entry is removed only when its child
// is reaped, under the same lock, so a group id is never signalled after the
// system could have reused it.
std::mutex toolsMu;
std::map<pid_t, bool> runningTools;
bool toolsEnded = false;
std::atomic<int64_t> limitMs{kToolTimeLimit.count()};

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// A pipe whose ends are closed on exec, so that a tool started by another
// thread at the same moment does not inherit them.
int closeOnExecPipe(int fds[2]) {
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return -1;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
#else
  return ::pipe2(fds, O_CLOEXEC);
#endif
}

// Makes the spawn close every descriptor but 0, 1 and 2 in the child, whether
// or not it is marked close-on-exec: listeners, connections and files opened
// by libraries included.
void closeTheRest(posix_spawn_file_actions_t* fa, short* flags) {
#if defined(__APPLE__)
  (void)fa;
  // Only the descriptors the file actions set up are inherited.
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  (void)flags;
  posix_spawn_file_actions_addclosefrom_np(fa, 3);
#else
#error "no way to keep the service's descriptors from system tools on this platform"
#endif
}

enum class Capture { Combined, StdoutOnly };

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A started tool. Unless wait() reaped it, going out of scope (an early
// return or an exception) kills its process group, reaps it and removes it
// from the registry, so no run leaves a zombie or a stale entry behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) reap(/*kill=*/true);
  }
  // Reaps the child, killing its group first when `kill`; waits for it until
  // `deadline` (when given), then kills it. Returns the wait status and
  // whether endRunningTools had killed it.
  struct Ended {
    int status = 0;
    bool atStop = false;
    bool timedOut = false;
  };
  Ended reap(bool kill, std::optional<steady::time_point> deadline = std::nullopt) {
    Ended e;
    for (;;) {
      {
        std::lock_guard g(toolsMu);
        if (kill) ::killpg(pid_, SIGKILL);
        pid_t r = ::waitpid(pid_, &e.status, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) {
          e.atStop = runningTools[pid_];
          runningTools.erase(pid_);
          if (r < 0) e.status = 0;
          reaped_ = true;
          return e;
        }
      }
      if (!kill && deadline && steady::now() >= *deadline) {
        kill = true;
        e.timedOut = true;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kill ? 1 : 5));
    }
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

RunResult spawnAndWait(const std::string& program, const std::vector<std::string>& args, Capture capture,
                       const std::string* input, std::chrono::milliseconds callerLimit) {
  std::string path = systemPath(program);
  std::chrono::milliseconds limit{limitMs.load()};
  if (callerLimit.count() > 0 && callerLimit < limit) limit = callerLimit;
  const auto deadline = steady::now() + limit;
  if (input) {
    // A tool that exits before reading all its input must not kill us.
    static const bool ignored = (::signal(SIGPIPE, SIG_IGN), true);
    (void)ignored;
  }
  Fd outRead, outWrite, inRead, inWrite;
  {
    int fds[2];
    if (closeOnExecPipe(fds) != 0) return {{}, errnoError("pipe", path, errno)};
    outRead.fd = fds[0];
    outWrite.fd = fds[1];
    if (input) {
      if (closeOnExecPipe(fds) != 0) return {{}, errnoError("pipe", path, errno)};
      inRead.fd = fds[0];
      inWrite.fd = fds[1];
    }
  }

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (input) {
    posix_spawn_file_actions_adddup2(&fa, inRead.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, outWrite.fd, 1);
  if (capture == Capture::Combined) {
    posix_spawn_file_actions_adddup2(&fa, outWrite.fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  closeTheRest(&fa, &flags);

  // The child starts with default signal handling and an empty mask, whatever
  // the service has blocked or ignored, in a process group of its own (so that
  // a time-out or a stop can end it with everything it started).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  bool refused = false;
  {
    // Spawned under the registry's lock, so that a stop either sees the child
    // or is seen by this run.
    std::lock_guard g(toolsMu);
    if (toolsEnded) {
      refused = true;
    } else {
      rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
      if (rc == 0) runningTools[pid] = false;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  outWrite.reset();
  inRead.reset();
  if (refused) return {{}, Error::Wrap(program + ": " + errToolsEnded.text(), errToolsEnded)};
  if (rc != 0) return {{}, errnoError("fork/exec", path, rc)};
  Child child(pid);

  // Feed the input and read the output together so that neither pipe can fill
  // up and stall the child.
  std::string output;
  size_t fed = 0;
  if (inWrite.fd >= 0) ::fcntl(inWrite.fd, F_SETFL, O_NONBLOCK);
  if (inWrite.fd >= 0 && input->empty()) inWrite.reset();
  bool timedOut = false;
  bool tooMuch = false;
  char buf[16384];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd fds[2] = {{outRead.fd, POLLIN, 0}, {inWrite.fd, POLLOUT, 0}};
    int n = ::poll(fds, inWrite.fd >= 0 ? 2 : 1, int(std::min<int64_t>(left, INT_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inWrite.fd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(inWrite.fd, input->data() + fed, input->size() - fed);
      if (w > 0) fed += size_t(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) fed = input->size();
      if (fed >= input->size()) inWrite.reset();
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::read(outRead.fd, buf, sizeof buf);
      if (r > 0) {
        if (output.size() + size_t(r) > kMaxToolOutput) {
          tooMuch = true;
          break;
        }
        output.append(buf, size_t(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        break;
      }
    }
  }
  outRead.reset();
  inWrite.reset();

  // Reap the child. A tool that closed its output but goes on running is
  // waited for until the deadline too; past it, or past the output limit,
  // its group is killed.
  Child::Ended ended = child.reap(timedOut || tooMuch, deadline);
  timedOut = timedOut || ended.timedOut;

  RunResult res{trim(output), {}};
  if (ended.atStop) {
    res.err = Error::Wrap(program + ": " + errToolsEnded.text(), errToolsEnded);
  } else if (tooMuch) {
    res.err = Error::Wrap(program + ": " + errToolOutputLimit.text(), errToolOutputLimit);
  } else if (timedOut) {
    res.err = Error::Wrap(program + ": timed out after " + durationText(limit), errToolTimedOut);
  } else if (WIFEXITED(ended.status) && WEXITSTATUS(ended.status) != 0) {
    res.err = Error::New("exit status " + std::to_string(WEXITSTATUS(ended.status)));
  } else if (WIFSIGNALED(ended.status)) {
    res.err = Error::New(std::string("signal: ") + strsignal(WTERMSIG(ended.status)));
  }
  return res;
}

}  // namespace

RunResult run(const std::string& program, const std::vector<std::string>& args) {
  return spawnAndWait(program, args, Capture::Combined, nullptr, {});
}

RunResult run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  return spawnAndWait(program, args, Capture::Combined, nullptr, limit);
}

RunResult runStdout(const std::string& program, const std::vector<std::string>& args) {
  return spawnAndWait(program, args, Capture::StdoutOnly, nullptr, {});
}

RunResult runStdout(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit) {
  return spawnAndWait(program, args, Capture::StdoutOnly, nullptr, limit);
}

RunResult runWithInput(const std::string& program, const std::vector<std::string>& args,
                       const std::string& input) {
  return spawnAndWait(program, args, Capture::Combined, &input, {});
}

void endRunningTools() {
  std::lock_guard g(toolsMu);
  toolsEnded = true;
  for (auto& [group, killed] : runningTools) {
    killed = true;
    ::killpg(group, SIGKILL);
  }
}

void setToolTimeLimit(std::chrono::milliseconds limit) {
  limitMs.store(limit.count() > 0 ? limit.count() : kToolTimeLimit.count());
}

void allowToolsAgain() {
  std::lock_guard g(toolsMu);
  toolsEnded = false;
}

}  // namespace velmo
