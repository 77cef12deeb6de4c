// Running the built program in tests: start it with extra environment, read
// its standard error, send it signals, wait for it; and asking a DNS server
// with dig.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace velmo::testing {

// The built velmo-guard: VELMO_BINARY, or the one this test program was built with.
inline std::string binaryPath() {
  if (const char* b = std::getenv("VELMO_BINARY")) return b;
#ifdef VELMO_BINARY_DEFAULT
  return VELMO_BINARY_DEFAULT;
#else
  return "velmo-guard";
#endif
}

// A free loopback port for both UDP and TCP.
int freePort();

// 127.0.0.1:port.
sockaddr_in loopbackAddress(int port);
// A TCP connection to 127.0.0.1:port (a blocking socket), or -1.
int loopbackConnect(int port);

class Process {
 public:
  // Starts `argv` with the current environment plus `env`; standard output and
  // standard error go to a file that `output()` reads.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~Process();  // kills the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  std::string output() const;
  // Waits until the output contains `text`; false after `timeout`.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout) const;
  void signal(int sig) const;
  // The exit code, or -1 when it did not end within `timeout` (then it is killed).
  int wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string outPath_;
  bool exited_ = false;
  int code_ = -1;
};

struct DigAnswer {
  std::string status;                // "NOERROR", "NXDOMAIN", ... ("" when no reply)
  std::vector<std::string> answers;  // "name ttl class type data" lines, white space folded
  std::string raw;
};
// dig @127.0.0.1 -p port name type [extra...]
DigAnswer dig(int port, const std::string& name, const std::string& type,
              const std::vector<std::string>& extra = {});

// Asks for `name` (type A) every 100 ms until the answer section is the one
// line `answer`; false when `timeout` passes first. For changes the program
// makes in the background (a list downloaded, a verdict received).
bool digUntil(int port, const std::string& name, const std::string& answer,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace velmo::testing
