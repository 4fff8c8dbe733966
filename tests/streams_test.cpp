// The stream layer: the byte source, the output stream and its number fields, and the UTF-8
// translation of the shade byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "expected_output.h"
#include "memory_streams.h"
#include "streams/byte_source.h"
#include "streams/output_stream.h"

namespace quorvane {
namespace {

using namespace quorvane::testing;

// Gives back only the last byte, and only once.
TEST(ByteSource, UngetsLastByteOnlyOnce) {
  ByteSource in(chunked_input({"ab", "", "c"}));
  EXPECT_EQ(in.get(), 'a');
  EXPECT_EQ(in.get(), 'b');
  EXPECT_EQ(in.peek(), ByteSource::kEnd);  // the end of input after "ab"
  in.unget();
  in.unget();  // still only the b
  EXPECT_EQ(in.get(), 'b');
  EXPECT_EQ(in.get(), ByteSource::kEnd);
  in.unget();  // nothing to give back after the end
  EXPECT_EQ(in.peek(), ByteSource::kEnd);
  in.new_read();
  EXPECT_EQ(in.get(), 'c');
  EXPECT_EQ(in.get(), ByteSource::kEnd);
}

// The width applies to the next number only; the fill stays.
TEST(OutputStream, WidthLastsOneNumber) {
  std::string text;
  OutputStream out(append_to(text), unexpected_failure);
  out.set_fill('*');
  out.set_width(4);
  out.put_number(7);
  out.put_number(8);
  out.set_width(3);
  out.put_number(12345);
  out.put_number(0);
  out.set_width(2);
  out.put_number(9);
  EXPECT_EQ(text, "***78123450*9");
}

// A width above the widest field counts as the widest.
TEST(OutputStream, WidthCappedAtMaxField) {
  std::string text;
  OutputStream out(append_to(text), unexpected_failure);
  out.set_fill('.');
  out.set_width(40);
  out.put_number(7);
  out.set_width(std::numeric_limits<std::size_t>::max());
  out.put_number(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(text, std::string(kMaxField - 1, '.') + "7" + "18446744073709551615");
}

// A failed write and its error go to the handler.
TEST(OutputStream, ReportsFailedWrites) {
  int error_of_the_writer = 0;
  std::vector<int> failures;
  OutputStream out([&error_of_the_writer](std::string_view) { return error_of_the_writer; },
                   [&failures](int error) { failures.push_back(error); });
  out.put("accepted");
  EXPECT_TRUE(failures.empty());
  error_of_the_writer = 28;
  out.put_number(7);
  EXPECT_EQ(failures, std::vector<int>{28});
}

// Each shade byte is translated, and each piece still takes one write.
TEST(Utf8Shade, TranslatesPieceInOneWrite) {
  std::vector<std::string> writes;
  OutputStream out(with_utf8_shade([&writes](std::string_view bytes) {
                     writes.emplace_back(bytes);
                     return 0;
                   }),
                   unexpected_failure);
  out.put(kLine220);
  out.put("plain \x80\xFF text\n");
  const std::string shade = "\xE2\x96\x92";
  std::string seven;
  for (int i = 0; i < 7; ++i) seven += shade;
  EXPECT_EQ(writes, (std::vector<std::string>{"  " + seven + "220  " + seven + "284\n",
                                              "plain \x80\xFF text\n"}));
}

// A piece of text and how many calls its translation takes.
struct ShadeCase {
  std::string piece;
  std::size_t calls;
};

std::ostream& operator<<(std::ostream& os, const ShadeCase& c) {
  return os << c.piece.size() << " bytes";
}

class ShadeCalls : public ::testing::TestWithParam<ShadeCase> {};

// A piece translated to UTF-8 arrives whole and in order, in calls of bounded size.
TEST_P(ShadeCalls, Bounded) {
  std::vector<std::string> writes;
  const WriteBytes write = with_utf8_shade([&writes](std::string_view bytes) {
    writes.emplace_back(bytes);
    return 0;
  });
  EXPECT_EQ(write(GetParam().piece), 0);
  EXPECT_EQ(writes.size(), GetParam().calls);
  std::string joined;
  for (const std::string& bytes : writes) {
    EXPECT_LE(bytes.size(), kShadeChunk);
    joined += bytes;
  }
  EXPECT_EQ(joined, with_shade_block(GetParam().piece));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Pieces, ShadeCalls,
    ::testing::Values(
        ShadeCase{std::string(kShadeChunk / 3, kShade), 1},  // the longest piece kept whole
        ShadeCase{std::string(kShadeChunk / 3 + 1, kShade), 2},
        ShadeCase{std::string(1000, kShade) + "end", 12},
        ShadeCase{std::string(300, 'a'), 2}),
    [](const ::testing::TestParamInfo<ShadeCase>& param) {
      return std::to_string(param.param.piece.size()) + "Bytes";
    });
// clang-format on

// A failed call ends the piece with its error.
TEST(Utf8Shade, FailedCallEndsThePiece) {
  int calls = 0;
  const WriteBytes write = with_utf8_shade([&calls](std::string_view) {
    ++calls;
    return 32;
  });
  EXPECT_EQ(write(std::string(1000, kShade)), 32);
  EXPECT_EQ(calls, 1);
}

// Assertions are live where NDEBUG is not defined: in the sanitizer, fuzz and Debug builds.
#ifndef NDEBUG
// A reader that overfills the buffer is caught.
TEST(ByteSourceDeathTest, OverfillIsCaught) {
  ByteSource in([](unsigned char*, std::size_t capacity) { return capacity + 1; });
  EXPECT_DEATH(in.peek(), "sizeof buffer_");
}
#endif

}  // namespace
}  // namespace quorvane
