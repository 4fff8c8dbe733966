// Feeds arbitrary bytes to read_bound, calling it until it fails, and checks each result against
// a second reading of the same bytes written in another way: the grammar matched on the whole
// text, the digits converted by strtoull.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "console/bound_reader.h"

namespace {

using quorvane::ByteSource;

struct Expected {
  bool succeeds;
  std::uint32_t value;
  std::size_t next;  // where the next read begins
};

bool space(unsigned char c) {
  return std::string_view(" \t\n\v\f\r").find(static_cast<char>(c)) != std::string_view::npos;
}
bool decimal(unsigned char c) { return c >= '0' && c <= '9'; }
bool digit_of(unsigned char c, int base) {
  if (base == 8) return c >= '0' && c <= '7';
  if (base == 10) return decimal(c);
  return decimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The read that begins at `at`.
Expected reference_read(std::string_view text, std::size_t at) {
  const std::size_t n = text.size();
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = at;
  while (i < n && space(byte(i))) ++i;
  if (i == n) return {false, 0, n};

  bool negative = false;
  if (byte(i) == '+' || byte(i) == '-') {
    if (i + 1 >= n || !decimal(byte(i + 1))) return {false, 0, i};
    negative = byte(i) == '-';
    ++i;
  }

  int base = 10;
  std::size_t digits = i;
  if (byte(i) == '0') {
    if (i + 2 < n && (byte(i + 1) == 'x' || byte(i + 1) == 'X') && digit_of(byte(i + 2), 16)) {
      base = 16;
      digits = i + 2;
    } else {
      base = 8;
    }
  } else if (!decimal(byte(i))) {
    return {false, 0, i};
  }

  std::size_t end = digits;
  while (end < n && digit_of(byte(end), base)) ++end;

  // Leading zeros add nothing; more than twelve significant digits exceed 32 bits in any base.
  std::string run(text.substr(digits, end - digits));
  run.erase(0, std::min(run.find_first_not_of('0'), run.size()));
  if (run.size() > 12) return {false, 0, end};
  const unsigned long long value = run.empty() ? 0 : std::strtoull(run.c_str(), nullptr, base);
  if (value > 0xFFFFFFFFull) return {false, 0, end};
  const auto magnitude = static_cast<std::uint32_t>(value);
  return {true, negative ? static_cast<std::uint32_t>(0x100000000ull - magnitude) : magnitude, end};
}

// A source that hands out `text` in pieces of at most `piece` bytes.
ByteSource source_of(std::string_view text, std::size_t piece) {
  return ByteSource([text, piece](unsigned char* buffer, std::size_t capacity) mutable {
    const std::size_t size = std::min({text.size(), capacity, piece});
    std::memcpy(buffer, text.data(), size);
    text.remove_prefix(size);
    return size;
  });
}

std::string rest_of(ByteSource& in) {
  std::string rest;
  for (int c = in.get(); c != ByteSource::kEnd; c = in.get()) rest += static_cast<char>(c);
  return rest;
}

void check(std::string_view text, std::size_t piece) {
  std::vector<Expected> expected;
  for (std::size_t at = 0;;) {
    expected.push_back(reference_read(text, at));
    if (!expected.back().succeeds) break;
    at = expected.back().next;
  }

  // Each prefix of the sequence of reads, on a fresh source, leaves the rest the reference says.
  for (std::size_t reads = 1; reads <= expected.size(); ++reads) {
    ByteSource in = source_of(text, piece);
    for (std::size_t k = 0; k < reads; ++k) {
      std::uint32_t target = 0xDEADBEEF;
      const bool ok = quorvane::read_bound(in, target);
      const std::uint32_t want = expected[k].succeeds ? expected[k].value : 0xDEADBEEF;
      if (ok != expected[k].succeeds || target != want) std::abort();
    }
    if (reads == expected.size()) {
      // After the failure every read fails at once and consumes nothing.
      std::uint32_t target = 7;
      if (quorvane::read_bound(in, target) || target != 7 || !in.failed()) std::abort();
    }
    if (rest_of(in) != text.substr(expected[reads - 1].next)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, size + 1);  // all at once
  check(text, 1);         // a byte at a time, so every give-back crosses a refill
  return 0;
}
