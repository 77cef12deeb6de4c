/*
 * Starts programs for tests, watches what they print and how they end, and asks a DNS server
 * questions through dig. A child writes both output streams to a temporary file, which is read
 * afresh on each look, so no reader thread or pipe is needed. The constructor, wait and the
 * destructor share the process ID and the exited flag: once wait has reaped the child, signals and
 * the final kill are skipped. The usual order is to take a free port, start the server, wait for a
 * line of its output, then query it.
 */
#include "process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/run.h"
#include "test_support.h"

extern char** environ;

namespace velmo::testing {

// The kernel picks a UDP port because the bind asks for port 0, then a TCP bind to the same number
// shows whether that is free too. Both sockets are closed before returning, so nothing holds the
// port until the caller's server binds it. Returns 0 after 50 failed tries.
int freePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    bool ok = ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int port = ntohs(a.sin_port);
    ::close(u);
    ::close(t);
    if (ok) return port;
  }
  return 0;
}

sockaddr_in loopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

int loopbackConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  char tmpl[] = "/tmp/velmo-proc-XXXXXX";
  int fd = ::mkstemp(tmpl);
  outPath_ = tmpl;
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Entries given by the test replace inherited variables of the same name.
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : all) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // Pointers are taken only once the string list is complete, since growing it could move the
  // strings.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  posix_spawn_file_actions_adddup2(&fa, fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all_;
  sigemptyset(&none);
  sigfillset(&all_);
  // Blocked and ignored signals would otherwise pass from the test program to the child and change
  // how it reacts to them.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all_);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // No PATH search is made, so argv[0] must be a path. The -1 marks a failed start and keeps later
  // calls from signalling or reaping anything.
  if (::posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fd);
}

Process::~Process() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  ::unlink(outPath_.c_str());
}

std::string Process::output() const { return readAll(outPath_); }

bool Process::waitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last look catches text written during the final sleep.
  return output().find(text) != std::string::npos;
}

void Process::signal(int sig) const {
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

int Process::wait(std::chrono::milliseconds timeout) {
  if (exited_) return code_;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // Death by a signal is reported as the shell does: SIGKILL (9) gives 137, SIGTERM (15) gives
      // 143.
      code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return code_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

DigAnswer dig(int port, const std::string& name, const std::string& type, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"@127.0.0.1", "-p", std::to_string(port), name, type,
                                   "+time=3", "+tries=1", "+noall", "+comments", "+answer"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto r = velmo::run("/usr/bin/dig", args);
  DigAnswer a;
  a.raw = r.output;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    auto s = line.find("status: ");
    if (s != std::string::npos) {
      auto e = line.find(',', s);
      // Skips the 8 characters of "status: " and stops before the comma: "status: NOERROR, id: 7"
      // gives "NOERROR".
      a.status = line.substr(s + 8, e - s - 8);
      continue;
    }
    if (line.empty() || line[0] == ';') continue;
    std::istringstream words(line);
    std::string w, folded;
    while (words >> w) folded += (folded.empty() ? "" : " ") + w;
    a.answers.push_back(folded);
  }
  return a;
}

bool digUntil(int port, const std::string& name, const std::string& answer, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The question comes before the clock check, so even a zero timeout asks once.
    if (dig(port, name, "A").answers == std::vector<std::string>{answer}) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace velmo::testing
