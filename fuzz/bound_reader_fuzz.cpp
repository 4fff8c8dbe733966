// Feeds arbitrary bytes to read_bound, calling it until it fails, and checks each result against
// a second reading of the same bytes written in another way: the grammar matched on the text up
// to the next end of input, the digits converted by strtoull.
//
// The input says where the source reports an end of input in the middle of the bytes, as a
// terminal's end-of-input key does: 0xFF 0xFF is one content byte 0xFF, and a 0xFF followed by
// anything else (or by nothing) is such an end; the read after it asks the input again and gets
// the bytes that follow.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/bound_reader.h"

namespace {

using quorvane::ByteSource;

constexpr unsigned char kEscape = 0xFF;

// The content between the ends of input that `data` marks.
std::vector<std::string> segments_of(std::string_view data) {
  std::vector<std::string> segments(1);
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (static_cast<unsigned char>(data[i]) != kEscape) {
      segments.back() += data[i];
    } else if (i + 1 < data.size() && static_cast<unsigned char>(data[i + 1]) == kEscape) {
      segments.back() += data[i++];
    } else {
      segments.emplace_back();
    }
  }
  return segments;
}

struct Expected {
  bool succeeds;
  std::uint32_t value;
  std::size_t next;  // where the next read begins in the text the read saw
  bool reached_end;  // the read looked past the last byte it saw: it met the end of input
};

bool space(int c) {
  return c != -1 &&
         std::string_view(" \t\n\v\f\r").find(static_cast<char>(c)) != std::string_view::npos;
}
bool decimal(int c) { return c >= '0' && c <= '9'; }
bool digit_of(int c, int base) {
  if (base == 8) return c >= '0' && c <= '7';
  if (base == 10) return decimal(c);
  return decimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The read of `text`, the bytes up to the next end of input, that begins at `at`.
Expected reference_read(std::string_view text, std::size_t at) {
  const std::size_t n = text.size();
  std::size_t furthest = at;  // the furthest place looked at; n is the end of input
  auto look = [&](std::size_t i) {
    furthest = std::max(furthest, i);
    return i < n ? static_cast<unsigned char>(text[i]) : -1;
  };
  auto result = [&](bool succeeds, std::uint32_t value, std::size_t next) {
    return Expected{succeeds, value, next, furthest >= n};
  };

  std::size_t i = at;
  while (space(look(i))) ++i;
  if (i == n) return result(false, 0, n);

  bool negative = false;
  if (look(i) == '+' || look(i) == '-') {
    if (!decimal(look(i + 1))) return result(false, 0, i);
    negative = look(i) == '-';
    ++i;
  }

  int base = 10;
  std::size_t digits = i;
  if (look(i) == '0') {
    if ((look(i + 1) == 'x' || look(i + 1) == 'X') && digit_of(look(i + 2), 16)) {
      base = 16;
      digits = i + 2;
    } else {
      base = 8;
    }
  } else if (!decimal(look(i))) {
    return result(false, 0, i);
  }

  std::size_t end = digits;
  while (digit_of(look(end), base)) ++end;

  // Leading zeros add nothing; more than twelve significant digits exceed 32 bits in any base.
  std::string run(text.substr(digits, end - digits));
  run.erase(0, std::min(run.find_first_not_of('0'), run.size()));
  if (run.size() > 12) return result(false, 0, end);
  const unsigned long long value = run.empty() ? 0 : std::strtoull(run.c_str(), nullptr, base);
  if (value > 0xFFFFFFFFull) return result(false, 0, end);
  const auto magnitude = static_cast<std::uint32_t>(value);
  return result(true, negative ? static_cast<std::uint32_t>(0x100000000ull - magnitude) : magnitude,
                end);
}

// A source that hands out each segment in pieces of at most `piece` bytes and reports one end of
// input between segments; after the last one, the input ends for good.
ByteSource source_of(const std::vector<std::string>& segments, std::size_t piece) {
  auto next = std::make_shared<std::pair<std::size_t, std::size_t>>(0, 0);  // segment, offset
  return ByteSource([&segments, piece, next](unsigned char* buffer, std::size_t capacity) {
    auto& [segment, offset] = *next;
    const std::string& text = segments[segment];
    if (offset == text.size()) {
      if (segment + 1 < segments.size()) {
        ++segment;
        offset = 0;
      }
      return std::size_t{0};
    }
    const std::size_t size = std::min({text.size() - offset, capacity, piece});
    std::copy_n(text.data() + offset, size, buffer);
    offset += size;
    return size;
  });
}

std::string rest_of(ByteSource& in) {
  std::string rest;
  for (int c = in.get(); c != ByteSource::kEnd; c = in.get()) rest += static_cast<char>(c);
  return rest;
}

struct Read {
  Expected expected;
  std::string seen;  // the text of the read: the rest of the bytes up to the next end of input
};

void check(const std::vector<std::string>& segments, std::size_t piece) {
  std::vector<Read> reads;
  std::string seen = segments[0];
  for (std::size_t segment = 0;;) {
    reads.push_back({reference_read(seen, 0), seen});
    const Expected& e = reads.back().expected;
    if (!e.succeeds) break;
    seen.erase(0, e.next);
    // An end met by the read is spent: the next read goes on with the bytes after it.
    if (e.reached_end && segment + 1 < segments.size()) seen += segments[++segment];
  }

  // Each prefix of the sequence of reads, on a fresh source, leaves the rest the reference says.
  for (std::size_t count = 1; count <= reads.size(); ++count) {
    ByteSource in = source_of(segments, piece);
    for (std::size_t k = 0; k < count; ++k) {
      const Expected& e = reads[k].expected;
      std::uint32_t target = 0xDEADBEEF;
      const bool ok = quorvane::read_bound(in, target);
      if (ok != e.succeeds || target != (e.succeeds ? e.value : 0xDEADBEEF)) std::abort();
    }
    if (count == reads.size()) {
      // After the failure every read fails at once and consumes nothing.
      std::uint32_t target = 7;
      if (quorvane::read_bound(in, target) || target != 7 || !in.failed()) std::abort();
    }
    const Read& last = reads[count - 1];
    if (rest_of(in) != std::string_view(last.seen).substr(last.expected.next)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> segments =
      segments_of({reinterpret_cast<const char*>(data), size});
  check(segments, size + 1);  // each segment at once
  check(segments, 1);         // a byte at a time, so every give-back crosses a refill
  return 0;
}
