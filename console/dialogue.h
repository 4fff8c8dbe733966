#pragma once

#include <cstdint>

#include "streams/byte_source.h"
#include "streams/output_stream.h"
#include "timing/run_timer.h"

namespace quorvane {

// Writes the line for the pair (n, partner) in one piece: two blanks, n, two blanks, the partner,
// each right-aligned in a field of width 10 filled with kShade, then a line feed.
void report_pair(OutputStream& out, std::uint32_t n, std::uint64_t partner);

// The whole run: banner, the two bounds read from `in` after their prompts, then either the
// error message on `err` or the search with a line per pair and the time report measured on
// `clock`. Returns the exit status, which is always 0.
int run_dialogue(ByteSource& in, OutputStream& out, OutputStream& err, Clock clock);

}  // namespace quorvane
