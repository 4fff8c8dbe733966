#pragma once

// Runs a program as a child process with its standard streams redirected, for tests of the
// built binary.

#include <string>
#include <vector>

namespace quorvane::testing {

// Where a standard stream of the child leads.
enum class Stream {
  kFile,        // a file: for standard input it holds the given text, for output it is captured
  kClosed,      // no descriptor at all
  kNull,        // /dev/null
  kFull,        // /dev/full: every write fails (POSIX only)
  kBrokenPipe,  // a pipe whose reader has gone (on Windows for standard output only)
  kDescriptor,  // a descriptor of the test's own, e.g. one end of a pipe (POSIX only)
};

struct Redirection {
  Stream in = Stream::kFile;
  Stream out = Stream::kFile;
  Stream err = Stream::kFile;
  const char* input_path = nullptr;  // with Stream::kFile: read this file instead of the text
  int in_descriptor = -1;            // with Stream::kDescriptor, for each stream
  int out_descriptor = -1;
  int err_descriptor = -1;
  bool ignore_sigpipe = false;  // the child starts with SIGPIPE ignored, as some parents leave it
};

struct ProcessResult {
  std::string out;
  std::string err;
  int exit_status = -1;  // the exit code, or -1 when the process did not exit normally
  int signal = 0;        // the signal that ended it, or 0
  long max_rss_kib = 0;  // the peak resident memory of the child, where the system tells
};

// Runs `argv` with `input` as its standard input and returns what it wrote and how it ended.
// SIGPIPE has its default action in the child unless `redirection` says to ignore it. A
// descriptor handed over with Stream::kDescriptor should be close-on-exec, so that the child holds
// only its own copy. Throws when the child cannot set up its streams as `redirection` says.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          Redirection redirection = {});

}  // namespace quorvane::testing
