#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace quorvane {

// The fill byte of the pair fields: a medium-shade block (U+2592) in the code pages 437 and 866.
inline constexpr char kShade = '\xB1';

// Hands `bytes` to the system and returns whether all of them were accepted.
using WriteBytes = std::function<bool(std::string_view bytes)>;

// Wraps `write` so that each byte 0xB1 reaches it as the UTF-8 encoding of U+2592, the shade
// block that 0xB1 is in the console code pages 437 and 866; every other byte passes unchanged.
// A piece of text still arrives at `write` in one call.
WriteBytes with_utf8_shade(WriteBytes write);

// The widest field any caller asks for; a number is at most 20 digits.
inline constexpr std::size_t kMaxField = 20;

// Writes `value` in decimal into `out`, right-aligned in a field of `width` bytes with `fill`
// before the digits; a longer value is written whole. `out` needs room for kMaxField bytes.
// Returns the number of bytes written.
std::size_t format_number(char* out, std::uint64_t value, std::size_t width, char fill);

// An unbuffered text stream: every call hands its bytes to the system before it returns. After a
// write fails the stream is dead and silently drops everything for the rest of the run.
// Numbers follow the stream's field state: a width applies to the next number only, the fill
// stays in force until it is changed.
class OutputStream {
 public:
  explicit OutputStream(WriteBytes write);

  void put(std::string_view text);
  void put_number(std::uint64_t value);

  void set_width(std::size_t width) { width_ = width; }
  void set_fill(char fill) { fill_ = fill; }
  [[nodiscard]] char fill() const { return fill_; }

 private:
  WriteBytes write_;
  bool dead_ = false;
  std::size_t width_ = 0;
  char fill_ = ' ';
};

}  // namespace quorvane
