#include "base/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/settings.h"

extern char** environ;

namespace velmo {

namespace {

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

enum class Capture { Combined, StdoutOnly };

RunResult spawnAndWait(const std::string& program, const std::vector<std::string>& args, Capture capture,
                       const std::string* input) {
  std::string path = systemPath(program);
  if (input) {
    // A tool that exits before reading all its input must not kill us.
    static const bool ignored = (::signal(SIGPIPE, SIG_IGN), true);
    (void)ignored;
  }
  int out[2];
  if (::pipe(out) != 0) return {{}, errnoError("pipe", path, errno)};
  int in[2] = {-1, -1};
  if (input && ::pipe(in) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return {{}, errnoError("pipe", path, e)};
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (input) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (capture == Capture::Combined) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, out[1]);
  if (input) {
    posix_spawn_file_actions_addclose(&fa, in[0]);
    posix_spawn_file_actions_addclose(&fa, in[1]);
  }

  // The child starts with default signal handling and an empty mask, whatever
  // the service has blocked or ignored.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (input) ::close(in[0]);
  if (rc != 0) {
    ::close(out[0]);
    if (input) ::close(in[1]);
    return {{}, errnoError("fork/exec", path, rc)};
  }

  // Feed the input and read the output together so that neither pipe can fill
  // up and stall the child.
  std::string output;
  size_t fed = 0;
  int inFd = input ? in[1] : -1;
  if (inFd >= 0) ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  if (inFd >= 0 && input->empty()) {
    ::close(inFd);
    inFd = -1;
  }
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
    int n = ::poll(fds, inFd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(inFd, input->data() + fed, input->size() - fed);
      if (w > 0) fed += size_t(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) fed = input->size();
      if (fed >= input->size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::read(out[0], buf, sizeof buf);
      if (r > 0) {
        output.append(buf, size_t(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        break;
      }
    }
  }
  ::close(out[0]);
  if (inFd >= 0) ::close(inFd);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  RunResult res{trim(output), {}};
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    res.err = Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    res.err = Error::New(std::string("signal: ") + strsignal(WTERMSIG(status)));
  }
  return res;
}

}  // namespace

RunResult run(const std::string& program, const std::vector<std::string>& args) {
  return spawnAndWait(program, args, Capture::Combined, nullptr);
}

RunResult runStdout(const std::string& program, const std::vector<std::string>& args) {
  return spawnAndWait(program, args, Capture::StdoutOnly, nullptr);
}

RunResult runWithInput(const std::string& program, const std::vector<std::string>& args,
                       const std::string& input) {
  return spawnAndWait(program, args, Capture::Combined, &input);
}

}  // namespace velmo
