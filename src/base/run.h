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
// kToolTimeLimit the whole group is killed and the call fails
// "<program>: timed out after 60s".
#pragma once

#include <chrono>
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

// The causes of a run's error (wrapped in text that names the program).
extern const Error errToolTimedOut;  // "timed out after <limit>"
extern const Error errToolsEnded;    // "the service is stopping"

// Standard output and standard error together; no input.
RunResult run(const std::string& program, const std::vector<std::string>& args);
// Standard output alone (standard error is discarded); no input.
RunResult runStdout(const std::string& program, const std::vector<std::string>& args);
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
