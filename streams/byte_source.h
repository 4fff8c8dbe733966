#pragma once

#include <cstddef>
#include <functional>

namespace quorvane {

// Reads up to `capacity` bytes of input into `buffer` and returns how many it read; 0 means the
// end of input (or an error, which the program treats the same way).
using ReadBytes = std::function<std::size_t(unsigned char* buffer, std::size_t capacity)>;

// The standard-input state shared by every read of a run: the bytes not yet consumed, one byte
// that can be given back, and the failed flag. Bytes come from `ReadBytes` in chunks, as a
// terminal delivers them a line at a time. Not copyable: a copy would duplicate that state.
class ByteSource {
 public:
  static constexpr int kEnd = -1;

  explicit ByteSource(ReadBytes read);
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  // The next byte (0 to 255) without consuming it, or kEnd. Once the source has reported the end
  // of input it keeps reporting it until new_read() lets it ask again.
  int peek();

  // Consumes and returns the next byte, or returns kEnd.
  int get();

  // Gives back the byte that the last get() consumed, so that it is the next byte seen. One byte
  // is all the reader ever needs back (the sign, or the "x" of a "0x" that starts no hexadecimal
  // number), so there is room for that one only: a second unget() before the next get() changes
  // nothing, and after a get() that returned kEnd there is nothing to give back.
  void unget();

  // Starts a new read: an end of input met by an earlier read is forgotten, so the source asks
  // its input again (a terminal then waits for more).
  void new_read() { at_end_ = false; }

  // Failed state: set by a failed read and never cleared.
  [[nodiscard]] bool failed() const { return failed_; }
  void set_failed() { failed_ = true; }

 private:
  ReadBytes read_;
  unsigned char buffer_[4096];
  std::size_t position_ = 0;
  std::size_t size_ = 0;
  int last_ = kEnd;          // the byte the last get() returned
  bool given_back_ = false;  // last_ is the next byte seen
  bool at_end_ = false;
  bool failed_ = false;
};

}  // namespace quorvane
