// quorvane-parallel on a pseudo-terminal: its status line on standard error, on a narrow window
// and one that changes size, the pair lines as one run shows them there, and Ctrl+C.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "expected_output.h"
#include "process.h"
#include "terminal.h"

namespace quorvane::testing {
namespace {

using std::chrono::milliseconds;

const std::string kDriver = QUORVANE_DRIVER;
const std::string kProgram = QUORVANE_PROGRAM;
const std::string kEnv = "/usr/bin/env";    // runs the driver with the environment a test sets
constexpr milliseconds kPatience(120'000);  // generous: the machine may be busy
const std::string kShade = "\xE2\x96\x92";
// The path of the driver's tests that set their whole environment: GNU parallel, Python, sh.
const std::string kPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The lines that the terminal shows once `screen` has been written to it: a carriage return goes
// back to the start of the line, ESC [ K erases to its end, and text overwrites what is there. A
// character is a UTF-8 sequence or any other single byte. A terminal `width` columns wide (0: one
// of no width, that never wraps) wraps as most do: a character written with the cursor past the
// last column goes to the start of a new line, and the carriage return and erase that follow act
// on that line alone.
std::vector<std::string> rendered(const std::string& screen, std::size_t width = 0) {
  std::vector<std::vector<std::string>> lines(1);
  std::size_t column = 0;
  for (std::size_t at = 0; at < screen.size();) {
    auto& line = lines.back();
    if (screen.compare(at, 3, "\x1b[K") == 0) {
      line.resize(std::min(line.size(), column));
      at += 3;
    } else if (screen[at] == '\r') {
      column = 0;
      ++at;
    } else if (screen[at] == '\n') {
      lines.emplace_back();
      ++at;
    } else {
      std::size_t length = 1;
      if ((static_cast<unsigned char>(screen[at]) & 0xC0) == 0xC0) {
        while (at + length < screen.size() &&
               (static_cast<unsigned char>(screen[at + length]) & 0xC0) == 0x80) {
          ++length;
        }
      }
      if (width != 0 && column == width) {
        lines.emplace_back();
        column = 0;
      }
      auto& row = lines.back();
      if (row.size() <= column) row.resize(column + 1);
      row[column++] = screen.substr(at, length);
      at += length;
    }
  }
  std::vector<std::string> text;
  for (const auto& line : lines) {
    std::string joined;
    for (const auto& character : line) joined += character.empty() ? " " : character;
    text.push_back(joined);
  }
  return text;
}

// The pair lines of one run of the program over "first end", without their line ends, the fill
// written as `fill`.
std::vector<std::string> single_run_pairs(const std::string& bounds, const std::string& fill) {
  const ProcessResult run = run_process({kProgram}, bounds + "\n");
  const std::string prompts = kPrompts + "\n";
  std::smatch report_match;
  if (run.out.rfind(prompts, 0) != 0 ||
      !std::regex_search(run.out, report_match, std::regex(time_report_at_end()))) {
    return {"no single run"};
  }
  const auto report = static_cast<std::size_t>(report_match.position(0));
  std::vector<std::string> lines;
  std::size_t at = prompts.size();
  while (at < report) {
    const std::size_t end = run.out.find('\n', at);
    std::string line;
    for (const char c : run.out.substr(at, end - at))
      line += c == '\xB1' ? fill : std::string(1, c);
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// Checks that the terminal, `width` columns wide (0: of no width), shows one run's output after
// its prompts: an empty line, `pairs`, an empty line, the time line and the legend, with nothing
// else left on the screen. Each of those lines must fit the width.
void expect_one_run_on_screen(const std::string& screen, const std::vector<std::string>& pairs,
                              std::size_t width = 0) {
  std::vector<std::string> expected{""};
  expected.insert(expected.end(), pairs.begin(), pairs.end());
  expected.insert(expected.end(), {"", "TIME", std::string(kLegendLine), ""});
  std::vector<std::string> shown = rendered(screen, width);
  ASSERT_EQ(shown.size(), expected.size()) << screen;
  EXPECT_TRUE(std::regex_match(shown[shown.size() - 3], kTimeLine)) << shown[shown.size() - 3];
  shown[shown.size() - 3] = "TIME";
  EXPECT_EQ(shown, expected);
}

// A status line while searching, and the shade block under a UTF-8 locale.
TEST(DriverTerminal, StatusAndShadeInUtf8) {
  Terminal term({kEnv, "LC_ALL=C.UTF-8", kDriver, "1", "2000000", "2"});
  ASSERT_TRUE(exited_with_zero(term.wait_exit(kPatience))) << term.screen();
  const std::string& screen = term.screen();
  EXPECT_NE(screen.find("\x1b[Kslices done: 0 of 8"), std::string::npos) << screen;
  EXPECT_TRUE(std::regex_search(
      screen, std::regex("\x1b\\[Kslices done: [1-7] of 8, about [0-9]{2}:[0-5][0-9]:[0-5][0-9] "
                         "left")))
      << screen;
  expect_one_run_on_screen(screen, single_run_pairs("1 2000000", kShade));
}

TEST(DriverTerminal, RawFillWithoutUtf8) {
  Terminal term({kEnv, "LC_ALL=C", kDriver, "1", "10000", "2"});
  ASSERT_TRUE(exited_with_zero(term.wait_exit(kPatience))) << term.screen();
  // Some milliseconds of work: one slice, as many as starting tries is worth.
  EXPECT_NE(term.screen().find("slices done: 0 of 1"), std::string::npos) << term.screen();
  expect_one_run_on_screen(term.screen(), single_run_pairs("1 10000", "\xB1"));
}

// No status line when standard error is not the terminal.
TEST(DriverTerminal, NoStatusWithoutTty) {
  Terminal term(
      {kEnv, "LC_ALL=C.UTF-8", "/bin/sh", "-c", "exec \"$0\" 1 10000 2 2>/dev/null", kDriver});
  ASSERT_TRUE(exited_with_zero(term.wait_exit(kPatience))) << term.screen();
  EXPECT_EQ(term.screen().find('\x1b'), std::string::npos) << term.screen();
  expect_one_run_on_screen(term.screen(), single_run_pairs("1 10000", kShade));
}

// A status line written to the terminal: where in the screen its ESC [ K is, and its text.
struct Drawn {
  std::size_t at;
  std::string text;
};

// The status lines written in `screen`: each text after an ESC [ K, up to the next control
// character, that begins as a status line does (an erase is also followed by pair lines).
std::vector<Drawn> status_lines(const std::string& screen) {
  std::vector<Drawn> lines;
  for (std::size_t at = screen.find("\x1b[K"); at != std::string::npos;
       at = screen.find("\x1b[K", at + 3)) {
    const std::size_t end = screen.find_first_of("\r\n\x1b", at + 3);
    std::string text = screen.substr(at + 3, end - at - 3);
    if (text.rfind("slices done", 0) == 0) lines.push_back({at, std::move(text)});
  }
  return lines;
}

// The driver over [1, 1000000] on two jobs in slices of a fiftieth of a second, many of them, so
// that the status line is redrawn many times and soon tells the time left.
const std::vector<std::string> kManySlices{
    kEnv, "LC_ALL=C.UTF-8", "QUORVANE_PARALLEL_SLICE_SECONDS=0.02", kDriver, "1", "1000000", "2"};

// On 30 columns the status line is cut to 29, the last column left free, so that no terminal
// wraps it: each redraw takes back the whole line, and the run's output alone is left.
TEST(DriverTerminal, LastColumnLeftFree) {
  Terminal term(kManySlices, own_environment(), {.rows = 24, .columns = 30});
  ASSERT_TRUE(exited_with_zero(term.wait_exit(kPatience))) << term.screen();
  const std::vector<Drawn> lines = status_lines(term.screen());
  ASSERT_FALSE(lines.empty()) << term.screen();
  for (const Drawn& line : lines) EXPECT_LE(line.text.size(), 29U) << line.text;
  // The lines that tell the time left are longer than that: they were cut.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const Drawn& line) {
    return line.text.size() == 29;
  })) << term.screen();
  expect_one_run_on_screen(term.screen(), single_run_pairs("1 1000000", kShade), 30);
}

// A window narrowed from 80 columns to 24 while the run goes on: once the driver has seen it
// (the lines already on their way are as wide as before), every status line fits 23 columns.
TEST(DriverTerminal, StatusFollowsWidth) {
  Terminal term(kManySlices, own_environment(), {.rows = 24, .columns = 80});
  ASSERT_TRUE(term.wait_for("slices done: 0 of ", kPatience)) << term.screen();
  const std::size_t resized_at = term.screen().size();
  term.resize(24, 24);
  ASSERT_TRUE(exited_with_zero(term.wait_exit(kPatience))) << term.screen();
  const std::string after = term.screen().substr(resized_at);
  const std::vector<Drawn> lines = status_lines(after);
  // The first line cut to the new width; a line that tells the time left is longer.
  const auto cut = std::find_if(lines.begin(), lines.end(),
                                [](const Drawn& line) { return line.text.size() == 23; });
  ASSERT_TRUE(cut != lines.end()) << after;
  for (auto line = cut; line != lines.end(); ++line) {
    EXPECT_LE(line->text.size(), 23U) << line->text;
  }
  // Nothing of a status line is left on 24 columns from that line on.
  for (const std::string& row : rendered(after.substr(cut->at), 24)) {
    EXPECT_EQ(row.find("slices done"), std::string::npos) << after;
  }
}

// A process of the test's: its pid, its name and its state (R, S, T, ...).
struct Marked {
  int pid;
  std::string name;
  char state;
  int parent;
};

// The processes, zombies aside, whose environment holds `mark`.
std::vector<Marked> marked(const std::string& mark) {
  std::vector<Marked> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ_file(entry.path() / "environ");
    const std::string environ_text((std::istreambuf_iterator<char>(environ_file)),
                                   std::istreambuf_iterator<char>());
    if (environ_text.find(mark + '\0') == std::string::npos) continue;
    std::string stat_text;
    std::getline(std::ifstream(entry.path() / "stat"), stat_text);
    const std::size_t state = stat_text.rfind(") ");
    if (state == std::string::npos || stat_text[state + 2] == 'Z') continue;
    std::string name;
    std::getline(std::ifstream(entry.path() / "comm") >> std::ws, name);
    found.push_back(
        {std::stoi(pid), name, stat_text[state + 2], std::stoi(stat_text.substr(state + 4))});
  }
  return found;
}

// How many processes, zombies aside, have `mark` in their environment and, if `name` is given,
// the name `name`.
int marked_processes(const std::string& mark, const std::string& name = "") {
  const auto processes = marked(mark);
  return static_cast<int>(std::count_if(processes.begin(), processes.end(), [&](const Marked& p) {
    return name.empty() || p.name == name;
  }));
}

// Ctrl+C stops every slice and ends the driver by SIGINT.
TEST(DriverTerminal, CtrlCStopsEverySlice) {
  const std::string mark = "QUORVANE_TEST_MARK=" + std::to_string(getpid());
  // The driver's and GNU parallel's temporary files go here, and must be gone afterwards.
  const std::filesystem::path temporary =
      std::filesystem::temp_directory_path() / ("driver-terminal-test-" + std::to_string(getpid()));
  std::filesystem::remove_all(temporary);
  std::filesystem::create_directory(temporary);
  Terminal term({kEnv, "LC_ALL=C.UTF-8", mark, "TMPDIR=" + temporary.string(), kDriver, "1",
                 "4294967295", "2"});
  ASSERT_TRUE(term.wait_for("slices done: 0 of ", kPatience)) << term.screen();
  // Both jobs' searches are running before the interrupt.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (marked_processes(mark, "quorvane") < 2 && std::chrono::steady_clock::now() < deadline) {
    term.stays_quiet(milliseconds(50));
  }
  ASSERT_EQ(marked_processes(mark, "quorvane"), 2);

  term.type("\x03");
  const int status = term.wait_exit(kPatience);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_EQ(term.screen().find("Time:"), std::string::npos);
  // The status line gives way to one line that says nothing was kept.
  const std::vector<std::string> shown = rendered(term.screen());
  ASSERT_GE(shown.size(), 2U) << term.screen();
  EXPECT_EQ(shown[shown.size() - 2],
            "quorvane-parallel: stopped; nothing was kept: with --run-dir DIR a run is kept to "
            "go on with")
      << term.screen();
  EXPECT_EQ(shown.back(), "");
  // GNU parallel ends its jobs in steps; allow for them.
  for (int wait = 0; wait < 100 && marked_processes(mark) > 0; ++wait) {
    term.stays_quiet(milliseconds(50));
  }
  EXPECT_EQ(marked_processes(mark), 0);
  EXPECT_TRUE(std::filesystem::is_empty(temporary));
  std::filesystem::remove_all(temporary);
}

// The most processes named `name` whose environment holds `mark` seen at once while `term`
// runs: watched until `wanted` are seen at once (within kPatience, as a busy machine may start
// them slowly), and then for `span` more, in which more than that would show.
int most_at_once(Terminal& term, const std::string& mark, const std::string& name, int wanted,
                 milliseconds span) {
  int most = 0;
  auto end = std::chrono::steady_clock::now() + kPatience;
  bool seen = false;
  while (std::chrono::steady_clock::now() < end && term.running()) {
    most = std::max(most, marked_processes(mark, name));
    if (!seen && most >= wanted) {
      seen = true;
      end = std::chrono::steady_clock::now() + span;
    }
    term.read_some(milliseconds(20));
  }
  return most;
}

// Ctrl+C says how to go on, and the run resumed so goes on with the same jobs.
TEST(DriverTerminal, CtrlCTellsHowToResume) {
  const std::string mark = "QUORVANE_TEST_MARK=" + std::to_string(getpid()) + "-resume";
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("driver-resume-test-" + std::to_string(getpid()));
  std::filesystem::remove_all(folder);
  const std::vector<std::string> environment{"LC_ALL=C.UTF-8", mark, kPath};
  std::string command;
  {
    Terminal term({kDriver, "-j", "2", "--run-dir", folder.string(), "1", "4294967295"},
                  environment);
    ASSERT_TRUE(term.wait_for("slices done: 0 of ", kPatience)) << term.screen();
    EXPECT_EQ(most_at_once(term, mark, "quorvane", 2, milliseconds(2000)), 2);
    term.type("\x03");
    const int status = term.wait_exit(kPatience);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    const std::vector<std::string> shown = rendered(term.screen());
    ASSERT_GE(shown.size(), 2U) << term.screen();
    std::smatch line;
    const std::string& last = shown[shown.size() - 2];
    ASSERT_TRUE(std::regex_match(
        last, line,
        std::regex(R"(quorvane-parallel: stopped with [0-9]+ of [0-9]+ slices done, )"
                   R"([0-9]+\.[0-9]% of the work: (.*) goes on with it)")))
        << term.screen();
    command = line[1];
    EXPECT_EQ(command, kDriver + " --run-dir " + folder.string());
  }
  // Given as it was said, on a terminal again, the run goes on with two jobs.
  Terminal resumed({"/bin/sh", "-c", command}, environment);
  ASSERT_TRUE(resumed.wait_for("slices done: ", kPatience)) << resumed.screen();
  EXPECT_EQ(most_at_once(resumed, mark, "quorvane", 2, milliseconds(2000)), 2);
  resumed.type("\x03");
  const int status = resumed.wait_exit(kPatience);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  for (int wait = 0; wait < 100 && marked_processes(mark) > 0; ++wait) {
    resumed.stays_quiet(milliseconds(50));
  }
  EXPECT_EQ(marked_processes(mark), 0);
  std::filesystem::remove_all(folder);
}

// The seconds of the last "about HH:MM:SS left" in `text`, or -1.
int last_time_left(const std::string& text) {
  static const std::regex left("about ([0-9]{2}):([0-9]{2}):([0-9]{2}) left");
  int seconds = -1;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), left); it != std::sregex_iterator();
       ++it) {
    seconds = std::stoi((*it)[1]) * 3600 + std::stoi((*it)[2]) * 60 + std::stoi((*it)[3]);
  }
  return seconds;
}

// The status line and --status give the same estimate of the time left, the pace of the latest
// invocation: here one whose searches take a quarter of a second each, after one that took a
// second. Each time the driver saves the time spent it redraws the status line; right then
// --status reads that time, and the two may differ only by a slice finished since.
TEST(DriverTerminal, OneEstimateOfTimeLeft) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("driver-estimate-test-" + std::to_string(getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "bin");
  std::filesystem::create_symlink(kDriver, folder / "bin" / "quorvane-parallel");
  {
    std::ofstream fake(folder / "bin" / "quorvane");
    fake << "#!/bin/sh\nsleep \"$FAKE_SLEEP\"\nexec " << kProgram << "\n";
  }
  std::filesystem::permissions(folder / "bin" / "quorvane", std::filesystem::perms::owner_all);
  const std::string driver = (folder / "bin" / "quorvane-parallel").string();
  const std::string run = (folder / "run").string();
  const auto environment = [](const std::string& sleep) {
    return std::vector<std::string>{"LC_ALL=C.UTF-8", kPath, "QUORVANE_PARALLEL_SLICE_SECONDS=0.02",
                                    "FAKE_SLEEP=" + sleep};
  };
  {
    Terminal slow({driver, "--run-dir", run, "1", "3000000", "2"}, environment("1"));
    ASSERT_TRUE(slow.wait_for("slices done: 4 of ", kPatience)) << slow.screen();
    slow.type("\x03");
    ASSERT_NE(slow.wait_exit(kPatience), -1);
  }
  Terminal fast({driver, "--run-dir", run}, environment("0.25"));
  const std::filesystem::path time_file = folder / "run" / "time";
  ASSERT_TRUE(fast.wait_for("slices done: ", kPatience)) << fast.screen();
  // The second save after the start, once this invocation has done some work.
  auto saved = std::filesystem::last_write_time(time_file);
  int saves = 0;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (saves < 2 && std::chrono::steady_clock::now() < deadline) {
    fast.read_some(milliseconds(10));
    if (std::filesystem::last_write_time(time_file) != saved) {
      saved = std::filesystem::last_write_time(time_file);
      ++saves;
    }
  }
  ASSERT_EQ(saves, 2);
  const ProcessResult status = run_process({kDriver, "--status", run}, "");
  ASSERT_EQ(status.exit_status, 0) << status.err;
  fast.read_some(milliseconds(300));
  const int told = last_time_left(status.out);
  const int shown = last_time_left(fast.screen());
  ASSERT_GT(told, 0) << status.out;
  ASSERT_GT(shown, 0) << fast.screen();
  EXPECT_LE(std::abs(told - shown), 3) << "--status: " << status.out << "\nscreen: " << shown;
  // At a quarter of a second a slice on two jobs: what is left of about 430 slices takes about
  // a minute, not the four the first invocation's pace would give.
  EXPECT_LT(shown, 100) << fast.screen();
  fast.type("\x03");
  fast.wait_exit(kPatience);
  std::filesystem::remove_all(folder);
}

// Of `processes`, those named `name`.
std::vector<Marked> named(const std::vector<Marked>& processes, const std::string& name) {
  std::vector<Marked> found;
  std::copy_if(processes.begin(), processes.end(), std::back_inserter(found),
               [&](const Marked& process) { return process.name == name; });
  return found;
}

// Of `processes`, those below a process named `name`: its children, theirs, and so on.
std::vector<Marked> below(const std::vector<Marked>& processes, const std::string& name) {
  const auto is_below = [&](const Marked& process) {
    int parent = process.parent;
    for (std::size_t depth = 0; depth < processes.size(); ++depth) {
      const auto found = std::find_if(processes.begin(), processes.end(),
                                      [&](const Marked& other) { return other.pid == parent; });
      if (found == processes.end()) return false;
      if (found->name == name) return true;
      parent = found->parent;
    }
    return false;
  };
  std::vector<Marked> found;
  std::copy_if(processes.begin(), processes.end(), std::back_inserter(found), is_below);
  return found;
}

// The driver as a job of an interactive bash, whose Ctrl+Z and fg a person uses, over a run of
// searches that each sleep a tenth of a second first, in a folder of the test's own.
class Suspended : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_ / "bin");
    std::filesystem::create_symlink(kDriver, folder_ / "bin" / "quorvane-parallel");
    {
      std::ofstream fake(folder_ / "bin" / "quorvane");
      fake << "#!/bin/sh\nsleep 0.1\nexec " << kProgram << "\n";
    }
    std::filesystem::permissions(folder_ / "bin" / "quorvane", std::filesystem::perms::owner_all);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Starts bash on the terminal and, in it, the driver over [1, 3000000] on two jobs.
  Terminal& start() {
    term_ = std::make_unique<Terminal>(
        std::vector<std::string>{"/bin/bash", "--norc", "--noprofile", "-i"},
        std::vector<std::string>{"LC_ALL=C.UTF-8", kPath, mark_, "PS1=$ ", "TERM=dumb",
                                 "QUORVANE_PARALLEL_SLICE_SECONDS=0.02"},
        TerminalOptions{.rows = 24, .columns = 200, .suspend_key = true});
    term_->type((folder_ / "bin" / "quorvane-parallel").string() + " --run-dir " +
                (folder_ / "run").string() + " 1 3000000 2\n");
    return *term_;
  }

  // Waits until the status line tells the time left with at least `done` slices done; returns
  // the seconds it tells.
  int wait_for_estimate(int done) {
    static const std::regex line(
        "slices done: ([0-9]+) of [0-9]+, about ([0-9]{2}):([0-9]{2}):"
        "([0-9]{2}) left");
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      term_->read_some(milliseconds(50));
      const std::string& screen = term_->screen();
      std::smatch last;
      for (auto it =
               std::sregex_iterator(screen.begin() + static_cast<long>(seen_), screen.end(), line);
           it != std::sregex_iterator(); ++it) {
        last = *it;
      }
      if (!last.empty() && std::stoi(last[1]) >= done) {
        seen_ = screen.size();
        return std::stoi(last[2]) * 3600 + std::stoi(last[3]) * 60 + std::stoi(last[4]);
      }
    }
    return -1;
  }

  // Waits until every search of the run is stopped and so is the driver; false on a timeout,
  // with the run's processes as last seen in `seen_processes_`.
  bool all_stopped() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto processes = marked(mark_);
      seen_processes_.clear();
      for (const Marked& process : processes) {
        seen_processes_ += std::to_string(process.pid) + ' ' + process.name + ' ' + process.state +
                           " of " + std::to_string(process.parent) + '\n';
      }
      // The tries: what the GNU parallels run, the searches and the shells that start them (a
      // try may be stopped before its shell has started its search).
      const auto tries = below(processes, "perl");
      const auto drivers = named(processes, "quorvane-parall");
      // A shell that has forked with vfork waits in state D until its child has started the
      // command: a child stopped before that leaves its parent in D, as stopped as it.
      const auto stopped = [&](const Marked& process) {
        return process.state == 'T' ||
               (process.state == 'D' &&
                std::any_of(processes.begin(), processes.end(), [&](const Marked& child) {
                  return child.parent == process.pid && child.state == 'T';
                }));
      };
      if (!tries.empty() && drivers.size() == 1 &&
          std::all_of(tries.begin(), tries.end(), stopped) && stopped(drivers[0])) {
        return true;
      }
      term_->read_some(milliseconds(50));
    }
    return false;
  }

  // The slices done, as --status tells.
  int slices_done() {
    const ProcessResult status = run_process({kDriver, "--status", (folder_ / "run").string()}, "");
    std::smatch done;
    return std::regex_search(status.out, done, std::regex(R"(\]: ([0-9]+) of )"))
               ? std::stoi(done[1])
               : -1;
  }

  const std::string mark_ = "QUORVANE_TEST_MARK=" + std::to_string(getpid()) + "-suspend";
  const std::filesystem::path folder_ =
      std::filesystem::temp_directory_path() / ("driver-suspend-test-" + std::to_string(getpid()));
  std::unique_ptr<Terminal> term_;
  std::size_t seen_ = 0;
  std::string seen_processes_;
};

// Ctrl+Z stops the searches with the driver, and nothing is done while it is stopped; fg goes
// on with them, the estimate of the time left where it was, and the time stopped counts in the
// time report.
TEST_F(Suspended, CtrlZStopsAndFgGoesOn) {
  Terminal& term = start();
  const auto began = std::chrono::steady_clock::now();
  const int before = wait_for_estimate(40);
  ASSERT_GT(before, 0) << term.screen();
  term.type("\x1a");
  ASSERT_TRUE(all_stopped()) << term.screen() << "\nthe run's processes:\n" << seen_processes_;
  const int done = slices_done();
  term.stays_quiet(milliseconds(8000));
  EXPECT_EQ(slices_done(), done) << "slices were done while the run was stopped";
  const auto paused = std::chrono::steady_clock::now();
  term.type("fg\n");
  const int after = wait_for_estimate(done);
  ASSERT_GT(after, 0) << term.screen();
  EXPECT_LE(std::abs(after - before), before / 10 + 1)
      << before << " s left before, " << after << " s after";
  ASSERT_TRUE(term.wait_for(kLegendLine, kPatience)) << term.screen();
  const auto total =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
  std::smatch report;
  const std::string& screen = term.screen();
  ASSERT_TRUE(std::regex_search(screen, report, std::regex("Time: 00:([0-9]{2}):([0-9]{2}):")))
      << screen;
  const int reported = std::stoi(report[1]) * 60 + std::stoi(report[2]);
  // The run's whole time, the eight seconds stopped among them.
  EXPECT_GE(reported, std::chrono::duration_cast<std::chrono::seconds>(paused - began).count())
      << screen;
  EXPECT_LE(reported, total.count() / 1000 + 1) << screen;
  term.type("exit\n");
  term.wait_exit(kPatience);
}

// A driver killed while it is stopped leaves nothing running: its GNU parallels' watchers, not
// stopped with it, end them and the stopped searches.
TEST_F(Suspended, KilledWhileStoppedEndsAll) {
  Terminal& term = start();
  ASSERT_GT(wait_for_estimate(10), 0) << term.screen();
  term.type("\x1a");
  ASSERT_TRUE(all_stopped()) << term.screen() << "\nthe run's processes:\n" << seen_processes_;
  const auto drivers = named(marked(mark_), "quorvane-parall");
  ASSERT_EQ(drivers.size(), 1U);
  ASSERT_EQ(kill(drivers[0].pid, SIGKILL), 0);
  const auto left = [&] {
    const auto processes = marked(mark_);
    return std::count_if(processes.begin(), processes.end(),
                         [](const Marked& process) { return process.name != "bash"; });
  };
  for (int wait = 0; wait < 100 && left() > 0; ++wait) term.stays_quiet(milliseconds(100));
  EXPECT_EQ(left(), 0) << "left running after the kill";
  term.type("exit\n");
  term.wait_exit(kPatience);
}

}  // namespace
}  // namespace quorvane::testing
