// The program on a pseudo-terminal, typed at as a person would.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "expected_output.h"
#include "launch.h"
#include "terminal.h"

namespace quorvane::testing {
namespace {

using std::chrono::milliseconds;

const std::string kProgram = QUORVANE_PROGRAM;
constexpr milliseconds kPatience(10'000);  // generous: the machine may be busy
constexpr milliseconds kQuiet(300);

// The program's only environment: a locale whose character set is UTF-8, set here so that the
// tests do not depend on the environment they run in.
const std::vector<std::string> kUtf8Locale = {"LC_ALL=C.UTF-8"};

// `text` as a terminal shows it: each line feed as CR LF.
std::string on_terminal(std::string_view text) {
  std::string shown;
  for (const char byte : text) {
    if (byte == '\n') shown += '\r';
    shown += byte;
  }
  return shown;
}

// The fill shows as the shade block U+2592 only under a UTF-8 locale.
const std::string kRawLine220 = on_terminal(kLine220);
const std::string kBlockLine220 = with_shade_block(kRawLine220);
const std::string kHead = on_terminal(std::string(kBanner) + kFirstPrompt);

// Waits at each prompt, and searches after the second line.
TEST(Terminal, WaitsAtEachPrompt) {
  Terminal term(launch_command({kProgram}), kUtf8Locale);
  ASSERT_TRUE(term.wait_for(kHead, kPatience)) << term.screen();
  EXPECT_TRUE(term.stays_quiet(kQuiet));
  EXPECT_EQ(term.screen(), kHead);

  term.type("1\n");
  ASSERT_TRUE(term.wait_for("1\r\n    end: ", kPatience)) << term.screen();
  EXPECT_TRUE(term.stays_quiet(kQuiet));

  term.type("300\n");
  ASSERT_TRUE(term.wait_for("300\r\n\r\n" + kBlockLine220, kPatience)) << term.screen();
  ASSERT_TRUE(term.wait_for(on_terminal(kLegend), kPatience)) << term.screen();
  EXPECT_TRUE(exited_with_zero(term.wait_exit(kPatience)));
  // The pair line, then the time report, and nothing after it.
  EXPECT_TRUE(
      std::regex_search(term.screen(), std::regex(kBlockLine220 + time_report_at_end("\r\n"))))
      << ::testing::PrintToString(term.screen());
}

TEST(Terminal, OneLineAnswersBothPrompts) {
  Terminal term(launch_command({kProgram}), kUtf8Locale);
  ASSERT_TRUE(term.wait_for(kHead, kPatience));
  term.type("1 300\n");
  // The echoed line, then the second prompt with nothing typed after it.
  ASSERT_TRUE(term.wait_for("1 300\r\n    end: \r\n" + kBlockLine220, kPatience)) << term.screen();
  EXPECT_TRUE(exited_with_zero(term.wait_exit(kPatience)));
}

// The pairs appear while the search runs, and Ctrl+C ends it.
TEST(Terminal, CtrlCEndsTheSearch) {
  Terminal term(launch_command({kProgram}), kUtf8Locale);
  ASSERT_TRUE(term.wait_for(kHead, kPatience));
  term.type("1 4294967295\n");
  ASSERT_TRUE(term.wait_for(kBlockLine220, milliseconds(2'000))) << term.screen();
  ASSERT_TRUE(term.wait_for("6368\r\n", milliseconds(2'000))) << term.screen();
  ASSERT_TRUE(term.running());

  term.type("\x03");
  const int status = term.wait_exit(kPatience);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_EQ(term.screen().find("Time:"), std::string::npos);
}

TEST(Terminal, CtrlCEndsTheWaitAtAPrompt) {
  Terminal term(launch_command({kProgram}), kUtf8Locale);
  ASSERT_TRUE(term.wait_for(kHead, kPatience));
  term.type("\x03");
  const int status = term.wait_exit(kPatience);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
}

// An end of input at the first prompt rejects the interval.
TEST(Terminal, EndAtFirstPromptRejects) {
  Terminal term(launch_command({kProgram}), kUtf8Locale);
  ASSERT_TRUE(term.wait_for(kHead, kPatience));
  term.type("\x04");
  ASSERT_TRUE(term.wait_for("    end: Error: interval incorrect!\r\n", kPatience)) << term.screen();
  EXPECT_TRUE(exited_with_zero(term.wait_exit(kPatience)));
}

// An end of input right after a number ends only that read.
TEST(Terminal, EndAfterNumberEndsOneRead) {
  Terminal term(launch_command({kProgram}), kUtf8Locale);
  ASSERT_TRUE(term.wait_for(kHead, kPatience));
  term.type("123\x04");                          // the line goes to the program without a line end
  ASSERT_TRUE(term.wait_for("123", kPatience));  // the echo
  EXPECT_TRUE(term.stays_quiet(kQuiet)) << term.screen();  // the number may go on
  term.type("\x04");                                       // the end of input completes 123
  ASSERT_TRUE(term.wait_for("    end: ", kPatience)) << term.screen();
  EXPECT_EQ(term.screen(), kHead + "123    end: ");
  EXPECT_TRUE(term.stays_quiet(kQuiet));  // the second read waits for the terminal again
  term.type("500\n");
  ASSERT_TRUE(term.wait_for("500\r\n\r\n" + kBlockLine220, kPatience)) << term.screen();
  EXPECT_TRUE(exited_with_zero(term.wait_exit(kPatience)));
}

struct LocaleCase {
  const char* name;
  std::vector<std::string> environment;
  bool utf8;  // whether the locale's character set is UTF-8
};

std::ostream& operator<<(std::ostream& os, const LocaleCase& c) { return os << c.name; }

class Fill : public ::testing::TestWithParam<LocaleCase> {};

// The fill is the shade block only under a locale whose character set is UTF-8.
TEST_P(Fill, ShadeIfUtf8) {
  Terminal term(launch_command({kProgram}), GetParam().environment);
  ASSERT_TRUE(term.wait_for(kHead, kPatience)) << term.screen();
  term.type("219 220\n");
  const std::string& line = GetParam().utf8 ? kBlockLine220 : kRawLine220;
  ASSERT_TRUE(term.wait_for("219 220\r\n    end: \r\n" + line, kPatience))
      << ::testing::PrintToString(term.screen());
  EXPECT_TRUE(exited_with_zero(term.wait_exit(kPatience)));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Locale, Fill,
    ::testing::Values(
        LocaleCase{"NoLocaleSet", {}, false},
        LocaleCase{"C", {"LC_ALL=C"}, false},
        LocaleCase{"Posix", {"LANG=POSIX"}, false},
        LocaleCase{"CUtf8", {"LC_ALL=C.UTF-8"}, true},
        LocaleCase{"LangUtf8", {"LANG=C.UTF-8"}, true},
        LocaleCase{"CtypeUtf8", {"LANG=C", "LC_CTYPE=C.UTF-8"}, true},
        LocaleCase{"LcAllWins", {"LANG=C.UTF-8", "LC_ALL=C"}, false},  // LC_ALL overrides LANG
        LocaleCase{"UnknownUtf8", {"LC_ALL=xx_XX.UTF-8"}, false}),    // falls back to C
    [](const ::testing::TestParamInfo<LocaleCase>& param) { return std::string(param.param.name); });
// clang-format on

}  // namespace
}  // namespace quorvane::testing
