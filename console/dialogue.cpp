#include "console/dialogue.h"

#include <utility>

#include "console/bound_reader.h"
#include "search/amicable.h"

namespace quorvane {

void report_pair(OutputStream& out, std::uint32_t n, std::uint64_t partner) {
  out.set_fill(kShade);
  char line[2 + kMaxField + 2 + kMaxField + 1];
  std::size_t size = 0;
  line[size++] = ' ';
  line[size++] = ' ';
  size += format_number(line + size, n, 10, out.fill());
  line[size++] = ' ';
  line[size++] = ' ';
  size += format_number(line + size, partner, 10, out.fill());
  line[size++] = '\n';
  out.put({line, size});
}

int run_dialogue(ByteSource& in, OutputStream& out, OutputStream& err, Clock clock) {
  out.put("Quorvane\n");
  out.put("Searches an interval for amicable pairs by trial division.\n");

  // Both bounds start equal, so any failed read ends in the error message.
  std::uint32_t first = 0;
  std::uint32_t end = 0;
  out.put("Interval\n  first: ");
  read_bound(in, first);
  out.put("    end: ");
  read_bound(in, end);

  if (!(first < end)) {
    err.put("Error: interval incorrect!\n");
    return 0;
  }
  out.put("\n");

  RunTimer timer(std::move(clock));
  timer.start();
  scan_interval(first, end, [&out](std::uint32_t n, std::uint64_t x) { report_pair(out, n, x); });
  report_time(out, timer.stop());
  return 0;
}

}  // namespace quorvane
