/*
 * Turns text and numbers into bytes for a supplied writer. Numbers are formatted into a fixed
 * array and leave through the same put as text, so both share one failure path; the shade
 * translation is itself a writer wrapped around another.
 */
#include "streams/output_stream.h"

#include <algorithm>
#include <utility>

namespace quorvane {

NumberField format_number(std::uint64_t value, std::size_t width, char fill) {
  // Both the digits and the fill fit in kMaxField bytes, whatever the arguments.
  std::array<char, kMaxField> digits{};
  std::size_t count = 0;
  // Runs at least once, so 0 yields one digit.
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);

  NumberField field;
  const std::size_t field_width = std::min(width, kMaxField);
  // Compared first because the unsigned difference would wrap: width 2 with 5 digits gives padding
  // 0.
  const std::size_t padding = field_width > count ? field_width - count : 0;
  std::fill_n(field.bytes.begin(), padding, fill);
  std::reverse_copy(digits.begin(), digits.begin() + count, field.bytes.begin() + padding);
  field.size = padding + count;
  return field;
}

WriteBytes with_utf8_shade(WriteBytes write) {
  return [write = std::move(write)](std::string_view bytes) {
    std::array<char, kShadeChunk> buffer;
    std::size_t size = 0;
    for (const char byte : bytes) {
      // Keeps room for a whole three-byte shade: with 254 bytes held, the next byte flushes first.
      if (size + 3 > buffer.size()) {
        if (const int error = write({buffer.data(), size}); error != 0) return error;
        size = 0;
      }
      if (byte == kShade) {
        for (const char shade_byte : {'\xE2', '\x96', '\x92'}) buffer[size++] = shade_byte;
      } else {
        buffer[size++] = byte;
      }
    }
    // For empty text this is the only call, with no bytes.
    return write({buffer.data(), size});
  };
}

OutputStream::OutputStream(WriteBytes write, WriteFailed failed)
    : write_(std::move(write)), failed_(std::move(failed)) {}

void OutputStream::put(std::string_view text) {
  if (const int error = write_(text); error != 0) failed_(error);
}

void OutputStream::put_number(std::uint64_t value) {
  const NumberField field = format_number(value, width_, fill_);
  width_ = 0;
  put(field.text());
}

}  // namespace quorvane
