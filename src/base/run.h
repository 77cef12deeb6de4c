// The one runner of system tools: starts a program by absolute path without a
// shell, with the inherited environment, waits for it and returns its output
// trimmed of white space at both ends, and an error "exit status N" when it
// ends with a non-zero status (the output is returned then too). The program
// path goes through systemPath, so tests can put fake tools of their own in
// place of the Mac's.
//
// Nothing but standard input, output and error reaches the program: every
// other descriptor of the service (listeners, connections, files) is closed
// in the child. The program runs in a process group of its own; after
// kToolTimeLimit (or the shorter limit a caller gives) the whole group is
// killed and the call fails "<program>: timed out after 60s"; a program that
// prints more than kMaxToolOutput is killed the same way and fails
// "<program>: output over 16 MiB". Whatever way a run ends, exceptions
// included, its pipes are closed and its child is reaped and forgotten.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmo {

struct RunResult {
  std::string output;
  Error err;
};

// The longest a tool may run; no Mac tool the service uses takes close to it.
inline constexpr std::chrono::milliseconds kToolTimeLimit{60'000};

// The most output a run keeps: past it the tool is killed and the run fails.
inline constexpr std::size_t kMaxToolOutput = std::size_t{16} << 20;

// The causes of a run's error (wrapped in text that names the program).
extern const Error errToolTimedOut;     // "timed out after <limit>"
extern const Error errToolsEnded;       // "the service is stopping"
extern const Error errToolOutputLimit;  // "output over 16 MiB"

// Standard output and standard error together; no input.
RunResult run(const std::string& program, const std::vector<std::string>& args);
// The same with a shorter time limit than kToolTimeLimit (the lower of
// `limit` and the runner's limit applies).
RunResult run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit);
// Standard output alone (standard error is discarded); no input.
RunResult runStdout(const std::string& program, const std::vector<std::string>& args);
// The same with a shorter time limit than kToolTimeLimit, for tools on a
// task that must not wait long (the lower of `limit` and the runner's limit
// applies).
RunResult runStdout(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit);
// Standard output and standard error together; `input` is fed on standard input.
RunResult runWithInput(const std::string& program, const std::vector<std::string>& args,
                       const std::string& input);

// At a stop: kills the process groups of every tool still running and makes
// every later run fail at once ("<program>: the service is stopping").
void endRunningTools();

// Tests only: a shorter time limit (zero or less restores kToolTimeLimit).
void setToolTimeLimit(std::chrono::milliseconds limit);
// Runs allowed again after endRunningTools: for tests, and for the service's
// last steps once every task has ended (giving the DNS back when it stands
// down).
void allowToolsAgain();

}  // namespace velmo
