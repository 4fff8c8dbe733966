#pragma once

#include <cstddef>
#include <functional>

namespace quorvane {

// Fills `buffer` with up to `capacity` bytes of input and returns how many it wrote; 0 means the
// end of input (or an error, which the program treats the same way).
using FillBytes = std::function<std::size_t(unsigned char* buffer, std::size_t capacity)>;

// The standard-input state shared by every read of a run: the bytes not yet consumed, up to two
// bytes given back, and the failed flag. Bytes come from `FillBytes` in chunks, as a terminal
// delivers them a line at a time.
class ByteSource {
 public:
  static constexpr int kEnd = -1;

  explicit ByteSource(FillBytes fill);

  // The next byte (0 to 255) without consuming it, or kEnd. Once the source has reported the end
  // of input it keeps reporting it until new_read() lets it ask again.
  int peek();

  // Consumes and returns the next byte, or returns kEnd.
  int get();

  // Gives back a consumed byte; it is the next byte seen. At most two may be outstanding.
  void unget(unsigned char byte);

  // Starts a new read: an end of input met by an earlier read is forgotten, so the source asks
  // its input again (a terminal then waits for more).
  void new_read() { at_end_ = false; }

  // Failed state: set by a failed read and never cleared.
  [[nodiscard]] bool failed() const { return failed_; }
  void set_failed() { failed_ = true; }

 private:
  FillBytes fill_;
  unsigned char buffer_[4096];
  std::size_t position_ = 0;
  std::size_t size_ = 0;
  unsigned char given_back_[2];
  int given_back_count_ = 0;
  bool at_end_ = false;
  bool failed_ = false;
};

}  // namespace quorvane
