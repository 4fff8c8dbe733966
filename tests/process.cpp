/*
 * Runs a child process to its end and returns what it wrote and how it ended, with one version for
 * Windows and one for POSIX. Captured streams go through temporary files: the input is written
 * before the child starts and the output is read only after it has ended, so neither side can
 * block on a full pipe. Parent and child share each file's position, which is why the files are
 * rewound before the start and again before they are read back.
 */
#include "process.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include "launch.h"

namespace quorvane::testing {

#ifdef _WIN32

namespace {

struct TempFile {
  std::string path;
  HANDLE handle = INVALID_HANDLE_VALUE;
};

TempFile temp_file(const std::string& text) {
  char dir[MAX_PATH];
  char path[MAX_PATH];
  // A unique number of 0 makes GetTempFileNameA create the file to reserve its name, so the open
  // below has to accept an existing file, as CREATE_ALWAYS does.
  if (GetTempPathA(MAX_PATH, dir) == 0 || GetTempFileNameA(dir, "qvt", 0, path) == 0) {
    throw std::runtime_error("no temporary file");
  }
  // TRUE marks the handle as inheritable; without it the child could not use it as a standard
  // stream.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open temporary file");
  DWORD written = 0;
  if (!text.empty() &&
      (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
       written != text.size())) {
    throw std::runtime_error("cannot write the temporary file");
  }
  // The write left the position at the end of the text, where the child would read nothing.
  SetFilePointer(handle, 0, nullptr, FILE_BEGIN);
  return {path, handle};
}

// Call this once for each file, after the child has ended: it closes the handle and deletes the
// file. The handle goes first, because it was opened without delete sharing and would block the
// deletion.
std::string contents(TempFile& file) {
  std::string text;
  SetFilePointer(file.handle, 0, nullptr, FILE_BEGIN);
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file.handle, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    text.append(buffer, got);
  }
  CloseHandle(file.handle);
  DeleteFileA(file.path.c_str());
  return text;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          Redirection redirection) {
  const bool broken_pipe = redirection.out == Stream::kBrokenPipe;
  if (redirection.in != Stream::kFile || (redirection.out != Stream::kFile && !broken_pipe) ||
      redirection.err != Stream::kFile || redirection.input_path != nullptr) {
    throw std::runtime_error("only files and a broken pipe for output are supported here");
  }
  TempFile in = temp_file(input);
  TempFile out = temp_file("");
  TempFile err = temp_file("");
  // A pipe whose reader has gone before the child writes.
  HANDLE pipe_writer = INVALID_HANDLE_VALUE;
  if (broken_pipe) {
    HANDLE pipe_reader = INVALID_HANDLE_VALUE;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&pipe_reader, &pipe_writer, &inherit, 0)) {
      throw std::runtime_error("cannot make a pipe");
    }
    // The read end is inheritable too, so it must be closed before CreateProcessA; a copy in the
    // child would keep the pipe from being broken.
    CloseHandle(pipe_reader);
  }

  std::string command_line;
  for (const std::string& arg : argv) command_line += "\"" + arg + "\" ";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  // Without this flag the three handles set below are ignored.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.handle;
  startup.hStdOutput = broken_pipe ? pipe_writer : out.handle;
  startup.hStdError = err.handle;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    throw std::runtime_error("cannot start " + argv.at(0));
  }
  if (broken_pipe) CloseHandle(pipe_writer);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);

  ProcessResult result;
  // An exit code above the range of int turns negative: 0xC0000005, an access violation, becomes
  // -1073741819. The signal and peak memory keep their defaults here.
  result.exit_status = static_cast<int>(code);
  CloseHandle(in.handle);
  DeleteFileA(in.path.c_str());
  result.out = contents(out);
  result.err = contents(err);
  return result;
}

#else

namespace {

// An anonymous temporary file holding `text`, positioned at its start.
std::FILE* file_with(const std::string& text) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) throw std::runtime_error("tmpfile failed");
  // The child reads through the descriptor and never sees this stream's buffer, so the text must
  // be flushed to the file before the fork.
  if (std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fflush(file) != 0) {
    throw std::runtime_error("cannot write the temporary file");
  }
  std::rewind(file);
  return file;
}

std::string contents(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char buffer[65536];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    text.append(buffer, got);
  }
  return text;
}

// The child's exit status when it could not set up its standard streams; the runner fails on it.
constexpr int kRedirectionFailed = 125;

// Points descriptor `fd` of the child where `stream` says; `file_fd` serves Stream::kFile and
// `descriptor` Stream::kDescriptor. Returns whether it did. Only calls that are safe between fork
// and exec.
bool redirect(int fd, Stream stream, int file_fd, int broken_pipe, int descriptor) {
  switch (stream) {
    case Stream::kFile:
      return dup2(file_fd, fd) == fd;
    case Stream::kClosed:
      return close(fd) == 0 || errno == EBADF;  // already closed is closed
    case Stream::kNull:
    case Stream::kFull: {
      const int device = open(stream == Stream::kNull ? "/dev/null" : "/dev/full", O_RDWR);
      if (device < 0) return false;
      // open returns the lowest free number, which is `fd` itself if that was closed. Then there
      // is nothing to move, and closing `device` would close the stream just set up.
      const bool moved = device == fd || dup2(device, fd) == fd;
      if (device != fd) close(device);
      return moved;
    }
    case Stream::kBrokenPipe:
      return dup2(broken_pipe, fd) == fd;
    case Stream::kDescriptor:
      return dup2(descriptor, fd) == fd;
  }
  return false;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          Redirection redirection) {
  // An input path takes precedence, and `input` is then ignored.
  std::FILE* in = redirection.input_path != nullptr ? std::fopen(redirection.input_path, "rb")
                                                    : file_with(input);
  if (in == nullptr) throw std::runtime_error("cannot open the input");
  std::FILE* out = file_with("");
  std::FILE* err = file_with("");
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
  close(pipe_ends[0]);  // the reader is gone before the child writes
  const std::vector<std::string> command = launch_command(argv);

  // Everything the child needs is ready before the fork: between fork and exec it only calls
  // what is safe there.
  std::vector<char*> args;
  args.reserve(command.size() + 1);
  // The pointers lead into the strings of `command`, which must stay unchanged until the exec.
  for (const std::string& arg : command) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const int in_fd = fileno(in);
  const int out_fd = fileno(out);
  const int err_fd = fileno(err);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (!redirect(0, redirection.in, in_fd, pipe_ends[1], redirection.in_descriptor) ||
        !redirect(1, redirection.out, out_fd, pipe_ends[1], redirection.out_descriptor) ||
        !redirect(2, redirection.err, err_fd, pipe_ends[1], redirection.err_descriptor)) {
      // _exit skips the exit handlers and stdio buffers that the child copied from the parent.
      _exit(kRedirectionFailed);
    }
    (void)std::signal(SIGPIPE, redirection.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    // An ignored signal stays ignored across exec, so the SIGPIPE setting above reaches the
    // program. execv returns only on failure, and the caller then sees 127 as an ordinary exit
    // status.
    execv(args[0], args.data());
    _exit(127);
  }
  close(pipe_ends[1]);

  int status = 0;
  rusage usage{};
  pid_t waited = 0;
  // A signal that interrupts the wait must not end it early, as the output would then be read
  // while the child still runs.
  while ((waited = wait4(pid, &status, 0, &usage)) < 0 && errno == EINTR) {
  }
  ProcessResult result;
  result.out = contents(out);
  result.err = contents(err);
  for (std::FILE* file : {in, out, err}) (void)std::fclose(file);
  // Checked only after the files are closed, so that neither throw leaves them open.
  if (waited != pid) throw std::runtime_error("wait4 failed");
  if (WIFEXITED(status) && WEXITSTATUS(status) == kRedirectionFailed) {
    throw std::runtime_error("the child could not redirect its standard streams");
  }
  // A normal exit with 1 gives exit_status 1 and signal 0; an end by SIGPIPE leaves exit_status at
  // -1 and sets signal.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.max_rss_kib = usage.ru_maxrss;
  return result;
}

#endif

}  // namespace quorvane::testing
