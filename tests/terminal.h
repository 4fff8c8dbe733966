#pragma once

// Runs a program on a pseudo-terminal in cooked mode, as a person at a terminal would: the line
// discipline echoes what is typed, delivers it a line at a time, and turns Ctrl+C into SIGINT.
// Unless its options give one, it has no suspend key, so a typed Ctrl+Z reaches the program, and
// no window size (0 by 0, as a terminal that does not know it).

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

// The runner's own environment, as "NAME=value" entries.
std::vector<std::string> own_environment();

// How a terminal is set up before the program starts.
struct TerminalOptions {
  // The window size, in rows and columns; 0 by 0 leaves it unset.
  unsigned short rows = 0;
  unsigned short columns = 0;
  // Whether Ctrl+Z is the suspend key, sending SIGTSTP to the foreground process group. That
  // group is the program's, which is orphaned (the runner is outside its session): a program
  // that leaves SIGTSTP at its default action is not stopped by it.
  bool suspend_key = false;
};

class Terminal {
 public:
  // Starts `argv` (its first element a path) with exactly `environment` ("NAME=value" each), on
  // a terminal set up as `options` say.
  Terminal(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
           const TerminalOptions& options);
  // Starts `argv` (its first element a path) with exactly `environment` ("NAME=value" each).
  Terminal(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
  // Starts `argv` (its first element a path) with the runner's own environment.
  explicit Terminal(const std::vector<std::string>& argv);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Sends keys as typed: "\n" is Enter, "\x04" Ctrl+D, "\x03" Ctrl+C, "\x1a" Ctrl+Z.
  void type(std::string_view keys);

  // Changes the window size to `rows` by `columns`, as a person resizing the window does: the
  // foreground process group gets SIGWINCH.
  void resize(unsigned short rows, unsigned short columns);

  // Reads the screen until it holds `text` after everything seen so far; false on a timeout.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout);

  // True when the program writes nothing for `quiet` and is still running: it waits.
  bool stays_quiet(std::chrono::milliseconds quiet);

  // Whether the program still runs. Throws when the child could not set up the terminal.
  bool running();

  // Whether the terminal still gathers typed keys into lines. A program that reads each key
  // itself, as Wine's console does, turns that off.
  [[nodiscard]] bool line_mode() const;

  // Waits for the program to end and returns its wait status; -1 on a timeout.
  int wait_exit(std::chrono::milliseconds timeout);

  // Everything written to the terminal so far, echo included.
  [[nodiscard]] const std::string& screen() const { return screen_; }

  // Adds to the screen what arrives within `timeout`; false when nothing came.
  bool read_some(std::chrono::milliseconds timeout);

 private:
  int master_ = -1;
  pid_t child_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string screen_;
  std::size_t matched_ = 0;  // wait_for looks only after earlier matches
};

// Whether `status`, a wait status from wait_exit, is that of a program that exited with 0.
inline bool exited_with_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace quorvane::testing
