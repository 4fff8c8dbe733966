#include "console/bound_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "memory_streams.h"

namespace quorvane {
namespace {

using testing::chunked_input;
using testing::text_input;
using testing::unread;

constexpr std::uint32_t kUntouched = 12345;
constexpr std::uint32_t kMax = 4294967295u;

struct ReadCase {
  std::string input;  // what the user typed
  bool succeeds;
  std::uint32_t value;  // what the bound holds afterwards
  std::string rest;     // what the next read starts with
};

std::ostream& operator<<(std::ostream& os, const ReadCase& c) {
  return os << ::testing::PrintToString(c.input);
}

class ReadBoundTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadBoundTable, YieldsValueAndLeavesRestUnread) {
  const ReadCase& c = GetParam();
  ByteSource in(text_input(c.input));
  std::uint32_t bound = kUntouched;
  EXPECT_EQ(read_bound(in, bound), c.succeeds);
  EXPECT_EQ(bound, c.value);
  EXPECT_EQ(in.failed(), !c.succeeds);
  EXPECT_EQ(unread(in), c.rest);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Notations, ReadBoundTable,
    ::testing::Values(
        ReadCase{"300\n", true, 300, "\n"},
        ReadCase{"  017\n", true, 15, "\n"},           // octal
        ReadCase{"0x1F\n", true, 31, "\n"},            // hexadecimal
        ReadCase{"0X1f\n", true, 31, "\n"},            // either case of x and of the digits
        ReadCase{"0xff\n", true, 255, "\n"},
        ReadCase{"0\n", true, 0, "\n"},
        ReadCase{"0x\n", true, 0, "x\n"},              // no hex digit: the octal 0, x unread
        ReadCase{"0xg\n", true, 0, "xg\n"},
        ReadCase{"0x0x\n", true, 0, "x\n"},
        ReadCase{"0X", true, 0, "X"},                  // end of input after the x
        ReadCase{"08\n", true, 0, "8\n"},              // 8 is no octal digit
        ReadCase{"09\n", true, 0, "9\n"},
        ReadCase{"00x1F\n", true, 0, "x1F\n"},         // the octal 00, then x1F
        ReadCase{"12abc\n", true, 12, "abc\n"},
        ReadCase{"1.5\n", true, 1, ".5\n"},
        ReadCase{"123", true, 123, ""},                // end of input right after the digits
        ReadCase{"\n\n\t\v\f\r 42\n", true, 42, "\n"},  // every kind of white space skipped
        ReadCase{"10 20\n", true, 10, " 20\n"}));
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Limits, ReadBoundTable,
    ::testing::Values(
        ReadCase{"4294967295\n", true, kMax, "\n"},
        ReadCase{"037777777777\n", true, kMax, "\n"},
        ReadCase{"0XFFFFFFFF\n", true, kMax, "\n"},
        ReadCase{"0X00000000000000001\n", true, 1, "\n"},  // leading zeros never overflow
        ReadCase{"00000000000000000001\n", true, 1, "\n"},
        // Above the limit: all digits consumed, the read fails.
        ReadCase{"4294967296\n", false, kUntouched, "\n"},
        ReadCase{"040000000000\n", false, kUntouched, "\n"},
        ReadCase{"0X100000000\n", false, kUntouched, "\n"},
        ReadCase{"99999999999999999999\n", false, kUntouched, "\n"},
        ReadCase{"99999999999999999999x", false, kUntouched, "x"},
        ReadCase{"18446744073709551617\n", false, kUntouched, "\n"}));  // 2^64 + 1
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Signs, ReadBoundTable,
    ::testing::Values(
        ReadCase{"-1\n", true, kMax, "\n"},           // negated modulo 2^32
        ReadCase{"-4294967295\n", true, 1, "\n"},
        ReadCase{"-0\n", true, 0, "\n"},
        ReadCase{"+0\n", true, 0, "\n"},
        ReadCase{"+7\n", true, 7, "\n"},
        ReadCase{"-0x10\n", true, 4294967280u, "\n"},
        ReadCase{"-0x\n", true, 0, "x\n"},
        ReadCase{"-4294967296\n", false, kUntouched, "\n"},
        // A sign must be followed directly by a decimal digit; it stays unread.
        ReadCase{"- 5\n", false, kUntouched, "- 5\n"},
        ReadCase{"+-5\n", false, kUntouched, "+-5\n"},
        ReadCase{"-x\n", false, kUntouched, "-x\n"},
        ReadCase{"  -", false, kUntouched, "-"}));
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    NoNumber, ReadBoundTable,
    ::testing::Values(
        ReadCase{"", false, kUntouched, ""},                // end of input at once
        ReadCase{" \n\t\n", false, kUntouched, ""},         // only white space, then the end
        ReadCase{"abc\n", false, kUntouched, "abc\n"},
        ReadCase{"  abc\n", false, kUntouched, "abc\n"},    // the white space is consumed
        ReadCase{"x1F\n", false, kUntouched, "x1F\n"},
        ReadCase{std::string("\0" "7", 2), false, kUntouched, std::string("\0" "7", 2)},
        ReadCase{"\xB1" "5\n", false, kUntouched, "\xB1" "5\n"},  // bytes above 127
        ReadCase{"\x80", false, kUntouched, "\x80"},
        ReadCase{"\xFF", false, kUntouched, "\xFF"}));
// clang-format on

TEST(ReadBound, OneLineAnswersTwoReadsWithoutAskingAgain) {
  int requests = 0;
  ByteSource in(chunked_input({"10 20\n", "30\n"}, &requests));
  std::uint32_t first = 0;
  std::uint32_t end = 0;
  ASSERT_TRUE(read_bound(in, first));
  ASSERT_TRUE(read_bound(in, end));
  EXPECT_EQ(first, 10u);
  EXPECT_EQ(end, 20u);
  EXPECT_EQ(requests, 1);
}

TEST(ReadBound, DigitLeftByOctalIsTheNextNumber) {
  int requests = 0;
  ByteSource in(chunked_input({"08\n"}, &requests));
  std::uint32_t first = kUntouched;
  std::uint32_t end = kUntouched;
  ASSERT_TRUE(read_bound(in, first));
  ASSERT_TRUE(read_bound(in, end));
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(end, 8u);
  EXPECT_EQ(requests, 1);
}

TEST(ReadBound, FailedStateRefusesEveryLaterReadAtOnce) {
  int requests = 0;
  ByteSource in(chunked_input({"abc\n", "7\n"}, &requests));
  std::uint32_t bound = kUntouched;
  ASSERT_FALSE(read_bound(in, bound));
  const int requests_after_failure = requests;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(read_bound(in, bound));
    EXPECT_EQ(bound, kUntouched);
  }
  EXPECT_EQ(requests, requests_after_failure);  // never asked for input again
  EXPECT_EQ(unread(in), "abc\n7\n");            // and consumed nothing
}

TEST(ReadBound, LeftoverTextFailsTheNextRead) {
  ByteSource in(text_input("0x\n5\n"));
  std::uint32_t first = kUntouched;
  std::uint32_t end = kUntouched;
  EXPECT_TRUE(read_bound(in, first));
  EXPECT_FALSE(read_bound(in, end));
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(end, kUntouched);
  EXPECT_EQ(unread(in), "x\n5\n");
}

TEST(ReadBound, EndOfInputAfterNumberEndsOnlyThatRead) {
  // "123", then the terminal's end-of-input key, then a new line.
  ByteSource in(chunked_input({"123", "", "456\n"}));
  std::uint32_t first = 0;
  std::uint32_t end = 0;
  ASSERT_TRUE(read_bound(in, first));
  EXPECT_FALSE(in.failed());
  ASSERT_TRUE(read_bound(in, end));  // asks the input again
  EXPECT_EQ(first, 123u);
  EXPECT_EQ(end, 456u);
}

TEST(ReadBound, ExhaustedInputAfterNumberFailsTheNextRead) {
  ByteSource in(text_input("123"));
  std::uint32_t first = 0;
  std::uint32_t end = kUntouched;
  ASSERT_TRUE(read_bound(in, first));
  EXPECT_FALSE(read_bound(in, end));
  EXPECT_EQ(end, kUntouched);
}

TEST(ReadBound, EndOfInputAtFirstReadFailsBothAndAsksOnce) {
  int requests = 0;
  ByteSource in(chunked_input({}, &requests));
  std::uint32_t first = kUntouched;
  std::uint32_t end = kUntouched;
  EXPECT_FALSE(read_bound(in, first));
  EXPECT_FALSE(read_bound(in, end));
  EXPECT_EQ(first, kUntouched);
  EXPECT_EQ(end, kUntouched);
  EXPECT_EQ(requests, 1);
}

TEST(ReadBound, ByteGivenBackBeforeAnEndOfInputIsTheNextReadsFirst) {
  // "0x", the end-of-input key, then "1F": the end decides that the 0 is octal, and the x given
  // back across it fails the next read.
  ByteSource in(chunked_input({"0x", "", "1F\n"}));
  std::uint32_t first = kUntouched;
  std::uint32_t end = kUntouched;
  ASSERT_TRUE(read_bound(in, first));
  EXPECT_EQ(first, 0u);
  EXPECT_FALSE(read_bound(in, end));
  EXPECT_EQ(end, kUntouched);
  EXPECT_EQ(unread(in), "x1F\n");
}

TEST(ReadBound, PartsOfANumberMaySpanChunks) {
  // A sign, the "0x" and the digits arriving in separate deliveries, as from a slow pipe.
  ByteSource in(chunked_input({"-", "0", "x", "1", "0\n"}));
  std::uint32_t bound = 0;
  ASSERT_TRUE(read_bound(in, bound));
  EXPECT_EQ(bound, 4294967280u);
}

TEST(ReadBound, MillionDigitsAreConsumedAndFail) {
  ByteSource in(text_input(std::string(1'000'000, '7') + "\n"));
  std::uint32_t bound = kUntouched;
  EXPECT_FALSE(read_bound(in, bound));
  EXPECT_EQ(bound, kUntouched);
  EXPECT_EQ(unread(in), "\n");
}

}  // namespace
}  // namespace quorvane
