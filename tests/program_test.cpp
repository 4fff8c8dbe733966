// Tests of the built program as a process with redirected standard streams.

#include <gtest/gtest.h>

#include <regex>
#include <string>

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
  static const std::regex report(lines(
      "\nTime: [0-9]{2,}:[0-5][0-9]:[0-5][0-9]:[0-9]{1,3}\n      \\^H \\^M \\^S \\^Milliseconds\n$"));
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

INSTANTIATE_TEST_SUITE_P(
    Inputs, ProgramReject,
    ::testing::Values(RejectCase{"EqualBounds", "5 5\n"}, RejectCase{"Reversed", "300\n1\n"},
                      RejectCase{"EmptyInput", ""}, RejectCase{"OneBound", "7\n"},
                      RejectCase{"CtrlZFirst", "\x1A" "1 300\n"}),
    [](const ::testing::TestParamInfo<RejectCase>& param) { return std::string(param.param.name); });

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

#ifndef _WIN32

// Streams that fail: nothing is reported, the exit status stays 0, the other stream still works.
TEST(FailingStreams, OutputToAFullDevice) {
  const ProcessResult r =
      run_process({kProgram}, "1 300\n", {Stream::kFile, Stream::kFull, Stream::kFile});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 0);
}

TEST(FailingStreams, OutputClosed) {
  const ProcessResult r =
      run_process({kProgram}, "1 300\n", {Stream::kFile, Stream::kClosed, Stream::kFile});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
}

TEST(FailingStreams, OutputToAPipeWithoutReaderIsNotKilledBySigpipe) {
  const ProcessResult r =
      run_process({kProgram}, "1 300\n", {Stream::kFile, Stream::kBrokenPipe, Stream::kFile});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
}

TEST(FailingStreams, DeadOutputLeavesTheErrorMessage) {
  const ProcessResult r =
      run_process({kProgram}, "5 5\n", {Stream::kFile, Stream::kFull, Stream::kFile});
  EXPECT_EQ(r.err, kError);
  EXPECT_EQ(r.exit_status, 0);
}

TEST(FailingStreams, ErrorStreamClosedOnTheErrorPath) {
  const ProcessResult r =
      run_process({kProgram}, "5 5\n", {Stream::kFile, Stream::kFile, Stream::kClosed});
  EXPECT_EQ(r.out, kPrompts);
  EXPECT_EQ(r.exit_status, 0);
}

TEST(FailingStreams, ErrorStreamToAPipeWithoutReader) {
  const ProcessResult r =
      run_process({kProgram}, "5 5\n", {Stream::kFile, Stream::kFile, Stream::kBrokenPipe});
  EXPECT_EQ(r.out, kPrompts);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 0);
}

TEST(FailingStreams, InputClosedOrEmptyRejectsTheInterval) {
  for (const Stream in : {Stream::kClosed, Stream::kNull}) {
    const ProcessResult r = run_process({kProgram}, "1 300\n", {in, Stream::kFile, Stream::kFile});
    EXPECT_EQ(r.out, kPrompts);
    EXPECT_EQ(r.err, kError);
    EXPECT_EQ(r.exit_status, 0);
  }
}

#endif

}  // namespace
}  // namespace quorvane::testing
