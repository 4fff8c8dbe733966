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
  const char* name;
  std::string input;  // what the user typed
  bool succeeds;
  std::uint32_t value;  // what the bound holds afterwards
  std::string rest;     // what the next read starts with
};

std::ostream& operator<<(std::ostream& os, const ReadCase& c) {
  return os << ::testing::PrintToString(c.input);
}

std::string case_name(const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; }

class Read : public ::testing::TestWithParam<ReadCase> {};

// Each row: whether the read succeeds, the value the bound holds and the rest left unread.
TEST_P(Read, Yields) {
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
    Notation, Read,
    ::testing::Values(
        ReadCase{"Decimal", "300\n", true, 300, "\n"},
        ReadCase{"Octal", "  017\n", true, 15, "\n"},
        ReadCase{"Hex", "0x1F\n", true, 31, "\n"},
        ReadCase{"HexMixedCase", "0X1f\n", true, 31, "\n"},      // either case of x and digits
        ReadCase{"HexLowerCase", "0xff\n", true, 255, "\n"},
        ReadCase{"Zero", "0\n", true, 0, "\n"},
        ReadCase{"0xNoDigit", "0x\n", true, 0, "x\n"},           // the octal 0, x unread
        ReadCase{"0xNonHexDigit", "0xg\n", true, 0, "xg\n"},
        ReadCase{"0x0x", "0x0x\n", true, 0, "x\n"},
        ReadCase{"0XAtEnd", "0X", true, 0, "X"},                 // end of input after the x
        ReadCase{"NotOctal08", "08\n", true, 0, "8\n"},          // 8 is no octal digit
        ReadCase{"NotOctal09", "09\n", true, 0, "9\n"},
        ReadCase{"00x1F", "00x1F\n", true, 0, "x1F\n"},          // the octal 00, then x1F
        ReadCase{"12abc", "12abc\n", true, 12, "abc\n"},
        ReadCase{"1Point5", "1.5\n", true, 1, ".5\n"},
        ReadCase{"DigitsAtEnd", "123", true, 123, ""},           // end of input right after them
        ReadCase{"EveryWhiteSpace", "\n\n\t\v\f\r 42\n", true, 42, "\n"},  // all of it skipped
        ReadCase{"TwoNumbers", "10 20\n", true, 10, " 20\n"}),
    case_name);
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Limit, Read,
    ::testing::Values(
        ReadCase{"DecimalMax", "4294967295\n", true, kMax, "\n"},
        ReadCase{"OctalMax", "037777777777\n", true, kMax, "\n"},
        ReadCase{"HexMax", "0XFFFFFFFF\n", true, kMax, "\n"},
        ReadCase{"HexLeadZeros", "0X00000000000000001\n", true, 1, "\n"},  // they never overflow
        ReadCase{"OctalLeadZeros", "00000000000000000001\n", true, 1, "\n"},
        // Above the limit: all digits consumed, the read fails.
        ReadCase{"DecimalMaxPlus1", "4294967296\n", false, kUntouched, "\n"},
        ReadCase{"OctalMaxPlus1", "040000000000\n", false, kUntouched, "\n"},
        ReadCase{"HexMaxPlus1", "0X100000000\n", false, kUntouched, "\n"},
        ReadCase{"TwentyNines", "99999999999999999999\n", false, kUntouched, "\n"},
        ReadCase{"TwentyNinesThenX", "99999999999999999999x", false, kUntouched, "x"},
        ReadCase{"TwoTo64Plus1", "18446744073709551617\n", false, kUntouched, "\n"}),
    case_name);
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Sign, Read,
    ::testing::Values(
        ReadCase{"MinusOne", "-1\n", true, kMax, "\n"},          // negated modulo 2^32
        ReadCase{"MinusMax", "-4294967295\n", true, 1, "\n"},
        ReadCase{"MinusZero", "-0\n", true, 0, "\n"},
        ReadCase{"PlusZero", "+0\n", true, 0, "\n"},
        ReadCase{"PlusSeven", "+7\n", true, 7, "\n"},
        ReadCase{"MinusHex", "-0x10\n", true, 4294967280u, "\n"},
        ReadCase{"Minus0xNoDigit", "-0x\n", true, 0, "x\n"},
        ReadCase{"MinusMaxPlus1", "-4294967296\n", false, kUntouched, "\n"},
        // A sign must be followed directly by a decimal digit; it stays unread.
        ReadCase{"MinusThenSpace", "- 5\n", false, kUntouched, "- 5\n"},
        ReadCase{"TwoSigns", "+-5\n", false, kUntouched, "+-5\n"},
        ReadCase{"MinusThenX", "-x\n", false, kUntouched, "-x\n"},
        ReadCase{"MinusAtEnd", "  -", false, kUntouched, "-"}),
    case_name);
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    NoNumber, Read,
    ::testing::Values(
        ReadCase{"Empty", "", false, kUntouched, ""},                  // end of input at once
        ReadCase{"OnlyWhiteSpace", " \n\t\n", false, kUntouched, ""},  // then the end
        ReadCase{"Letters", "abc\n", false, kUntouched, "abc\n"},
        ReadCase{"SpacedLetters", "  abc\n", false, kUntouched, "abc\n"},  // the spaces consumed
        ReadCase{"HexWithoutZero", "x1F\n", false, kUntouched, "x1F\n"},
        ReadCase{"NulByte", std::string("\0" "7", 2), false, kUntouched, std::string("\0" "7", 2)},
        ReadCase{"Byte0xB1", "\xB1" "5\n", false, kUntouched, "\xB1" "5\n"},  // bytes above 127
        ReadCase{"Byte0x80", "\x80", false, kUntouched, "\x80"},
        ReadCase{"Byte0xFF", "\xFF", false, kUntouched, "\xFF"}),
    case_name);
// clang-format on

// Without asking the input again.
TEST(ReadBound, OneLineAnswersTwoReads) {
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

TEST(ReadBound, DigitLeftByOctalIsNext) {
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

// Every later read is refused at once, asking for no input and consuming none.
TEST(ReadBound, FailedRefusesLaterReads) {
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

TEST(ReadBound, LeftoverFailsNextRead) {
  ByteSource in(text_input("0x\n5\n"));
  std::uint32_t first = kUntouched;
  std::uint32_t end = kUntouched;
  EXPECT_TRUE(read_bound(in, first));
  EXPECT_FALSE(read_bound(in, end));
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(end, kUntouched);
  EXPECT_EQ(unread(in), "x\n5\n");
}

// An end of input right after a number ends only that read.
TEST(ReadBound, EndAfterNumberEndsOneRead) {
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

// Input exhausted after a number fails the next read.
TEST(ReadBound, NoMoreInputFailsNextRead) {
  ByteSource in(text_input("123"));
  std::uint32_t first = 0;
  std::uint32_t end = kUntouched;
  ASSERT_TRUE(read_bound(in, first));
  EXPECT_FALSE(read_bound(in, end));
  EXPECT_EQ(end, kUntouched);
}

// An end of input at the first read fails both reads, and the input is asked once.
TEST(ReadBound, EndAtFirstReadFailsBoth) {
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

// A byte given back before an end of input is the next read's first.
TEST(ReadBound, UngetOutlastsEndOfInput) {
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

TEST(ReadBound, NumberMaySpanChunks) {
  // A sign, the "0x" and the digits arriving in separate deliveries, as from a slow pipe.
  ByteSource in(chunked_input({"-", "0", "x", "1", "0\n"}));
  std::uint32_t bound = 0;
  ASSERT_TRUE(read_bound(in, bound));
  EXPECT_EQ(bound, 4294967280u);
}

// A million digits are all consumed, and the read fails.
TEST(ReadBound, FailsAfterMillionDigits) {
  ByteSource in(text_input(std::string(1'000'000, '7') + "\n"));
  std::uint32_t bound = kUntouched;
  EXPECT_FALSE(read_bound(in, bound));
  EXPECT_EQ(bound, kUntouched);
  EXPECT_EQ(unread(in), "\n");
}

}  // namespace
}  // namespace quorvane
