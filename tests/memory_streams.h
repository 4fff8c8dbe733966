#pragma once

// In-memory stand-ins for the standard streams.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streams/byte_source.h"
#include "streams/output_stream.h"

namespace quorvane::testing {

// Input delivered one chunk per request, as a terminal delivers a line at a time; an empty chunk
// is one end of input, and after the last chunk the input ends for good. `requests`, when given,
// counts how often the input was asked for bytes.
inline ReadBytes chunked_input(std::vector<std::string> chunks, int* requests = nullptr) {
  auto state =
      std::make_shared<std::pair<std::vector<std::string>, std::size_t>>(std::move(chunks), 0);
  return [state, requests](unsigned char* buffer, std::size_t capacity) -> std::size_t {
    if (requests != nullptr) ++*requests;
    auto& [pieces, next] = *state;
    if (next == pieces.size()) return 0;
    std::string& piece = pieces[next];
    const std::size_t size = std::min(capacity, piece.size());
    std::copy_n(piece.data(), size, buffer);
    piece.erase(0, size);
    if (piece.empty() || size == 0) ++next;
    return size;
  };
}

inline ReadBytes text_input(std::string text) { return chunked_input({std::move(text)}); }

// Everything left unread in `in` up to its next end of input.
inline std::string unread(ByteSource& in) {
  std::string rest;
  for (int c = in.get(); c != ByteSource::kEnd; c = in.get()) rest += static_cast<char>(c);
  return rest;
}

// A writer that appends to `text` and accepts everything.
inline WriteBytes append_to(std::string& text) {
  return [&text](std::string_view bytes) {
    text.append(bytes);
    return 0;
  };
}

// The failure handler of a stream whose writer never fails: a call fails the test.
inline void unexpected_failure(int error) {
  ADD_FAILURE() << "a write failed with error " << error;
}

}  // namespace quorvane::testing
