// The divisor sum and the bare loop of the same divisions over the same candidates, for
// bench/check to count the instructions of each under callgrind. `instruction_count 32` takes
// candidates below 2^32, `instruction_count 64` partners above it; it writes the number of trial
// divisions that each of the two makes.

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "bench/bare_loop.h"
#include "search/amicable.h"

namespace {

constexpr std::uint64_t kBatch = 16;  // consecutive candidates from each start

}  // namespace

int main(int argc, char** argv) {
  using quorvane::bench::bare_loop;
  if (argc != 2 || (std::string_view(argv[1]) != "32" && std::string_view(argv[1]) != "64")) {
    (void)std::fputs("usage: instruction_count 32|64\n", stderr);
    return 2;
  }
  const bool wide = std::string_view(argv[1]) == "64";
  const std::vector<std::uint64_t> starts =
      wide ? std::vector<std::uint64_t>{4356521379}
           : std::vector<std::uint64_t>{1'000'000, 1'000'000'000, 4294967295 - kBatch + 1};
  std::uint64_t divisions = 0;
  std::uint64_t checksum = 0;  // keeps every call's result in use
  for (const std::uint64_t first : starts) {
    for (std::uint64_t n = first; n < first + kBatch; ++n) {
      divisions += quorvane::bench::divisions(n);
      checksum += quorvane::aliquot_sum(n);
      checksum += wide ? bare_loop(n) : bare_loop(static_cast<std::uint32_t>(n));
    }
  }
  std::printf("%llu %llu\n", static_cast<unsigned long long>(divisions),
              static_cast<unsigned long long>(checksum));
  return 0;
}
