#pragma once

// Runs a program as a child process with its standard streams redirected, for tests of the
// built binary.

#include <string>
#include <vector>

namespace quorvane::testing {

struct ProcessResult {
  std::string out;
  std::string err;
  int exit_status = -1;  // the exit code, or -1 when the process did not exit normally
  int signal = 0;        // the signal that ended it, or 0
};

// Runs `argv` with `input` as its standard input and returns what it wrote and how it ended.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input);

}  // namespace quorvane::testing
