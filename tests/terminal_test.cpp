// The program on a pseudo-terminal, typed at as a person would.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "terminal.h"

namespace quorvane::testing {
namespace {

using std::chrono::milliseconds;

const std::string kProgram = QUORVANE_PROGRAM;
constexpr milliseconds kPatience(10'000);  // generous: the machine may be busy
constexpr milliseconds kQuiet(300);

// On a terminal each line feed shows as CR LF and the fill as the shade block U+2592.
const std::string kShade7 =
    "\xE2\x96\x92\xE2\x96\x92\xE2\x96\x92\xE2\x96\x92\xE2\x96\x92\xE2\x96\x92\xE2\x96\x92";
const std::string kLine220 = "  " + kShade7 + "220  " + kShade7 + "284\r\n";
const std::string kHead =
    "Quorvane\r\nSearches an interval for amicable pairs by trial division.\r\nInterval\r\n"
    "  first: ";

bool exited_with_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

TEST(Terminal, WaitsAtEachPromptAndSearchesAfterTwoLines) {
  Terminal term(kProgram);
  ASSERT_TRUE(term.wait_for(kHead, kPatience)) << term.screen();
  EXPECT_TRUE(term.stays_quiet(kQuiet));
  EXPECT_EQ(term.screen(), kHead);

  term.type("1\n");
  ASSERT_TRUE(term.wait_for("1\r\n    end: ", kPatience)) << term.screen();
  EXPECT_TRUE(term.stays_quiet(kQuiet));

  term.type("300\n");
  ASSERT_TRUE(term.wait_for("300\r\n\r\n" + kLine220 + "\r\nTime: ", kPatience)) << term.screen();
  ASSERT_TRUE(term.wait_for("\r\n      ^H ^M ^S ^Milliseconds\r\n", kPatience)) << term.screen();
  EXPECT_TRUE(exited_with_zero(term.wait_exit(kPatience)));
}

TEST(Terminal, OneLineAnswersBothPrompts) {
  Terminal term(kProgram);
  ASSERT_TRUE(term.wait_for(kHead, kPatience));
  term.type("1 300\n");
  // The echoed line, then the second prompt with nothing typed after it.
  ASSERT_TRUE(term.wait_for("1 300\r\n    end: \r\n" + kLine220, kPatience)) << term.screen();
  EXPECT_TRUE(exited_with_zero(term.wait_exit(kPatience)));
}

TEST(Terminal, PairsAppearDuringTheSearchAndCtrlCEndsIt) {
  Terminal term(kProgram);
  ASSERT_TRUE(term.wait_for(kHead, kPatience));
  term.type("1 4294967295\n");
  ASSERT_TRUE(term.wait_for(kLine220, milliseconds(2'000))) << term.screen();
  ASSERT_TRUE(term.wait_for("6368\r\n", milliseconds(2'000))) << term.screen();
  ASSERT_TRUE(term.running());

  term.type("\x03");
  const int status = term.wait_exit(kPatience);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_EQ(term.screen().find("Time:"), std::string::npos);
}

TEST(Terminal, CtrlCEndsTheWaitAtAPrompt) {
  Terminal term(kProgram);
  ASSERT_TRUE(term.wait_for(kHead, kPatience));
  term.type("\x03");
  const int status = term.wait_exit(kPatience);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
}

TEST(Terminal, EndOfInputAtTheFirstPromptRejectsTheInterval) {
  Terminal term(kProgram);
  ASSERT_TRUE(term.wait_for(kHead, kPatience));
  term.type("\x04");
  ASSERT_TRUE(term.wait_for("    end: Error: interval incorrect!\r\n", kPatience)) << term.screen();
  EXPECT_TRUE(exited_with_zero(term.wait_exit(kPatience)));
}

TEST(Terminal, EndOfInputAfterANumberEndsOnlyThatRead) {
  Terminal term(kProgram);
  ASSERT_TRUE(term.wait_for(kHead, kPatience));
  term.type("123\x04");                          // the line goes to the program without a line end
  ASSERT_TRUE(term.wait_for("123", kPatience));  // the echo
  EXPECT_TRUE(term.stays_quiet(kQuiet)) << term.screen();  // the number may go on
  term.type("\x04");                                       // the end of input completes 123
  ASSERT_TRUE(term.wait_for("    end: ", kPatience)) << term.screen();
  EXPECT_EQ(term.screen(), kHead + "123    end: ");
  EXPECT_TRUE(term.stays_quiet(kQuiet));  // the second read waits for the terminal again
  term.type("500\n");
  ASSERT_TRUE(term.wait_for("500\r\n\r\n" + kLine220, kPatience)) << term.screen();
  EXPECT_TRUE(exited_with_zero(term.wait_exit(kPatience)));
}

}  // namespace
}  // namespace quorvane::testing
