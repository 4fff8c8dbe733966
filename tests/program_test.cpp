// Tests of the built program as a process with redirected standard streams.

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>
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

// Stands for the time report that ends a search, whose time depends on the machine.
const std::string kReport = "[time report]";

// `out` with a well-formed time report at its end, if it has one, as kReport.
std::string report_masked(const std::string& out) {
  static const std::regex report(time_report_at_end(lines("\n")));
  std::smatch match;
  if (!std::regex_search(out, match, report)) return out;
  return out.substr(0, static_cast<std::size_t>(match.position(0))) + kReport;
}

// What a search over an accepted interval writes, the pair lines `pairs` in it. With the input
// from a file, no typed line is on the screen: the prompts run together.
std::string searched(const std::string& pairs) { return lines(kPrompts + "\n" + pairs) + kReport; }

struct RunCase {
  const char* name;
  std::string input;
  std::string out;  // all of standard output, its time report masked
  std::string err;
};

std::ostream& operator<<(std::ostream& os, const RunCase& c) { return os << c.name; }

class Run : public ::testing::TestWithParam<RunCase> {};

// The program writes what the input asks for, a search or the error, and exits with zero.
TEST_P(Run, Answers) {
  const ProcessResult r = run_process({kProgram}, GetParam().input);
  EXPECT_EQ(report_masked(r.out), GetParam().out);
  EXPECT_EQ(r.err, GetParam().err);
  EXPECT_EQ(r.exit_status, 0);
}

const std::string kPromptsOnly = lines(kPrompts);
const std::string kErrorLine = lines(kError);

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Input, Run,
    ::testing::Values(
        RunCase{"OneLine", "1 300\n", searched(kLine220), ""},
        RunCase{"TwoCrLfLines", "1\r\n300\r\n", searched(kLine220), ""},
        // The text after the second bound stays unread.
        RunCase{"TextAfterBounds", "219\n220 junk\n\xB1\xB1\n", searched(kLine220), ""},
        // A Ctrl+Z ends the input of a Windows text stream; elsewhere it is a byte no number
        // contains. Either way nothing after it is read.
        RunCase{"CtrlZAfterBounds", "1 300\x1A" "5 5 junk\n", searched(kLine220), ""},
        RunCase{"NoPairs", "0 1\n", searched(""), ""},
        RunCase{"TopOfTheRange", "4294967294\n4294967295\n", searched(""), ""},
        RunCase{"PartnerAbove32Bits", "3331018845 3331018846\n",
                searched("  3331018845  4356521379\n"), ""},
        RunCase{"EqualBounds", "5 5\n", kPromptsOnly, kErrorLine},
        RunCase{"Reversed", "300\n1\n", kPromptsOnly, kErrorLine},
        RunCase{"EmptyInput", "", kPromptsOnly, kErrorLine},
        RunCase{"OneBound", "7\n", kPromptsOnly, kErrorLine},
        RunCase{"CtrlZFirst", "\x1A" "1 300\n", kPromptsOnly, kErrorLine}),
    [](const ::testing::TestParamInfo<RunCase>& param) { return std::string(param.param.name); });
// clang-format on

TEST(Program, ArgumentsAreIgnored) {
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{kProgram},
        std::vector<std::string>{kProgram, "--help", "-x", "5", "300"}}) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    const ProcessResult r = run_process(argv, "219 220\n");
    EXPECT_EQ(report_masked(r.out), searched(kLine220));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
  }
}

// Hostile input: nothing crashes, hangs or changes the exit status.
// Odd bytes where a number should begin.
TEST(HostileInput, OddByteAtNumberStart) {
  // Whole literals: GCC 12 takes `"\x80" + std::string(...)` for an overlapping copy
  // (-Wrestrict, a false positive).
  using namespace std::string_literals;
  // clang-format off
  const std::array inputs{"\0" "5 300\n"s, "\x80" "1 300\n"s, "\xB1" "1 300\n"s,
                          "\xFF" "1 300\n"s, "1 \0" "300\n"s};
  // clang-format on
  for (const std::string& input : inputs) {
    const ProcessResult r = run_process({kProgram}, input);
    EXPECT_EQ(r.out, kPromptsOnly) << ::testing::PrintToString(input);
    EXPECT_EQ(r.err, kErrorLine);
    EXPECT_EQ(r.exit_status, 0);
  }
}

// Ten megabytes of white space before the numbers.
TEST(HostileInput, TenMegabytesOfSpace) {
  std::string input;
  for (int i = 0; i < 10 * 1024 * 1024 / 4; ++i) input += " \t\n\r";
  input += "219\n";
  input += std::string(std::size_t{1} << 20, '\n');
  input += "220\n";
  const ProcessResult r = run_process({kProgram}, input);
  EXPECT_EQ(report_masked(r.out), searched(kLine220));
  EXPECT_EQ(r.exit_status, 0);
}

TEST(HostileInput, EndAtEveryByteOfBound) {
  // Every prefix of "  -0x1F 0x" leaves a bound unread or the end at 0, so each is rejected.
  const std::string bound = "  -0x1F 0x";
  for (std::size_t size = 0; size <= bound.size(); ++size) {
    const ProcessResult r = run_process({kProgram}, bound.substr(0, size));
    EXPECT_EQ(r.out, kPromptsOnly) << size;
    EXPECT_EQ(r.err, kErrorLine) << size;
    EXPECT_EQ(r.exit_status, 0) << size;
  }
  // Completed by a second bound above it, the same text makes an interval.
  const ProcessResult r = run_process({kProgram}, "  -0x1F -0X1e\n");
  EXPECT_EQ(report_masked(r.out), searched(""));
}

#ifndef _WIN32

// A million-digit number is consumed whole and fails.
TEST(HostileInput, FailsAfterMillionDigits) {
  // The second bound shows that all digits were consumed: it is read after them.
  const ProcessResult r = run_process({kProgram}, std::string(1'000'000, '9') + " 5\n");
  EXPECT_EQ(r.out, kPrompts);
  EXPECT_EQ(r.err, kError);
  EXPECT_EQ(r.exit_status, 0);
}

// A long number is read in constant memory.
TEST(HostileInput, LongNumberInFixedMemory) {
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

// Streams that fail. A write that fails ends the program at once with status 1 and the cause on
// standard error; a reader that has gone away ends it by SIGPIPE where that has its default
// action. A failed read is no failure of the program.
struct FailureCase {
  const char* name;
  std::string input;
  Redirection redirection;
  int exit_status;  // -1 when a signal ends the program
  int signal;       // the signal that ends it, or 0
  std::string err;  // all of standard error, where it is captured
};

std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }

class Program : public ::testing::TestWithParam<FailureCase> {};

// The whole range would take days, so a run that does not end at its first failed write times out.
constexpr const char* kWholeRange = "1 4294967295\n";
constexpr auto kPromptly = std::chrono::seconds(10);

// The program ends as the redirected streams allow: promptly, with the status or signal and the
// message of each row. Epipe: no reader, SIGPIPE ignored, so the write fails with EPIPE.
TEST_P(Program, Ends) {
  const FailureCase& c = GetParam();
  const auto started = std::chrono::steady_clock::now();
  const ProcessResult r = run_process({kProgram}, c.input, c.redirection);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPromptly);
  EXPECT_EQ(r.exit_status, c.exit_status);
  EXPECT_EQ(r.signal, c.signal);
  EXPECT_EQ(r.err, c.err);
}

const std::string kNoSpace = "quorvane: write error: No space left on device\n";
const std::string kBrokenPipe = "quorvane: write error: Broken pipe\n";
const std::string kBadDescriptor = "quorvane: write error: Bad file descriptor\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Redirect, Program,
    ::testing::Values(
        FailureCase{"OutputFull", kWholeRange, {.out = Stream::kFull}, 1, 0, kNoSpace},
        FailureCase{"OutputClosed", kWholeRange, {.out = Stream::kClosed}, 1, 0, kBadDescriptor},
        FailureCase{"OutputNoReader", kWholeRange, {.out = Stream::kBrokenPipe}, -1, SIGPIPE, ""},
        FailureCase{"OutputEpipe", kWholeRange,
                    {.out = Stream::kBrokenPipe, .ignore_sigpipe = true}, 1, 0, kBrokenPipe},
        FailureCase{"OutputNull", "1 300\n", {.out = Stream::kNull}, 0, 0, ""},
        FailureCase{"ErrorFull", "5 5\n", {.err = Stream::kFull}, 1, 0, ""},
        FailureCase{"ErrorClosed", "5 5\n", {.err = Stream::kClosed}, 1, 0, ""},
        FailureCase{"ErrorNoReader", "5 5\n", {.err = Stream::kBrokenPipe}, -1, SIGPIPE, ""},
        FailureCase{"ErrorEpipe", "5 5\n",
                    {.err = Stream::kBrokenPipe, .ignore_sigpipe = true}, 1, 0, ""},
        FailureCase{"InputClosed", "1 300\n", {.in = Stream::kClosed}, 0, 0, kError},
        FailureCase{"InputEmpty", "1 300\n", {.in = Stream::kNull}, 0, 0, kError}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return std::string(param.param.name); });
// clang-format on

// A pipe whose two ends are close-on-exec, so that a child holds only the end handed to it.
struct Pipe {
  Pipe() {
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  [[nodiscard]] int read_end() const { return ends[0]; }
  [[nodiscard]] int write_end() const { return ends[1]; }
  void close_read() { close_end(0); }
  void close_write() { close_end(1); }

 private:
  void close_end(int which) {
    if (ends[which] >= 0) close(ends[which]);
    ends[which] = -1;
  }
  int ends[2] = {-1, -1};
};

void make_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  ASSERT_GE(flags, 0);
  ASSERT_EQ(fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
}

bool is_nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Reads `fd` until the end of input or, when `stop_at` is not empty, until what it has read
// holds it.
std::string read_from(int fd, const std::string& stop_at = "") {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    if (!stop_at.empty() && text.find(stop_at) != std::string::npos) return text;
  }
}

// A reader that takes the first pair line and goes away, as `head` does, ends the search.
TEST(ProgramStreams, GoneReaderEndsSearch) {
  for (const bool ignore_sigpipe : {false, true}) {
    Pipe pipe;
    std::string seen;
    std::thread reader([&] {
      seen = read_from(pipe.read_end(), "284\n");
      pipe.close_read();
    });
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult r = run_process({kProgram}, kWholeRange,
                                        {.out = Stream::kDescriptor,
                                         .out_descriptor = pipe.write_end(),
                                         .ignore_sigpipe = ignore_sigpipe});
    pipe.close_write();
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, kPromptly);
    EXPECT_NE(seen.find(kLine220), std::string::npos) << seen;
    if (ignore_sigpipe) {
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.err, kBrokenPipe);
    } else {
      EXPECT_EQ(r.signal, SIGPIPE);
      EXPECT_EQ(r.err, "");
    }
  }
}

// Standard streams whose open file another program left non-blocking: reads and writes that would
// block wait, and the file's flags stay as they were.
// An input pipe that the bounds reach later.
TEST(NonBlocking, InputPipeFedLater) {
  Pipe pipe;
  make_nonblocking(pipe.read_end());
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(write(pipe.write_end(), "1 300\n", 6), 6);
    pipe.close_write();
  });
  const ProcessResult r =
      run_process({kProgram}, "", {.in = Stream::kDescriptor, .in_descriptor = pipe.read_end()});
  writer.join();
  EXPECT_EQ(report_masked(r.out), searched(kLine220));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(is_nonblocking(pipe.read_end()));
}

TEST(NonBlocking, TerminalInputTypedLater) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  char name[128];
  ASSERT_EQ(ptsname_r(master, name, sizeof name), 0);
  const int terminal = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  make_nonblocking(terminal);
  std::thread typist([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(write(master, "1 300\n", 6), 6);
  });
  const ProcessResult r =
      run_process({kProgram}, "", {.in = Stream::kDescriptor, .in_descriptor = terminal});
  typist.join();
  EXPECT_EQ(report_masked(r.out), searched(kLine220));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(is_nonblocking(terminal));
  close(terminal);
  close(master);
}

// The pipe is full when the program starts and is drained a second later: nothing of what the
// program writes may be lost, doubled or reordered.
TEST(NonBlocking, OutputPipeDrainedLater) {
  struct Case {
    const char* input;
    Stream Redirection::*stream;
    int Redirection::*descriptor;
    std::string expected;
  };
  for (const Case& c :
       {Case{"1 300\n", &Redirection::out, &Redirection::out_descriptor, searched(kLine220)},
        Case{"5 5\n", &Redirection::err, &Redirection::err_descriptor, kError}}) {
    Pipe pipe;
    make_nonblocking(pipe.write_end());
    const std::string filler(4096, 'f');
    std::size_t filled = 0;
    while (write(pipe.write_end(), filler.data(), filler.size()) > 0) filled += filler.size();
    ASSERT_EQ(errno, EAGAIN);
    while (write(pipe.write_end(), "f", 1) == 1) ++filled;

    std::string drained;
    std::thread drainer([&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      drained = read_from(pipe.read_end());
    });
    Redirection redirection;
    redirection.*c.stream = Stream::kDescriptor;
    redirection.*c.descriptor = pipe.write_end();
    const ProcessResult r = run_process({kProgram}, c.input, redirection);
    EXPECT_TRUE(is_nonblocking(pipe.write_end()));
    pipe.close_write();
    drainer.join();
    EXPECT_EQ(r.exit_status, 0);
    ASSERT_GE(drained.size(), filled);
    EXPECT_EQ(drained.substr(0, filled), std::string(filled, 'f'));
    EXPECT_EQ(report_masked(drained.substr(filled)), c.expected);
  }
}

#else

// A reader that has gone away makes the first write fail, which ends the program at once with
// status 1.
TEST(ProgramStreams, NoReaderEndsWithOne) {
  const ProcessResult r = run_process({kProgram}, "1 4294967295\n", {.out = Stream::kBrokenPipe});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err.rfind("quorvane: write error: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
}

#endif

}  // namespace
}  // namespace quorvane::testing
