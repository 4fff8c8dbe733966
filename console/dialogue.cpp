/*
 * Runs one session from the prompts to the time report. Two bounds come from the byte source, then
 * the search calls back with each pair as it is found, and that line is written before the search
 * resumes.
 */
#include "console/dialogue.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "console/bound_reader.h"
#include "search/amicable.h"

namespace quorvane {

void report_pair(OutputStream& out, std::uint32_t n, std::uint64_t partner) {
  out.set_fill(kShade);
  const NumberField first = format_number(n, 10, out.fill());
  const NumberField second = format_number(partner, 10, out.fill());
  std::array<char, 2 + kMaxField + 2 + kMaxField + 1> line;
  auto end = line.begin();
  using namespace std::string_view_literals;
  for (const std::string_view piece : {"  "sv, first.text(), "  "sv, second.text(), "\n"sv}) {
    end = std::copy(piece.begin(), piece.end(), end);
  }
  out.put({line.data(), static_cast<std::size_t>(end - line.begin())});
}

int run_dialogue(ByteSource& in, OutputStream& out, OutputStream& err, Clock clock) {
  out.put("Quorvane\n");
  out.put("Searches an interval for amicable pairs by trial division.\n");

  // Both bounds start equal, so any failed read ends in the error message.
  std::uint32_t first = 0;
  std::uint32_t end = 0;
  out.put("Interval\n  first: ");
  // The result can go unchecked: a failure leaves the bound at 0 and makes the second read fail
  // too.
  read_bound(in, first);
  out.put("    end: ");
  read_bound(in, end);

  // Equal bounds are refused here, although scan_interval accepts them.
  if (!(first < end)) {
    err.put("Error: interval incorrect!\n");
    return 0;
  }
  out.put("\n");

  // Created after both reads, so waiting at the prompts is not timed.
  RunTimer timer(std::move(clock));
  timer.start();
  scan_interval(first, end, [&out](std::uint32_t n, std::uint64_t x) { report_pair(out, n, x); });
  report_time(out, timer.stop());
  return 0;
}

}  // namespace quorvane
