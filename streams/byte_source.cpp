#include "streams/byte_source.h"

#include <cassert>
#include <utility>

namespace quorvane {

ByteSource::ByteSource(FillBytes fill) : fill_(std::move(fill)) {}

int ByteSource::peek() {
  if (given_back_count_ > 0) return given_back_[given_back_count_ - 1];
  if (position_ == size_ && !at_end_) {
    position_ = 0;
    size_ = fill_(buffer_, sizeof buffer_);
    at_end_ = size_ == 0;
  }
  return position_ < size_ ? buffer_[position_] : kEnd;
}

int ByteSource::get() {
  const int byte = peek();
  if (given_back_count_ > 0) {
    --given_back_count_;
  } else if (byte != kEnd) {
    ++position_;
  }
  return byte;
}

void ByteSource::unget(unsigned char byte) {
  assert(given_back_count_ < 2);
  given_back_[given_back_count_++] = byte;
}

}  // namespace quorvane
