#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace quorvane {

// The fill byte of the pair fields: a medium-shade block (U+2592) in the code pages 437 and 866.
inline constexpr char kShade = '\xB1';

// Hands `bytes` to the system and returns whether all of them were accepted.
using WriteBytes = std::function<bool(std::string_view bytes)>;

// The most bytes that with_utf8_shade hands to `write` in one call.
inline constexpr std::size_t kShadeChunk = 256;

// Wraps `write` so that each kShade byte reaches it as the UTF-8 encoding of U+2592, the shade
// block that kShade is in those code pages; every other byte passes unchanged. The translation
// goes to `write` in order, in calls of at most kShadeChunk bytes, so a piece of text of up to
// kShadeChunk / 3 bytes (every piece the program writes) arrives in one call. A failed call
// ends the piece, and the result is false.
WriteBytes with_utf8_shade(WriteBytes write);

// The widest field: a 64-bit number has at most 20 digits. A wider width counts as this one.
inline constexpr std::size_t kMaxField = 20;

// A formatted number: its bytes, at most kMaxField of them.
struct NumberField {
  std::array<char, kMaxField> bytes{};
  std::size_t size = 0;
  [[nodiscard]] std::string_view text() const { return {bytes.data(), size}; }
};

// `value` in decimal, right-aligned in a field of `width` bytes (at most kMaxField) with `fill`
// before the digits; a longer value is written whole.
NumberField format_number(std::uint64_t value, std::size_t width, char fill);

// An unbuffered text stream: every call hands its bytes to the system before it returns. After a
// write fails the stream is dead and silently drops everything for the rest of the run.
// Numbers follow the stream's field state: a width applies to the next number only, the fill
// stays in force until it is changed.
class OutputStream {
 public:
  explicit OutputStream(WriteBytes write);

  void put(std::string_view text);
  void put_number(std::uint64_t value);

  // The field of the next number; a width above kMaxField counts as kMaxField.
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
