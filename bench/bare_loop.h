#pragma once

// The divider's limit: the trial divisions of the divisor sum and nothing else, in their own
// file so that the compiler cannot fold them into the caller.

#include <cstdint>

namespace quorvane::bench {

// The sum of n % i for i = 2 to integer_root(n): the divisions that aliquot_sum makes for n,
// in the same width (32 bits for n below 2^32, else 64).
std::uint64_t bare_loop(std::uint32_t n);
std::uint64_t bare_loop(std::uint64_t n);

// The trial divisions that aliquot_sum and bare_loop make for n.
std::uint64_t divisions(std::uint64_t n);

}  // namespace quorvane::bench
