/*
 * Buffers input in chunks and serves it bytewise; peek refills an exhausted buffer, and get builds
 * on peek.
 */
#include "streams/byte_source.h"

#include <cassert>
#include <utility>

namespace quorvane {

ByteSource::ByteSource(ReadBytes read) : read_(std::move(read)) {}

int ByteSource::peek() {
  if (given_back_) return last_;
  if (position_ == size_ && !at_end_) {
    position_ = 0;
    size_ = read_(buffer_, sizeof buffer_);
    assert(size_ <= sizeof buffer_);  // more would be bytes past the buffer read as input
    at_end_ = size_ == 0;
  }
  return position_ < size_ ? buffer_[position_] : kEnd;
}

int ByteSource::get() {
  if (given_back_) {
    given_back_ = false;
    return last_;
  }
  // Kept apart from the buffer, so the byte can still be given back after peek has refilled it.
  last_ = peek();
  if (last_ != kEnd) ++position_;
  return last_;
}

void ByteSource::unget() { given_back_ = last_ != kEnd; }

}  // namespace quorvane
