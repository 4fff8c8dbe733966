#include "streams/system_streams.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace quorvane {
namespace {

#ifdef _WIN32
// The C runtime's descriptors in text mode: a line feed goes out as CR LF; on input a CR before a
// LF is dropped and 0x1A ends the input.
int read_some(int fd, unsigned char* buffer, std::size_t capacity) {
  return _read(fd, buffer, static_cast<unsigned>(capacity));
}
int write_some(int fd, const char* bytes, std::size_t size) {
  return _write(fd, bytes, static_cast<unsigned>(size));
}

// A console whose output code page is UTF-8 cannot show the raw shade byte; every other console
// shows it, and a redirected stream gets it unchanged.
bool output_wants_utf8() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0 &&
         GetConsoleOutputCP() == CP_UTF8;
}
#else
// Waits until `fd` is ready for `events`. A standard stream may have been left non-blocking by
// the parent that shares it; a read or write that would block then waits here instead of
// failing. The file's flags belong to the parent too, so they stay as they are.
void wait_until_ready(int fd, short events) {
  pollfd ready{fd, events, 0};
  while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
}

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

long read_some(int fd, unsigned char* buffer, std::size_t capacity) {
  for (;;) {
    const long got = ::read(fd, buffer, capacity);
    if (got >= 0) return got;
    if (would_block()) {
      wait_until_ready(fd, POLLIN);
    } else if (errno != EINTR) {
      return got;
    }
  }
}

long write_some(int fd, const char* bytes, std::size_t size) {
  for (;;) {
    const long written = ::write(fd, bytes, size);
    if (written >= 0) return written;
    if (would_block()) {
      wait_until_ready(fd, POLLOUT);
    } else if (errno != EINTR) {
      return written;
    }
  }
}

// Terminals here speak UTF-8; files and pipes get the raw byte.
bool output_wants_utf8() { return isatty(1) != 0; }
#endif

// Writes all of `bytes` to `fd`; returns 0, or the error that stopped the writing.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = write_some(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;  // a device that takes nothing
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

bool standard_error_failed = false;

bool write_error(std::string_view bytes) {
  if (write_all(2, bytes) == 0) return true;
  standard_error_failed = true;
  return false;
}

// Output that cannot reach its reader ends the program: searching on would be work for nobody,
// and a cut-off result must not pass for a whole one.
[[noreturn]] void end_after_failed_write(int error) {
  (void)write_error("quorvane: write error: " + std::generic_category().message(error) + "\n");
  std::_Exit(1);
}

bool write_output(std::string_view bytes) {
  if (const int error = write_all(1, bytes); error != 0) end_after_failed_write(error);
  return true;
}

}  // namespace

void prepare_standard_streams() {
#ifdef _WIN32
  for (int fd = 0; fd <= 2; ++fd) _setmode(fd, _O_TEXT);
#endif
}

FillBytes standard_input() {
  return [](unsigned char* buffer, std::size_t capacity) -> std::size_t {
    for (;;) {
      const auto got = read_some(0, buffer, capacity);
      if (got < 0 && errno == EINTR) continue;
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
  };
}

WriteBytes standard_output() {
  WriteBytes write = write_output;
  return output_wants_utf8() ? with_utf8_shade(std::move(write)) : write;
}

WriteBytes standard_error() { return write_error; }

int exit_status(int status) { return standard_error_failed ? 1 : status; }

}  // namespace quorvane
