#include "console/bound_reader.h"

namespace quorvane {
namespace {

// Character classes go by byte value alone; no locale is consulted.
bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_decimal(int c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit, or 16 for any other byte (and for the end of input).
unsigned digit_value(int c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 16;
}

bool fail(ByteSource& in) {
  in.set_failed();
  return false;
}

}  // namespace

bool read_bound(ByteSource& in, std::uint32_t& target) {
  if (in.failed()) return false;
  in.new_read();

  int c = in.peek();
  while (is_space(c)) {
    in.get();
    c = in.peek();
  }

  bool negative = false;
  if (c == '+' || c == '-') {
    in.get();
    if (!is_decimal(in.peek())) {
      in.unget();  // the sign stays unread
      return fail(in);
    }
    negative = c == '-';
    c = in.peek();
  }

  unsigned base = 10;
  if (c == '0') {
    // A leading 0 starts an octal number, unless "x" or "X" and a hexadecimal digit follow.
    in.get();
    base = 8;
    const int x = in.peek();
    if (x == 'x' || x == 'X') {
      in.get();
      if (digit_value(in.peek()) < 16) {
        base = 16;
      } else {
        in.unget();  // the octal number 0; the x stays unread
      }
    }
  } else if (!is_decimal(c)) {
    return fail(in);  // also the end of input before any number
  }

  // Every digit of the run is consumed; the value saturates just above the limit, so a number of
  // any length is read in constant space.
  constexpr std::uint64_t kTooLarge = std::uint64_t{1} << 32;
  std::uint64_t value = 0;
  for (unsigned digit = digit_value(in.peek()); digit < base; digit = digit_value(in.peek())) {
    in.get();
    value = value * base + digit;
    if (value > kTooLarge) value = kTooLarge;
  }
  if (value == kTooLarge) return fail(in);

  const auto magnitude = static_cast<std::uint32_t>(value);
  target = negative ? 0u - magnitude : magnitude;
  return true;
}

}  // namespace quorvane
