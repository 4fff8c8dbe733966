#include <chrono>

#include "console/dialogue.h"
#include "streams/system_streams.h"

int main() {
  using namespace quorvane;
  prepare_standard_streams();
  ByteSource in(standard_input());
  OutputStream out(standard_output());
  OutputStream err(standard_error());
  return exit_status(run_dialogue(in, out, err, [] { return std::chrono::steady_clock::now(); }));
}
