#include "search/amicable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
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
  const char* name;
  std::uint64_t n;
  std::uint64_t root;
};

std::ostream& operator<<(std::ostream& os, const RootCase& c) { return os << c.n; }

class IntRoot : public ::testing::TestWithParam<RootCase> {};

// integer_root(n) is the floor of the square root of n.
TEST_P(IntRoot, IsFloor) { EXPECT_EQ(integer_root(GetParam().n), GetParam().root) << GetParam().n; }

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Edges, IntRoot,
    ::testing::Values(RootCase{"Zero", 0, 0}, RootCase{"One", 1, 1}, RootCase{"Three", 3, 1},
                      RootCase{"Four", 4, 2}, RootCase{"Eight", 8, 2}, RootCase{"Nine", 9, 3},
                      RootCase{"Sq65535Less1", 65535ull * 65535 - 1, 65534},
                      RootCase{"Sq65535", 65535ull * 65535, 65535},
                      RootCase{"Max32", kMax32, 65535}, RootCase{"Max32Plus1", kMax32 + 1, 65536},
                      // The big square is 3037000499^2, the largest below 2^63. Beyond 2^53 a
                      // double rounds k * k - 1 up to k * k.
                      RootCase{"BigSqLess1", 3037000499ull * 3037000499ull - 1, 3037000498},
                      RootCase{"BigSq", 3037000499ull * 3037000499ull, 3037000499},
                      RootCase{"SqMax32Less1", kMax32 * kMax32 - 1, kMax32 - 1},
                      RootCase{"SqMax32", kMax32 * kMax32, kMax32},
                      RootCase{"Max64", UINT64_MAX, kMax32}),
    [](const ::testing::TestParamInfo<RootCase>& param) { return std::string(param.param.name); });
// clang-format on

// Exact at k * k - 1 and at k * k for every k of the 32-bit range's roots.
TEST(IntRoot, ExactAtAndBelowSquares) {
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

class Aliquot : public ::testing::TestWithParam<SumCase> {};

// aliquot_sum(n) adds each divisor pair once; each row is named by its n.
TEST_P(Aliquot, EachPairOnce) {
  EXPECT_EQ(aliquot_sum(GetParam().n), GetParam().sum) << GetParam().n;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Sums, Aliquot,
    ::testing::Values(SumCase{0, 1}, SumCase{1, 1}, SumCase{2, 1}, SumCase{7, 1},
                      SumCase{6, 6}, SumCase{28, 28}, SumCase{220, 284}, SumCase{284, 220},
                      // The root of a square is counted twice.
                      SumCase{4, 5}, SumCase{9, 7}, SumCase{16, 19}, SumCase{36, 61},
                      SumCase{kMax32, 3009636033u},  // 3 * 5 * 17 * 257 * 65537
                      // Sums that do not fit in 32 bits are exact.
                      SumCase{1065944880, 4333709520ull}, SumCase{4294967040u, 15150635136ull},
                      // Partners above 2^32 - 1, summed with 64-bit division.
                      SumCase{4356521379ull, 3331018845u}, SumCase{4304770990ull, 4049815250u},
                      SumCase{3460593024u, 8436686976ull}, SumCase{4141719680ull, 7755560320ull}),
    [](const ::testing::TestParamInfo<SumCase>& param) { return std::to_string(param.param.n); });
// clang-format on

// The same sums by a sieve: each divisor pair (i, n / i) with 2 <= i <= n / i is added at n, so
// the root of a square is counted twice, as aliquot_sum counts it.
std::vector<std::uint64_t> sieved_sums(std::uint32_t limit) {
  std::vector<std::uint64_t> sums(limit + 1, 1);
  for (std::uint64_t i = 2; i * i <= limit; ++i) {
    for (std::uint64_t n = i * i; n <= limit; n += i) sums[n] += i + n / i;
  }
  return sums;
}

TEST(AliquotSum, MatchesSieveTo2Million) {
  constexpr std::uint32_t kLimit = 2000000;
  const std::vector<std::uint64_t> sums = sieved_sums(kLimit);
  for (std::uint32_t n = 0; n <= kLimit; ++n) ASSERT_EQ(aliquot_sum(n), sums[n]) << n;
}

// Every pair whose smaller member is at most 2000000; the partner of 1669910 lies above it.
const std::vector<Pair> kPairsToTwoMillion{
    {220, 284},         {1184, 1210},       {2620, 2924},       {5020, 5564},
    {6232, 6368},       {10744, 10856},     {12285, 14595},     {17296, 18416},
    {63020, 76084},     {66928, 66992},     {67095, 71145},     {69615, 87633},
    {79750, 88730},     {100485, 124155},   {122265, 139815},   {122368, 123152},
    {141664, 153176},   {142310, 168730},   {171856, 176336},   {176272, 180848},
    {185368, 203432},   {196724, 202444},   {280540, 365084},   {308620, 389924},
    {319550, 430402},   {356408, 399592},   {437456, 455344},   {469028, 486178},
    {503056, 514736},   {522405, 525915},   {600392, 669688},   {609928, 686072},
    {624184, 691256},   {635624, 712216},   {643336, 652664},   {667964, 783556},
    {726104, 796696},   {802725, 863835},   {879712, 901424},   {898216, 980984},
    {947835, 1125765},  {998104, 1043096},  {1077890, 1099390}, {1154450, 1189150},
    {1156870, 1292570}, {1175265, 1438983}, {1185376, 1286744}, {1280565, 1340235},
    {1328470, 1483850}, {1358595, 1486845}, {1392368, 1464592}, {1466150, 1747930},
    {1468324, 1749212}, {1511930, 1598470}, {1669910, 2062570}, {1798875, 1870245}};

struct IntervalCase {
  std::uint32_t first;
  std::uint32_t end;
  std::vector<Pair> pairs;
};

std::ostream& operator<<(std::ostream& os, const IntervalCase& c) {
  return os << "[" << c.first << ", " << c.end << "]";
}

class Pairs : public ::testing::TestWithParam<IntervalCase> {};

// The scan of an interval reports exactly its pairs, in order; each row is named first_end.
TEST_P(Pairs, In) { EXPECT_EQ(scan(GetParam().first, GetParam().end), GetParam().pairs); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Scan, Pairs,
    ::testing::Values(
        IntervalCase{1, 300, {{220, 284}}},
        IntervalCase{1, 10000,
                     {{220, 284}, {1184, 1210}, {2620, 2924}, {5020, 5564}, {6232, 6368}}},
        IntervalCase{1, 100000,
                     {{220, 284}, {1184, 1210}, {2620, 2924}, {5020, 5564}, {6232, 6368},
                      {10744, 10856}, {12285, 14595}, {17296, 18416}, {63020, 76084},
                      {66928, 66992}, {67095, 71145}, {69615, 87633}, {79750, 88730}}},
        IntervalCase{1, 2000000, kPairsToTwoMillion},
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
        IntervalCase{4294967294u, 4294967295u, {}}),
    [](const ::testing::TestParamInfo<IntervalCase>& param) {
      return std::to_string(param.param.first) + "_" + std::to_string(param.param.end);
    });
// clang-format on

// Assertions are live where NDEBUG is not defined: in the sanitizer, fuzz and Debug builds.
#ifndef NDEBUG
// An interval that ends before its first number is caught.
TEST(ScanDeathTest, EndBeforeFirstIsCaught) { EXPECT_DEATH(scan(5, 4), "first <= end"); }
#endif

}  // namespace
}  // namespace quorvane
