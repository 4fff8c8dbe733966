#include "timing/run_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "expected_output.h"
#include "memory_streams.h"

namespace quorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct ReportCase {
  milliseconds duration;
  std::string time;  // as the time line shows it
};

std::ostream& operator<<(std::ostream& os, const ReportCase& c) {
  return os << c.duration.count() << " ms";
}

class TimeReport : public ::testing::TestWithParam<ReportCase> {};

// The lines of each report: an empty line, the time line and the legend. Each report is also one
// that the tests' definition of the form accepts, which holds the definition to what the program
// writes.
TEST_P(TimeReport, Lines) {
  std::string text;
  OutputStream out(testing::append_to(text), testing::unexpected_failure);
  report_time(out, split_elapsed(GetParam().duration));
  EXPECT_EQ(text, testing::time_report(GetParam().time));
  EXPECT_TRUE(std::regex_match(text, std::regex(testing::time_report_at_end())));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Elapsed, TimeReport,
    ::testing::Values(
        ReportCase{milliseconds(0), "00:00:00:0"},          // under a millisecond
        ReportCase{milliseconds(7), "00:00:00:7"},          // milliseconds unpadded
        ReportCase{milliseconds(45), "00:00:00:45"},
        ReportCase{milliseconds(999), "00:00:00:999"},
        ReportCase{milliseconds(65'007), "00:01:05:7"},
        ReportCase{milliseconds(3'599'999), "00:59:59:999"},
        ReportCase{milliseconds(3'600'000), "01:00:00:0"},  // exactly one hour
        ReportCase{milliseconds(359'999'999), "99:59:59:999"},
        ReportCase{milliseconds(360'000'000), "100:00:00:0"},
        ReportCase{milliseconds(-5), "00:00:00:0"}),        // never negative
    [](const ::testing::TestParamInfo<ReportCase>& param) {
      const auto ms = param.param.duration.count();
      return (ms < 0 ? "Minus" + std::to_string(-ms) : std::to_string(ms)) + "ms";
    });
// clang-format on

// Time lines the program never writes are rejected.
TEST(TimeLineForm, RejectsMalformedLines) {
  for (const char* line : {"Time: 0:00:00:0", "Time: 000:00:00:0", "Time: 00:60:00:0",
                           "Time: 00:00:60:0", "Time: 00:0:00:0", "Time: 00:00:00:1000",
                           "Time: 00:00:00:007", "Time: 00:00:00:", "Time: 00:00:00"}) {
    EXPECT_FALSE(std::regex_match(line, testing::kTimeLine)) << line;
  }
}

// Between start and stop, on its own clock.
TEST(RunTimer, MeasuresStartToStop) {
  std::vector<steady_clock::time_point> readings = {
      steady_clock::time_point(milliseconds(86'399'990)),  // just before a day's end
      steady_clock::time_point(milliseconds(86'399'990 + 3'725'042))};
  std::size_t next = 0;
  RunTimer timer([&] { return readings.at(next++); });
  timer.start();
  const ElapsedTime elapsed = timer.stop();
  EXPECT_EQ(next, 2u);
  EXPECT_EQ(elapsed.hours, 1u);
  EXPECT_EQ(elapsed.minutes, 2u);
  EXPECT_EQ(elapsed.seconds, 5u);
  EXPECT_EQ(elapsed.milliseconds, 42u);
}

TEST(RunTimer, TruncatesToWholeMs) {
  std::vector<steady_clock::time_point> readings = {
      steady_clock::time_point(std::chrono::microseconds(100)),
      steady_clock::time_point(std::chrono::microseconds(100 + 7'999))};
  std::size_t next = 0;
  RunTimer timer([&] { return readings.at(next++); });
  timer.start();
  EXPECT_EQ(timer.stop().milliseconds, 7u);
}

// Assertions are live where NDEBUG is not defined: in the sanitizer, fuzz and Debug builds.
#ifndef NDEBUG
// A field beyond its range is caught.
TEST(TimeReportDeathTest, BadFieldIsCaught) {
  std::string text;
  OutputStream out(testing::append_to(text), testing::unexpected_failure);
  EXPECT_DEATH(report_time(out, {.hours = 0, .minutes = 60}), "minutes < 60");
  EXPECT_DEATH(report_time(out, {.hours = 0, .seconds = 60}), "seconds < 60");
  EXPECT_DEATH(report_time(out, {.hours = 0, .milliseconds = 1000}), "milliseconds < 1000");
}
#endif

}  // namespace
}  // namespace quorvane
