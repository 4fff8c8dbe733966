#pragma once

// Runs a program on a pseudo-terminal in cooked mode, as a person at a terminal would: the line
// discipline echoes what is typed, delivers it a line at a time, and turns Ctrl+C into SIGINT.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

class Terminal {
 public:
  explicit Terminal(const std::string& program);
  // Runs `argv`, whose first element is the program's path.
  explicit Terminal(const std::vector<std::string>& argv);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Sends keys as typed: "\n" is Enter, "\x04" Ctrl+D, "\x03" Ctrl+C.
  void type(std::string_view keys);

  // Reads the screen until it holds `text` after everything seen so far; false on a timeout.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout);

  // True when the program writes nothing for `quiet` and is still running: it waits.
  bool stays_quiet(std::chrono::milliseconds quiet);

  bool running();

  // Waits for the program to end and returns its wait status; -1 on a timeout.
  int wait_exit(std::chrono::milliseconds timeout);

  // Everything written to the terminal so far, echo included.
  [[nodiscard]] const std::string& screen() const { return screen_; }

 private:
  // Reads what is available within `timeout`; false when nothing came.
  bool read_some(std::chrono::milliseconds timeout);

  int master_ = -1;
  pid_t child_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string screen_;
  std::size_t matched_ = 0;  // wait_for looks only after earlier matches
};

}  // namespace quorvane::testing
