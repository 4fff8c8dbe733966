// The Windows program in a Wine console on a pseudo-terminal, typed at as a person would, under
// several console code pages. A native program, run by the Windows build's tests as
//   wine_console_tests [GoogleTest flags] PROGRAM.exe EMULATOR...
// from the folder that holds PROGRAM.exe, where EMULATOR is the command that starts Wine.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "expected_output.h"
#include "terminal.h"

namespace quorvane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string g_program;                // PROGRAM.exe
std::vector<std::string> g_emulator;  // the command that starts Wine

constexpr milliseconds kPatience(30'000);  // Wine starts slowly on a busy machine
constexpr milliseconds kQuiet(500);

// `screen` as text: Wine's console hands the terminal UTF-8 with cursor control in between.
// Carriage returns and escape sequences are dropped, except that a cursor step to the right
// (CSI n C, which Wine writes for trailing blanks) stands for n blanks. An unfinished sequence at
// the end is left out.
std::string text_of(std::string_view screen) {
  std::string text;
  std::size_t at = 0;
  while (at < screen.size()) {
    const char byte = screen[at];
    if (byte == '\r') {
      ++at;
    } else if (byte != '\x1B') {
      text += byte;
      ++at;
    } else if (at + 1 < screen.size() && screen[at + 1] == '[') {
      // CSI: parameters and intermediates, then one final byte from '@' to '~'.
      std::size_t end = at + 2;
      while (end < screen.size() && (screen[end] < '@' || screen[end] > '~')) ++end;
      if (end == screen.size()) break;
      if (screen[end] == 'C') {
        const std::string count(screen.substr(at + 2, end - at - 2));
        text.append(count.empty() ? 1 : std::strtoul(count.c_str(), nullptr, 10), ' ');
      }
      at = end + 1;
    } else if (at + 1 < screen.size() && screen[at + 1] == ']') {
      // OSC: ends with BEL or ESC backslash.
      const std::size_t bel = screen.find('\a', at);
      const std::size_t st = screen.find("\x1B\\", at);
      if (bel == std::string_view::npos && st == std::string_view::npos) break;
      at = bel < st ? bel + 1 : st + 2;
    } else {
      at += 2;  // any other escape is two bytes
    }
  }
  return text;
}

const std::string kHead = std::string(kBanner) + kFirstPrompt;

// The program in a console of code page `code_page`, started by cmd as a user would start it.
class WineConsole {
 public:
  explicit WineConsole(int code_page) : term_(command(code_page), environment()) {}

  void type(std::string_view keys) { term_.type(keys); }

  // Waits for the banner and the first prompt, and for the console to read keys: it takes the
  // terminal out of line mode only when the program first reads, and keys typed before that
  // reach it through the terminal's own line editing.
  bool wait_for_prompt() {
    if (!wait_for(kHead, kPatience)) return false;
    const auto deadline = steady_clock::now() + kPatience;
    while (term_.line_mode()) {
      if (steady_clock::now() >= deadline) return false;
      term_.read_some(milliseconds(20));
    }
    return true;
  }

  // Reads the screen until its text holds `text` after everything matched so far.
  bool wait_for(std::string_view text, milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
      const std::string shown = text_of(term_.screen());
      const std::size_t at = shown.find(text, matched_);
      if (at != std::string::npos) {
        matched_ = at + text.size();
        return true;
      }
      if (steady_clock::now() >= deadline) return false;
      term_.read_some(milliseconds(50));
    }
  }

  [[nodiscard]] std::string text() const { return text_of(term_.screen()); }
  Terminal& terminal() { return term_; }

 private:
  static std::vector<std::string> command(int code_page) {
    std::vector<std::string> argv = g_emulator;
    argv.insert(argv.end(),
                {"cmd", "/c", "chcp " + std::to_string(code_page) + " >nul & " + g_program});
    return argv;
  }

  // Wine's own settings (its prefix, its debug channels) come from the caller; the locale is set
  // here, so that Wine speaks UTF-8 to the terminal whatever the caller's environment says.
  static std::vector<std::string> environment() {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view name(*entry);
      if (!name.starts_with("LC_") && !name.starts_with("LANG")) env.emplace_back(*entry);
    }
    env.emplace_back("LC_ALL=C.UTF-8");
    return env;
  }

  Terminal term_;
  std::size_t matched_ = 0;
};

class CodePage : public ::testing::TestWithParam<int> {};

TEST_P(CodePage, WaitsAtThePromptAndOneLineGivesTheShadedPairsAndTheTime) {
  WineConsole console(GetParam());
  ASSERT_TRUE(console.wait_for_prompt()) << ::testing::PrintToString(console.text());
  EXPECT_TRUE(console.terminal().stays_quiet(kQuiet));
  EXPECT_EQ(console.text(), kHead);

  console.type("1 10000\r");
  // The typed line is echoed; the second prompt is answered from it.
  const std::string pairs = with_shade_block(kLines10000);
  ASSERT_TRUE(console.wait_for("1 10000\n" + std::string(kEndPrompt) + "\n" + pairs, kPatience))
      << ::testing::PrintToString(console.text());
  ASSERT_TRUE(console.wait_for(kLegend, kPatience)) << ::testing::PrintToString(console.text());
  EXPECT_TRUE(exited_with_zero(console.terminal().wait_exit(kPatience)));

  const std::string text = console.text();
  EXPECT_TRUE(std::regex_search(text, std::regex(time_report_at_end())))
      << ::testing::PrintToString(text);
}

TEST_P(CodePage, CtrlZThenEnterAtTheFirstPromptEndsTheInput) {
  WineConsole console(GetParam());
  ASSERT_TRUE(console.wait_for_prompt()) << ::testing::PrintToString(console.text());
  console.type("\x1A\r");
  // The console echoes Ctrl+Z as ^Z; both reads fail and the interval is rejected.
  ASSERT_TRUE(console.wait_for("^Z\n" + std::string(kEndPrompt) + kError, kPatience))
      << ::testing::PrintToString(console.terminal().screen());
  EXPECT_TRUE(exited_with_zero(console.terminal().wait_exit(kPatience)));
  EXPECT_EQ(console.text(), kHead + "^Z\n" + kEndPrompt + kError);
}

INSTANTIATE_TEST_SUITE_P(Wine, CodePage, ::testing::Values(437, 850, 866, 1252, 65001),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return "CP" + std::to_string(param.param);
                         });

}  // namespace
}  // namespace quorvane::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc < 3) {
    (void)std::fprintf(stderr, "usage: %s [GoogleTest flags] PROGRAM.exe EMULATOR...\n", argv[0]);
    return 2;
  }
  quorvane::testing::g_program = argv[1];
  quorvane::testing::g_emulator.assign(argv + 2, argv + argc);
  return RUN_ALL_TESTS();
}
