// How close the divisor sum comes to the divider's limit: aliquot_sum against a bare loop of the
// same divisions, both reported as trial divisions per second.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/bare_loop.h"
#include "search/amicable.h"

namespace {

using quorvane::aliquot_sum;
using quorvane::bench::bare_loop;
using quorvane::bench::divisions;

constexpr int kBatch = 16;  // consecutive candidates per iteration

void set_rate(benchmark::State& state, std::uint64_t first) {
  std::uint64_t per_iteration = 0;
  for (std::uint64_t n = first; n < first + kBatch; ++n) per_iteration += divisions(n);
  state.counters["divisions"] = benchmark::Counter(
      static_cast<double>(per_iteration * static_cast<std::uint64_t>(state.iterations())),
      benchmark::Counter::kIsRate);
}

void aliquot(benchmark::State& state) {
  const auto first = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    for (std::uint64_t n = first; n < first + kBatch; ++n) {
      std::uint64_t candidate = n;
      benchmark::DoNotOptimize(candidate);
      benchmark::DoNotOptimize(aliquot_sum(candidate));
    }
  }
  set_rate(state, first);
}

template <typename Word>
void bare(benchmark::State& state) {
  const auto first = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    for (std::uint64_t n = first; n < first + kBatch; ++n) {
      Word word = static_cast<Word>(n);
      benchmark::DoNotOptimize(word);
      benchmark::DoNotOptimize(bare_loop(word));
    }
  }
  set_rate(state, first);
}

// Candidates near 10^6, 10^9 and the top of the 32-bit range.
void candidates(benchmark::internal::Benchmark* b) {
  b->ArgName("near")->Arg(1'000'000)->Arg(1'000'000'000)->Arg(4294967295 - kBatch);
}

// Partners above 2^32, whose sums need 64-bit division.
void partners(benchmark::internal::Benchmark* b) { b->ArgName("near")->Arg(4356521379); }

BENCHMARK(aliquot)->Apply(candidates);
BENCHMARK(bare<std::uint32_t>)->Name("bare")->Apply(candidates);
BENCHMARK(aliquot)->Name("aliquot_64")->Apply(partners);
BENCHMARK(bare<std::uint64_t>)->Name("bare_64")->Apply(partners);

}  // namespace

BENCHMARK_MAIN();
