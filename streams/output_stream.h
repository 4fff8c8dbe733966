#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace quorvane {

// The fill byte of the pair fields: a medium-shade block (U+2592) in the code pages 437 and 866.
inline constexpr char kShade = '\xB1';

// Hands `bytes` to the system; returns 0 when all of them were accepted, otherwise the system's
// error code for what stopped the writing.
using WriteBytes = std::function<int(std::string_view bytes)>;

// What a failed write means for a stream: called with the writer's error code. When it returns,
// the stream goes on with the next write.
using WriteFailed = std::function<void(int error)>;

// The most bytes that with_utf8_shade hands to `write` in one call.
inline constexpr std::size_t kShadeChunk = 256;

// Wraps `write` so that each kShade byte reaches it as the UTF-8 encoding of U+2592, the shade
// block that kShade is in those code pages; every other byte passes unchanged. The translation
// goes to `write` in order, in calls of at most kShadeChunk bytes, so a piece of text of up to
// kShadeChunk / 3 bytes (every piece the program writes) arrives in one call. A failed call
// ends the piece, and its error code is the result.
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

// An unbuffered text stream: every call hands its bytes to `write` before it returns, and a write
// that fails goes to `failed`, which says what that means for the run. Numbers follow the
// stream's field state: a width applies to the next number only, the fill stays in force until
// it is changed.
class OutputStream {
 public:
  OutputStream(WriteBytes write, WriteFailed failed);

  void put(std::string_view text);
  void put_number(std::uint64_t value);

  // The field of the next number; a width above kMaxField counts as kMaxField.
  void set_width(std::size_t width) { width_ = width; }
  void set_fill(char fill) { fill_ = fill; }
  [[nodiscard]] char fill() const { return fill_; }

 private:
  WriteBytes write_;
  WriteFailed failed_;
  std::size_t width_ = 0;
  char fill_ = ' ';
};

}  // namespace quorvane
