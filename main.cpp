#include <chrono>
#include <cstdlib>
#include <string>

#include "console/dialogue.h"
#include "streams/system_streams.h"

// The streams are made here, and so is what a failed write means. Output that cannot reach its
// reader ends the program at once with status 1, after one line on standard error that names the
// cause: the search could not be told to stop, searching on would be work for nobody, and a
// cut-off result must not pass for a whole one. A failed write to standard error makes the status
// 1 when the run is over.
int main() {
  using namespace quorvane;
  prepare_standard_streams();
  bool error_failed = false;
  OutputStream err(standard_error(), [&error_failed](int) { error_failed = true; });
  OutputStream out(standard_output(), [&err](int error) {
    err.put("quorvane: write error: " + error_message(error) + "\n");
    std::_Exit(1);
  });
  ByteSource in(standard_input());
  const int status = run_dialogue(in, out, err, [] { return std::chrono::steady_clock::now(); });
  return error_failed ? 1 : status;
}
