/*
 * Measures a run as the difference of two clock readings and prints it as a time line. start must
 * come before stop, which leaves the start reading in place.
 */
#include "timing/run_timer.h"

#include <cassert>
#include <utility>

namespace quorvane {

ElapsedTime split_elapsed(std::chrono::milliseconds duration) {
  // A negative count converted to unsigned would become a huge duration.
  const std::uint64_t d = duration.count() > 0 ? static_cast<std::uint64_t>(duration.count()) : 0;
  // For example, 3725042 ms gives s = 3725, which splits into 1 hour, 2 minutes, 5 seconds and 42
  // ms.
  const std::uint64_t s = d / 1000;
  ElapsedTime elapsed;
  elapsed.milliseconds = static_cast<unsigned>(d % 1000);
  elapsed.seconds = static_cast<unsigned>(s % 60);
  elapsed.minutes = static_cast<unsigned>(s / 60 % 60);
  elapsed.hours = s / 60 / 60;
  return elapsed;
}

RunTimer::RunTimer(Clock clock) : clock_(std::move(clock)) {}

void RunTimer::start() { start_reading_ = clock_(); }

ElapsedTime RunTimer::stop() {
  const auto stop_reading = clock_();
  // Truncating after the subtraction drops only the final fraction: 1.9 ms counts as 1.
  return split_elapsed(
      std::chrono::duration_cast<std::chrono::milliseconds>(stop_reading - start_reading_));
}

void report_time(OutputStream& out, const ElapsedTime& elapsed) {
  // A field beyond its range would make a time line that reads wrong (minute 75, 1500 ms).
  assert(elapsed.minutes < 60 && elapsed.seconds < 60 && elapsed.milliseconds < 1000);
  out.put("\nTime: ");
  out.set_fill('0');
  out.set_width(2);
  out.put_number(elapsed.hours);
  out.put(":");
  out.set_width(2);
  out.put_number(elapsed.minutes);
  out.put(":");
  out.set_width(2);
  out.put_number(elapsed.seconds);
  out.put(":");
  out.put_number(elapsed.milliseconds);
  out.put("\n      ^H ^M ^S ^Milliseconds\n");
}

}  // namespace quorvane
