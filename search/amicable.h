#pragma once

#include <cstdint>
#include <functional>

namespace quorvane {

// Receives each amicable pair found: the smaller member and its partner, which may lie above the
// interval and above 2^32 - 1.
using PairSink = std::function<void(std::uint32_t n, std::uint64_t partner)>;

// The largest r with r * r <= n, exact for every n.
std::uint64_t integer_root(std::uint64_t n);

// 1 plus i + n / i for every divisor i of n from 2 to integer_root(n): the sum of the proper
// divisors, except that the root of a square k * k (k >= 2) is counted twice.
// aliquot_sum(0) = aliquot_sum(1) = 1. Exact for every n below 2^61 (a sum of divisors stays below
// 7n there), which covers every 32-bit number and every partner of one.
std::uint64_t aliquot_sum(std::uint64_t n);

// Tests n = first, first + 1, ..., end in increasing order and calls `sink` with (n, x) for every
// n < x = aliquot_sum(n) with aliquot_sum(x) = n, before it tests the next n. Needs first <= end;
// end may be 2^32 - 1.
void scan_interval(std::uint32_t first, std::uint32_t end, const PairSink& sink);

}  // namespace quorvane
