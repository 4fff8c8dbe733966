// Tests of the built program as a process with redirected standard streams.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "expected_output.h"
#include "process.h"

namespace quorvane::testing {
namespace {

const std::string kProgram = QUORVANE_PROGRAM;

// Everything up to the time report; the time line itself depends on the machine.
std::string without_time_report(const std::string& out, bool* had_report) {
  static const std::regex report(
      "\nTime: [0-9]{2,}:[0-5][0-9]:[0-5][0-9]:[0-9]{1,3}\n      \\^H \\^M \\^S \\^Milliseconds\n$");
  std::smatch match;
  *had_report = std::regex_search(out, match, report);
  return *had_report ? out.substr(0, static_cast<std::size_t>(match.position(0))) : out;
}

TEST(Program, RedirectedLineRunsTheWholeDialogue) {
  const ProcessResult r = run_process({kProgram}, "1 300\n");
  bool had_report = false;
  // With the input from a file, the typed line is not on the screen: the prompts run together.
  EXPECT_EQ(without_time_report(r.out, &had_report),
            std::string(kBanner) + kFirstPrompt + kEndPrompt + "\n" + kLine220);
  EXPECT_TRUE(had_report) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
}

TEST(Program, RejectedIntervalWritesTheErrorAndExitsWithZero) {
  const ProcessResult r = run_process({kProgram}, "300\n1\n");
  EXPECT_EQ(r.out, std::string(kBanner) + kFirstPrompt + kEndPrompt);
  EXPECT_EQ(r.err, kError);
  EXPECT_EQ(r.exit_status, 0);
}

TEST(Program, EmptyInputEndsInTheErrorWithZero) {
  const ProcessResult r = run_process({kProgram}, "");
  EXPECT_EQ(r.out, std::string(kBanner) + kFirstPrompt + kEndPrompt);
  EXPECT_EQ(r.err, kError);
  EXPECT_EQ(r.exit_status, 0);
}

TEST(Program, ArgumentsAreIgnored) {
  const ProcessResult plain = run_process({kProgram}, "219 220\n");
  const ProcessResult with_args = run_process({kProgram, "--help", "-x", "5", "300"}, "219 220\n");
  bool had_report = false;
  EXPECT_EQ(without_time_report(with_args.out, &had_report),
            without_time_report(plain.out, &had_report));
  EXPECT_TRUE(had_report);
  EXPECT_EQ(with_args.err, "");
  EXPECT_EQ(with_args.exit_status, 0);
}

TEST(Program, TopOfTheRangeEndsNormally) {
  const ProcessResult r = run_process({kProgram}, "4294967294\n4294967295\n");
  bool had_report = false;
  EXPECT_EQ(without_time_report(r.out, &had_report),
            std::string(kBanner) + kFirstPrompt + kEndPrompt + "\n");
  EXPECT_TRUE(had_report);
  EXPECT_EQ(r.exit_status, 0);
}

TEST(Program, LeavesTextAfterTheSecondBoundUnread) {
  // The input after the second number is never consumed, and it changes nothing.
  const ProcessResult r = run_process({kProgram}, "219\n220 junk\n\xB1\xB1\n");
  bool had_report = false;
  EXPECT_EQ(without_time_report(r.out, &had_report),
            std::string(kBanner) + kFirstPrompt + kEndPrompt + "\n" + kLine220);
  EXPECT_EQ(r.exit_status, 0);
}

}  // namespace
}  // namespace quorvane::testing
