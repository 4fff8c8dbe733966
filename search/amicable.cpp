#include "search/amicable.h"

#include <cassert>
#include <cmath>
#include <limits>

namespace quorvane {
namespace {

// Trial division in the narrowest type that holds n: a 32-bit divide is much faster than a
// 64-bit one, and only partners of 2^32 or more need the latter. A divisor is rare (a few per
// thousand trials); the hint keeps the loop to the divide, a test and a jump taken only for a
// divisor, with either compiler (docs/performance.md).
template <typename Word>
std::uint64_t divisor_sum(Word n) {
  const auto root = static_cast<Word>(integer_root(n));
  std::uint64_t sum = 1;
  for (Word i = 2; i <= root; ++i) {
    if (n % i == 0) [[unlikely]] {
      sum += std::uint64_t{i} + n / i;
    }
  }
  return sum;
}

}  // namespace

std::uint64_t integer_root(std::uint64_t n) {
  // The floating root is within one of the answer; the two corrections make it exact, also
  // where a double cannot hold n.
  auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)));
  constexpr std::uint64_t kMaxRoot = std::numeric_limits<std::uint32_t>::max();
  if (root > kMaxRoot) root = kMaxRoot;
  while (root * root > n) --root;
  while (root < kMaxRoot && (root + 1) * (root + 1) <= n) ++root;
  return root;
}

std::uint64_t aliquot_sum(std::uint64_t n) {
  if (n <= std::numeric_limits<std::uint32_t>::max()) {
    return divisor_sum(static_cast<std::uint32_t>(n));
  }
  return divisor_sum(n);
}

void scan_interval(std::uint32_t first, std::uint32_t end, const PairSink& sink) {
  assert(first <= end);  // else the scan would wrap through 0 and find pairs out of order
  for (std::uint32_t n = first;; ++n) {
    const std::uint64_t x = aliquot_sum(n);
    if (n < x && aliquot_sum(x) == n) sink(n, x);
    if (n == end) break;  // stops at 2^32 - 1 instead of wrapping to 0
  }
}

}  // namespace quorvane
