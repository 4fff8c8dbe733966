#include "streams/system_streams.h"

#include <cerrno>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#include <csignal>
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
long read_some(int fd, unsigned char* buffer, std::size_t capacity) {
  return ::read(fd, buffer, capacity);
}
long write_some(int fd, const char* bytes, std::size_t size) { return ::write(fd, bytes, size); }

// Terminals here speak UTF-8; files and pipes get the raw byte.
bool output_wants_utf8() { return isatty(1) != 0; }
#endif

WriteBytes descriptor_writer(int fd) {
  return [fd](std::string_view bytes) {
    while (!bytes.empty()) {
      const auto written = write_some(fd, bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  };
}

}  // namespace

void prepare_standard_streams() {
#ifdef _WIN32
  for (int fd = 0; fd <= 2; ++fd) _setmode(fd, _O_TEXT);
#else
  // A write to a closed pipe then fails instead of killing the process. Should this fail, there is
  // nothing better to do than go on.
  (void)std::signal(SIGPIPE, SIG_IGN);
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
  WriteBytes write = descriptor_writer(1);
  return output_wants_utf8() ? with_utf8_shade(std::move(write)) : write;
}

WriteBytes standard_error() { return descriptor_writer(2); }

}  // namespace quorvane
