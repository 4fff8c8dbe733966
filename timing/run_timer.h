#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "streams/output_stream.h"

namespace quorvane {

// Reads a clock that never runs backwards.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// A duration split for the time report.
struct ElapsedTime {
  std::uint64_t hours = 0;
  unsigned minutes = 0;       // 0 to 59
  unsigned seconds = 0;       // 0 to 59
  unsigned milliseconds = 0;  // 0 to 999
};

// Splits a duration into whole hours, minutes, seconds and milliseconds; a negative duration
// counts as zero.
ElapsedTime split_elapsed(std::chrono::milliseconds duration);

// Measures the time between start() and stop() on its clock.
class RunTimer {
 public:
  explicit RunTimer(Clock clock);

  // Takes the start reading.
  void start();

  // Takes the second reading and returns the whole milliseconds since start().
  ElapsedTime stop();

 private:
  Clock clock_;
  std::chrono::steady_clock::time_point start_reading_;
};

// Writes an empty line, the time line "Time: HH:MM:SS:m" (hours at least two digits, minutes and
// seconds exactly two, milliseconds unpadded) and the legend line under it. Needs each field of
// `elapsed` within its range, as split_elapsed leaves them.
void report_time(OutputStream& out, const ElapsedTime& elapsed);

}  // namespace quorvane
