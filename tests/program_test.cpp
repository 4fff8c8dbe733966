// Tests of the built program as a process with redirected standard streams.

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "expected_output.h"
#include "process.h"

namespace quorvane::testing {
namespace {

const std::string kProgram = QUORVANE_PROGRAM;

// `text` with the line ends the platform's text-mode streams write.
std::string lines(std::string text) {
#ifdef _WIN32
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) {
    text.insert(at, 1, '\r');
  }
#endif
  return text;
}

const std::string kPrompts = std::string(kBanner) + kFirstPrompt + kEndPrompt;

// Splits off the time report, whose time line depends on the machine; `had_report` tells whether
// it was there and well formed.
std::string before_time_report(const std::string& out, bool* had_report) {
  static const std::regex report(
      lines("\nTime: [0-9]{2,}:[0-5][0-9]:[0-5][0-9]:[0-9]{1,3}\n      \\^H \\^M \\^S "
            "\\^Milliseconds\n$"));
  std::smatch match;
  *had_report = std::regex_search(out, match, report);
  return *had_report ? out.substr(0, static_cast<std::size_t>(match.position(0))) : out;
}

struct RunCase {
  const char* name;
  std::string input;
  std::string pairs;  // the pair lines expected between the prompts and the time report
};

std::ostream& operator<<(std::ostream& os, const RunCase& c) { return os << c.name; }

class ProgramRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(ProgramRun, WritesPromptsPairsAndTimeReport) {
  const ProcessResult r = run_process({kProgram}, GetParam().input);
  bool had_report = false;
  // With the input from a file, no typed line is on the screen: the prompts run together.
  EXPECT_EQ(before_time_report(r.out, &had_report), lines(kPrompts + "\n" + GetParam().pairs));
  EXPECT_TRUE(had_report) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Inputs, ProgramRun,
    ::testing::Values(
        RunCase{"OneLine", "1 300\n", kLine220},
        RunCase{"TwoLinesEndingInCrLf", "1\r\n300\r\n", kLine220},
        RunCase{"TextAfterTheSecondBoundStaysUnread", "219\n220 junk\n\xB1\xB1\n", kLine220},
        // A Ctrl+Z ends the input of a Windows text stream; elsewhere it is a byte no number
        // contains. Either way nothing after it is read.
        RunCase{"CtrlZAfterTheBounds", "1 300\x1A" "5 5 junk\n", kLine220},
        RunCase{"NoPairs", "0 1\n", ""},
        RunCase{"TopOfTheRange", "4294967294\n4294967295\n", ""},
        RunCase{"PartnerAbove32Bits", "3331018845 3331018846\n", "  3331018845  4356521379\n"}),
    [](const ::testing::TestParamInfo<RunCase>& param) { return std::string(param.param.name); });
// clang-format on

struct RejectCase {
  const char* name;
  std::string input;
};

std::ostream& operator<<(std::ostream& os, const RejectCase& c) { return os << c.name; }

class ProgramReject : public ::testing::TestWithParam<RejectCase> {};

TEST_P(ProgramReject, WritesTheErrorAndExitsWithZero) {
  const ProcessResult r = run_process({kProgram}, GetParam().input);
  EXPECT_EQ(r.out, lines(kPrompts));
  EXPECT_EQ(r.err, lines(kError));
  EXPECT_EQ(r.exit_status, 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Inputs, ProgramReject,
    ::testing::Values(RejectCase{"EqualBounds", "5 5\n"}, RejectCase{"Reversed", "300\n1\n"},
                      RejectCase{"EmptyInput", ""}, RejectCase{"OneBound", "7\n"},
                      RejectCase{"CtrlZFirst", "\x1A" "1 300\n"}),
    [](const ::testing::TestParamInfo<RejectCase>& param) { return std::string(param.param.name); });
// clang-format on

TEST(Program, ArgumentsAreIgnored) {
  const ProcessResult plain = run_process({kProgram}, "219 220\n");
  const ProcessResult with_args = run_process({kProgram, "--help", "-x", "5", "300"}, "219 220\n");
  bool had_report = false;
  EXPECT_EQ(before_time_report(with_args.out, &had_report),
            before_time_report(plain.out, &had_report));
  EXPECT_TRUE(had_report);
  EXPECT_EQ(with_args.err, "");
  EXPECT_EQ(with_args.exit_status, 0);
}

// Hostile input: nothing crashes, hangs or changes the exit status.
TEST(HostileInput, OddBytesWhereANumberShouldBegin) {
  // Whole literals: GCC 12 takes `"\x80" + std::string(...)` for an overlapping copy
  // (-Wrestrict, a false positive).
  using namespace std::string_literals;
  // clang-format off
  const std::array inputs{"\0" "5 300\n"s, "\x80" "1 300\n"s, "\xB1" "1 300\n"s,
                          "\xFF" "1 300\n"s, "1 \0" "300\n"s};
  // clang-format on
  for (const std::string& input : inputs) {
    const ProcessResult r = run_process({kProgram}, input);
    EXPECT_EQ(r.out, lines(kPrompts)) << ::testing::PrintToString(input);
    EXPECT_EQ(r.err, lines(kError));
    EXPECT_EQ(r.exit_status, 0);
  }
}

TEST(HostileInput, TenMegabytesOfWhiteSpaceBeforeTheNumbers) {
  std::string input;
  for (int i = 0; i < 10 * 1024 * 1024 / 4; ++i) input += " \t\n\r";
  input += "219\n";
  input += std::string(std::size_t{1} << 20, '\n');
  input += "220\n";
  const ProcessResult r = run_process({kProgram}, input);
  bool had_report = false;
  EXPECT_EQ(before_time_report(r.out, &had_report), lines(kPrompts + "\n" + kLine220));
  EXPECT_TRUE(had_report);
  EXPECT_EQ(r.exit_status, 0);
}

TEST(HostileInput, EndingAtEveryByteOfABound) {
  // Every prefix of "  -0x1F 0x" leaves a bound unread or the end at 0, so each is rejected.
  const std::string bound = "  -0x1F 0x";
  for (std::size_t size = 0; size <= bound.size(); ++size) {
    const ProcessResult r = run_process({kProgram}, bound.substr(0, size));
    EXPECT_EQ(r.out, lines(kPrompts)) << size;
    EXPECT_EQ(r.err, lines(kError)) << size;
    EXPECT_EQ(r.exit_status, 0) << size;
  }
  // Completed by a second bound above it, the same text makes an interval.
  const ProcessResult r = run_process({kProgram}, "  -0x1F -0X1e\n");
  bool had_report = false;
  EXPECT_EQ(before_time_report(r.out, &had_report), lines(kPrompts + "\n"));
  EXPECT_TRUE(had_report);
}

#ifndef _WIN32

TEST(HostileInput, MillionDigitNumberIsConsumedAndFails) {
  // The second bound shows that all digits were consumed: it is read after them.
  const ProcessResult r = run_process({kProgram}, std::string(1'000'000, '9') + " 5\n");
  EXPECT_EQ(r.out, kPrompts);
  EXPECT_EQ(r.err, kError);
  EXPECT_EQ(r.exit_status, 0);
}

TEST(HostileInput, LongNumberIsReadInConstantMemory) {
  // Thirty-two million digits, written straight to a file so that this process stays small.
  char path[] = "/tmp/quorvane-digits-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string block(1 << 20, '7');
  for (int i = 0; i < 32; ++i) ASSERT_EQ(write(fd, block.data(), block.size()), 1 << 20);
  close(fd);
  const ProcessResult small = run_process({kProgram}, "1234567\n");
  const ProcessResult huge = run_process({kProgram}, "", {.input_path = path});
  unlink(path);
  EXPECT_EQ(huge.err, kError);
  EXPECT_EQ(huge.exit_status, 0);
  // Holding the digits or their value would take megabytes.
  EXPECT_LT(huge.max_rss_kib, small.max_rss_kib + 4096) << small.max_rss_kib;
}

// Streams that fail: nothing is reported, the exit status stays 0, the other stream still works.
TEST(FailingStreams, OutputToAFullDevice) {
  const ProcessResult r = run_process({kProgram}, "1 300\n", {.out = Stream::kFull});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 0);
}

TEST(FailingStreams, OutputClosed) {
  const ProcessResult r = run_process({kProgram}, "1 300\n", {.out = Stream::kClosed});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
}

TEST(FailingStreams, OutputToAPipeWithoutReaderIsNotKilledBySigpipe) {
  const ProcessResult r = run_process({kProgram}, "1 300\n", {.out = Stream::kBrokenPipe});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
}

TEST(FailingStreams, DeadOutputLeavesTheErrorMessage) {
  const ProcessResult r = run_process({kProgram}, "5 5\n", {.out = Stream::kFull});
  EXPECT_EQ(r.err, kError);
  EXPECT_EQ(r.exit_status, 0);
}

TEST(FailingStreams, ErrorStreamClosedOnTheErrorPath) {
  const ProcessResult r = run_process({kProgram}, "5 5\n", {.err = Stream::kClosed});
  EXPECT_EQ(r.out, kPrompts);
  EXPECT_EQ(r.exit_status, 0);
}

TEST(FailingStreams, ErrorStreamToAPipeWithoutReader) {
  const ProcessResult r = run_process({kProgram}, "5 5\n", {.err = Stream::kBrokenPipe});
  EXPECT_EQ(r.out, kPrompts);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 0);
}

TEST(FailingStreams, InputClosedOrEmptyRejectsTheInterval) {
  for (const Stream in : {Stream::kClosed, Stream::kNull}) {
    const ProcessResult r = run_process({kProgram}, "1 300\n", {.in = in});
    EXPECT_EQ(r.out, kPrompts);
    EXPECT_EQ(r.err, kError);
    EXPECT_EQ(r.exit_status, 0);
  }
}

#endif

}  // namespace
}  // namespace quorvane::testing
