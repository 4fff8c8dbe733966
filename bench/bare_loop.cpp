/*
 * Adds up the remainders of the trial divisions, so that each division feeds the returned result,
 * and counts those divisions separately.
 */
#include "bench/bare_loop.h"

#include "search/amicable.h"

namespace quorvane::bench {
namespace {

template <typename Word>
std::uint64_t sum_of_remainders(Word n) {
  const auto root = static_cast<Word>(integer_root(n));
  Word sum = 0;
  for (Word i = 2; i <= root; ++i) sum += n % i;
  return sum;
}

}  // namespace

std::uint64_t bare_loop(std::uint32_t n) { return sum_of_remainders(n); }
std::uint64_t bare_loop(std::uint64_t n) { return sum_of_remainders(n); }

std::uint64_t divisions(std::uint64_t n) {
  const std::uint64_t root = integer_root(n);
  // Divisors run from 2 to root: 10 has root 3, hence 2 divisions.
  return root >= 2 ? root - 1 : 0;
}

}  // namespace quorvane::bench
