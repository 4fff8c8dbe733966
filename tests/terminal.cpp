/*
 * Forks a program onto the slave side of a pseudo-terminal and plays the person at the master
 * side. Output reaches screen_ only through read_some, which the waiting methods call in short
 * slices until their deadline. wait_for moves matched_ past each match, so successive waits follow
 * the order of the output. running reaps the child once and records that in exited_, on which
 * wait_exit and the destructor rely.
 */
#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace quorvane::testing {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// The child's exit status when it could not set up the terminal; the test fails on it.
constexpr int kSetupFailed = 125;

}  // namespace

std::vector<std::string> own_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

Terminal::Terminal(const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment, const TerminalOptions& options) {
  // Built before the fork: the child only execs.
  std::vector<char*> args;
  // The pointers borrow the strings of argv, which must stay unchanged until the exec; the extra
  // slot holds the null pointer that ends the array.
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  env.reserve(environment.size() + 1);
  for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);

  // O_NOCTTY keeps the runner from taking this terminal as its own controlling terminal.
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  char slave_name[128];
  if (ptsname_r(master_, slave_name, sizeof slave_name) != 0) {
    throw std::runtime_error("no pseudo-terminal name");
  }
  const winsize size{options.rows, options.columns, 0, 0};
  // One nonzero dimension is enough: 24 by 0 is applied as given, while 0 by 0 skips the ioctl.
  const bool sized = options.rows != 0 || options.columns != 0;

  child_ = fork();
  if (child_ < 0) throw std::runtime_error("fork failed");
  if (child_ == 0) {
    // The terminal becomes the child's controlling terminal and its three standard streams.
    if (setsid() < 0) _exit(kSetupFailed);
    const int slave = open(slave_name, O_RDWR);
    // TIOCSCTTY needs a session leader, which setsid has just made the child.
    if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(kSetupFailed);
    if (sized && ioctl(slave, TIOCSWINSZ, &size) != 0) _exit(kSetupFailed);
    termios mode{};
    if (tcgetattr(slave, &mode) != 0) _exit(kSetupFailed);
    mode.c_lflag |= ICANON | ECHO | ISIG;
    mode.c_oflag |= OPOST | ONLCR;
    mode.c_cc[VEOF] = 4;
    mode.c_cc[VINTR] = 3;
    // With the key disabled, byte 0x1A passes through as ordinary input.
    mode.c_cc[VSUSP] = options.suspend_key ? 0x1A : _POSIX_VDISABLE;
    if (tcsetattr(slave, TCSANOW, &mode) != 0) _exit(kSetupFailed);
    for (int fd = 0; fd <= 2; ++fd) {
      if (dup2(slave, fd) != fd) _exit(kSetupFailed);
    }
    // If the runner had a standard stream closed, slave may itself be 0, 1 or 2 and must stay
    // open.
    if (slave > 2) close(slave);
    // A master descriptor left open here would keep the terminal from hanging up when the runner
    // closes its own.
    close(master_);
    (void)std::signal(SIGINT, SIG_DFL);
    (void)std::signal(SIGPIPE, SIG_DFL);
    // Ignored signals stay ignored across an exec, hence the two resets above.
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
}

Terminal::Terminal(const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment)
    : Terminal(argv, environment, TerminalOptions{}) {}

Terminal::Terminal(const std::vector<std::string>& argv) : Terminal(argv, own_environment()) {}

Terminal::~Terminal() {
  // A reaped child is skipped, since its pid may already belong to another process.
  if (!exited_ && child_ > 0) {
    kill(child_, SIGKILL);
    waitpid(child_, &status_, 0);
  }
  if (master_ >= 0) close(master_);
}

void Terminal::type(std::string_view keys) {
  // One key at a time, as typed; the line discipline acts on each.
  for (const char key : keys) {
    if (write(master_, &key, 1) != 1) throw std::runtime_error("terminal write failed");
  }
}

void Terminal::resize(unsigned short rows, unsigned short columns) {
  const winsize size{rows, columns, 0, 0};
  if (ioctl(master_, TIOCSWINSZ, &size) != 0) throw std::runtime_error("terminal resize failed");
}

bool Terminal::read_some(milliseconds timeout) {
  pollfd poll_fd{master_, POLLIN, 0};
  if (poll(&poll_fd, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buffer[4096];
  const ssize_t got = read(master_, buffer, sizeof buffer);
  if (got <= 0) {
    // The program has closed the terminal; nothing more will come.
    running();  // fails the test if the terminal was never set up
    // poll returns at once on a closed terminal, so without this pause the callers' loops would
    // spin until their deadline.
    std::this_thread::sleep_for(timeout);
    return false;
  }
  screen_.append(buffer, static_cast<std::size_t>(got));
  return true;
}

bool Terminal::wait_for(std::string_view text, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    // Searching comes before reading, so text collected by an earlier call matches at once, even
    // with a zero timeout.
    const std::size_t at = screen_.find(text, matched_);
    if (at != std::string::npos) {
      matched_ = at + text.size();
      return true;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left <= milliseconds(0)) return false;
    read_some(std::min(left, milliseconds(50)));
  }
}

bool Terminal::stays_quiet(milliseconds quiet) {
  const std::size_t before = screen_.size();
  const auto deadline = steady_clock::now() + quiet;
  while (steady_clock::now() < deadline) {
    read_some(milliseconds(20));
  }
  return screen_.size() == before && running();
}

bool Terminal::running() {
  if (exited_) return false;
  if (waitpid(child_, &status_, WNOHANG) == child_) {
    exited_ = true;
    // exited_ is already set when this throws, so the destructor does not signal the reaped pid.
    if (WIFEXITED(status_) && WEXITSTATUS(status_) == kSetupFailed) {
      throw std::runtime_error("the child could not set up the terminal");
    }
  }
  return !exited_;
}

bool Terminal::line_mode() const {
  termios mode{};
  if (tcgetattr(master_, &mode) != 0) throw std::runtime_error("no terminal mode");
  return (mode.c_lflag & ICANON) != 0;
}

int Terminal::wait_exit(milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  while (running()) {
    if (steady_clock::now() >= deadline) return -1;
    // Reading while waiting matters: a program that fills the terminal's buffer would block in its
    // write and never end.
    read_some(milliseconds(20));
  }
  // Collect what the program wrote just before it ended.
  while (read_some(milliseconds(20))) {
  }
  // This is the raw wait status, to be decoded with WIFEXITED and its kin, not the exit code
  // itself.
  return status_;
}

}  // namespace quorvane::testing
