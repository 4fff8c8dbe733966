#include "streams/output_stream.h"

#include <cassert>
#include <utility>

namespace quorvane {

std::size_t format_number(char* out, std::uint64_t value, std::size_t width, char fill) {
  assert(width <= kMaxField);
  char digits[kMaxField];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);

  std::size_t size = 0;
  for (; size + count < width; ++size) out[size] = fill;
  while (count > 0) out[size++] = digits[--count];
  return size;
}

WriteBytes with_utf8_shade(WriteBytes write) {
  return [write = std::move(write)](std::string_view bytes) {
    // Pieces of text are short (a pair line is at most 46 bytes), so one buffer nearly always
    // holds the whole translation.
    char buffer[256];
    std::size_t size = 0;
    for (const char byte : bytes) {
      if (size + 3 > sizeof buffer) {
        if (!write({buffer, size})) return false;
        size = 0;
      }
      if (byte == '\xB1') {
        for (const char shade_byte : {'\xE2', '\x96', '\x92'}) buffer[size++] = shade_byte;
      } else {
        buffer[size++] = byte;
      }
    }
    return write({buffer, size});
  };
}

OutputStream::OutputStream(WriteBytes write) : write_(std::move(write)) {}

void OutputStream::put(std::string_view text) {
  if (!dead_ && !write_(text)) dead_ = true;
}

void OutputStream::put_number(std::uint64_t value) {
  char field[kMaxField];
  const std::size_t size = format_number(field, value, width_, fill_);
  width_ = 0;
  put({field, size});
}

}  // namespace quorvane
