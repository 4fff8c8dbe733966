#include "search/amicable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

namespace quorvane {
namespace {

using Pair = std::pair<std::uint32_t, std::uint64_t>;
constexpr std::uint64_t kMax32 = 4294967295u;

std::vector<Pair> scan(std::uint32_t first, std::uint32_t end) {
  std::vector<Pair> pairs;
  scan_interval(first, end,
                [&pairs](std::uint32_t n, std::uint64_t x) { pairs.emplace_back(n, x); });
  return pairs;
}

struct RootCase {
  std::uint64_t n;
  std::uint64_t root;
};

std::ostream& operator<<(std::ostream& os, const RootCase& c) { return os << c.n; }

class IntegerRoot : public ::testing::TestWithParam<RootCase> {};

TEST_P(IntegerRoot, IsTheFloorOfTheSquareRoot) {
  EXPECT_EQ(integer_root(GetParam().n), GetParam().root) << GetParam().n;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Boundaries, IntegerRoot,
    ::testing::Values(RootCase{0, 0}, RootCase{1, 1}, RootCase{3, 1}, RootCase{4, 2},
                      RootCase{8, 2}, RootCase{9, 3},
                      RootCase{65535ull * 65535 - 1, 65534}, RootCase{65535ull * 65535, 65535},
                      RootCase{kMax32, 65535}, RootCase{kMax32 + 1, 65536},
                      // Beyond 2^53 a double rounds k * k - 1 up to k * k.
                      RootCase{3037000499ull * 3037000499ull - 1, 3037000498},
                      RootCase{3037000499ull * 3037000499ull, 3037000499},
                      RootCase{kMax32 * kMax32 - 1, kMax32 - 1}, RootCase{kMax32 * kMax32, kMax32},
                      RootCase{UINT64_MAX, kMax32}));
// clang-format on

TEST(IntegerRoot, IsExactBelowAndAtEverySquareOf32BitRange) {
  for (std::uint64_t k = 2; k <= 65536; ++k) {
    ASSERT_EQ(integer_root(k * k - 1), k - 1) << k;
    ASSERT_EQ(integer_root(k * k), k) << k;
  }
}

struct SumCase {
  std::uint64_t n;
  std::uint64_t sum;
};

std::ostream& operator<<(std::ostream& os, const SumCase& c) { return os << c.n; }

class AliquotSum : public ::testing::TestWithParam<SumCase> {};

TEST_P(AliquotSum, AddsEachDivisorPairOnce) {
  EXPECT_EQ(aliquot_sum(GetParam().n), GetParam().sum) << GetParam().n;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Values, AliquotSum,
    ::testing::Values(SumCase{0, 1}, SumCase{1, 1}, SumCase{2, 1}, SumCase{7, 1},
                      SumCase{6, 6}, SumCase{28, 28}, SumCase{220, 284}, SumCase{284, 220},
                      // The root of a square is counted twice.
                      SumCase{4, 5}, SumCase{9, 7}, SumCase{16, 19}, SumCase{36, 61},
                      SumCase{kMax32, 3009636033u},  // 3 * 5 * 17 * 257 * 65537
                      // Sums that do not fit in 32 bits are exact.
                      SumCase{1065944880, 4333709520ull}, SumCase{4294967040u, 15150635136ull},
                      // Partners above 2^32 - 1, summed with 64-bit division.
                      SumCase{4356521379ull, 3331018845u}, SumCase{4304770990ull, 4049815250u},
                      SumCase{3460593024u, 8436686976ull}, SumCase{4141719680ull, 7755560320ull}));
// clang-format on

TEST(ScanInterval, ReportsThePairsOfTheFirstTenThousandInOrder) {
  EXPECT_EQ(
      scan(1, 10000),
      (std::vector<Pair>{{220, 284}, {1184, 1210}, {2620, 2924}, {5020, 5564}, {6232, 6368}}));
}

TEST(ScanInterval, ReportsThirteenPairsBelowOneHundredThousand) {
  EXPECT_EQ(scan(1, 100000), (std::vector<Pair>{{220, 284},
                                                {1184, 1210},
                                                {2620, 2924},
                                                {5020, 5564},
                                                {6232, 6368},
                                                {10744, 10856},
                                                {12285, 14595},
                                                {17296, 18416},
                                                {63020, 76084},
                                                {66928, 66992},
                                                {67095, 71145},
                                                {69615, 87633},
                                                {79750, 88730}}));
}

TEST(ScanInterval, ReportsFiftySixPairsBelowTwoMillion) {
  const std::vector<Pair> pairs = scan(1, 2000000);
  ASSERT_EQ(pairs.size(), 56u);
  EXPECT_EQ(pairs[54], (Pair{1669910, 2062570}));  // its partner lies beyond the interval
  for (const auto& [n, x] : pairs) {
    EXPECT_EQ(aliquot_sum(n), x);
    EXPECT_EQ(aliquot_sum(x), n);
  }
}

struct IntervalCase {
  std::uint32_t first;
  std::uint32_t end;
  std::vector<Pair> pairs;
};

std::ostream& operator<<(std::ostream& os, const IntervalCase& c) {
  return os << "[" << c.first << ", " << c.end << "]";
}

class ScanTable : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(ScanTable, ReportsExactlyThesePairs) {
  EXPECT_EQ(scan(GetParam().first, GetParam().end), GetParam().pairs);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Intervals, ScanTable,
    ::testing::Values(
        IntervalCase{1, 300, {{220, 284}}},
        IntervalCase{219, 220, {{220, 284}}},   // the partner lies above the end
        IntervalCase{221, 300, {}},             // 284 is the larger member
        IntervalCase{284, 300, {}},
        IntervalCase{1000, 1200, {{1184, 1210}}},
        IntervalCase{0, 1, {}},
        IntervalCase{2, 1000, {{220, 284}}},    // perfect numbers are not pairs
        IntervalCase{220, 220, {{220, 284}}},   // one number
        IntervalCase{4000783984u, 4000783985u, {{4000783984u, 4001351168ull}}},
        // 32-bit sums would wrap here and pair 3460593024 with 4141719680.
        IntervalCase{3460593024u, 3460593025u, {}},
        // Partners above 2^32 - 1.
        IntervalCase{3331018845u, 3331018846u, {{3331018845u, 4356521379ull}}},
        IntervalCase{4049815250u, 4049815250u, {{4049815250u, 4304770990ull}}},
        // The last numbers of the range: the scan stops instead of wrapping to 0.
        IntervalCase{4294967294u, 4294967295u, {}}));
// clang-format on

}  // namespace
}  // namespace quorvane
