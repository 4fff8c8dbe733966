#pragma once

// How the tests start the built program: directly, or through the emulator of a cross build when
// this machine cannot run the program by itself.

#include <string>
#include <vector>

namespace quorvane::testing {

// `argv` with the emulator's command words before it where the build defines
// QUORVANE_EMULATOR (a list of string literals); `argv` unchanged otherwise.
inline std::vector<std::string> launch_command(std::vector<std::string> argv) {
#ifdef QUORVANE_EMULATOR
  const std::vector<std::string> emulator = {QUORVANE_EMULATOR};
  argv.insert(argv.begin(), emulator.begin(), emulator.end());
#endif
  return argv;
}

}  // namespace quorvane::testing
