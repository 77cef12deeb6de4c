// The one runner of system tools: starts a program by absolute path without a
// shell, with the inherited environment, waits for it without a time limit and
// returns its output trimmed of white space at both ends, and an error
// "exit status N" when it ends with a non-zero status (the output is returned
// then too). The program path goes through systemPath, so tests can put fake
// tools of their own in place of the Mac's.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velmo {

struct RunResult {
  std::string output;
  Error err;
};

// Standard output and standard error together; no input.
RunResult run(const std::string& program, const std::vector<std::string>& args);
// Standard output alone (standard error is discarded); no input.
RunResult runStdout(const std::string& program, const std::vector<std::string>& args);
// Standard output and standard error together; `input` is fed on standard input.
RunResult runWithInput(const std::string& program, const std::vector<std::string>& args,
                       const std::string& input);

}  // namespace velmo
