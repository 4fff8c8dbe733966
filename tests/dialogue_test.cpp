#include "console/dialogue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "expected_output.h"
#include "memory_streams.h"

namespace quorvane {
namespace {

using namespace quorvane::testing;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A run of the dialogue over in-memory streams, with a clock that advances by `step` per reading.
struct DialogueRun {
  std::string out;
  std::string err;
  int status = -1;
  int clock_readings = 0;
  std::vector<std::string> out_at_each_request;  // what was written when input was asked for
};

DialogueRun run(std::vector<std::string> chunks, milliseconds step = milliseconds(15)) {
  DialogueRun r;
  ReadBytes chunks_read = chunked_input(std::move(chunks));
  ByteSource in([&r, chunks_read](unsigned char* buffer, std::size_t capacity) {
    r.out_at_each_request.push_back(r.out);
    return chunks_read(buffer, capacity);
  });
  OutputStream out(append_to(r.out), unexpected_failure);
  OutputStream err(append_to(r.err), unexpected_failure);
  r.status = run_dialogue(
      in, out, err, [&r, step] { return steady_clock::time_point(step * r.clock_readings++); });
  return r;
}

TEST(Dialogue, WholeRunOver1To300) {
  const DialogueRun r = run({"1 300\n"});
  EXPECT_EQ(r.out, kPrompts + "\n" + kLine220 + time_report("00:00:00:15"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.clock_readings, 2);
}

// Each prompt is written before the input is asked for.
TEST(Dialogue, EachPromptPrecedesItsRead) {
  const DialogueRun r = run({"1\n", "300\n"});
  ASSERT_EQ(r.out_at_each_request.size(), 2u);
  EXPECT_EQ(r.out_at_each_request[0], std::string(kBanner) + kFirstPrompt);
  EXPECT_EQ(r.out_at_each_request[1], kPrompts);
  EXPECT_EQ(r.out, kPrompts + "\n" + kLine220 + time_report("00:00:00:15"));
}

TEST(Dialogue, OneLineAnswersBothPrompts) {
  const DialogueRun r = run({"1 300\n", "never read\n"});
  EXPECT_EQ(r.out_at_each_request.size(), 1u);
  EXPECT_NE(r.out.find(kLine220), std::string::npos);
}

struct RejectedCase {
  const char* name;
  std::vector<std::string> input;
  const char* why;
};

std::ostream& operator<<(std::ostream& os, const RejectedCase& c) { return os << c.why; }

std::string case_name(const ::testing::TestParamInfo<RejectedCase>& info) {
  return info.param.name;
}

class Rejected : public ::testing::TestWithParam<RejectedCase> {};

// A rejected interval: only the error is written, and the dialogue ends with zero.
TEST_P(Rejected, ErrorOnly) {
  const DialogueRun r = run(GetParam().input);
  EXPECT_EQ(r.out, kPrompts);  // no empty line, no search, no time report
  EXPECT_EQ(r.err, kError);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.clock_readings, 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Input, Rejected,
    ::testing::Values(RejectedCase{"EqualBounds", {"5 5\n"}, "equal bounds"},
                      RejectedCase{"Reversed", {"300\n", "1\n"}, "first above end"},
                      RejectedCase{"EndAtFirst", {}, "end of input at the first prompt"},
                      RejectedCase{"EndAtSecond", {"7\n"}, "end of input at the second prompt"},
                      RejectedCase{"NoNumber", {"abc 5\n"}, "no number"},
                      RejectedCase{"LeftoverX", {"0x 5\n"},
                                   "the x left by 0x fails the second read"},
                      RejectedCase{"FirstTooBig", {"4294967296 5\n"}, "first bound too large"}),
    case_name);
// clang-format on

// An empty interval writes only the time report.
TEST(Dialogue, EmptyIntervalWritesTimeOnly) {
  const DialogueRun r = run({"0 1\n"});
  EXPECT_EQ(r.out, kPrompts + "\n" + time_report("00:00:00:15"));
}

// Octal, hexadecimal and signed bounds make the interval.
TEST(Dialogue, NotationsAndSignsApply) {
  const DialogueRun r = run({"0333 -0xfffffed6\n"});  // 219 and 298
  EXPECT_EQ(r.out, kPrompts + "\n" + kLine220 + time_report("00:00:00:15"));
}

TEST(ReportPair, WritesTheLineInOneWrite) {
  std::vector<std::string> writes;
  OutputStream out(
      [&writes](std::string_view bytes) {
        writes.emplace_back(bytes);
        return 0;
      },
      unexpected_failure);
  report_pair(out, 220, 284);
  report_pair(out, 4000783984u, 4001351168u);
  report_pair(out, 1, 15150635136u);  // a partner longer than its field is written whole
  EXPECT_EQ(writes, (std::vector<std::string>{kLine220, "  4000783984  4001351168\n",
                                              "  \xB1\xB1\xB1\xB1\xB1\xB1\xB1\xB1\xB1"
                                              "1  15150635136\n"}));
}

}  // namespace
}  // namespace quorvane
