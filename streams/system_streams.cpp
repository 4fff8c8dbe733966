#include "streams/system_streams.h"

#include <cerrno>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <iterator>
#include <type_traits>
#else
#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstring>
#endif

namespace quorvane {
namespace {

#ifdef _WIN32
// Standard input stays on the C runtime's descriptor in text mode, which already does what the
// reader needs: a CR before a LF is dropped and 0x1A ends the input wherever it stands, also the
// Ctrl+Z of a console line. Over ReadFile the same would have to be written again here. The
// program reads only ASCII, so the console's input code page does not matter.
int read_some(int fd, unsigned char* buffer, std::size_t capacity) {
  return _read(fd, buffer, static_cast<unsigned>(capacity));
}

// Hands all of `text` to `handle`: UTF-16 to a console through WriteConsoleW, bytes to anything
// else through WriteFile. False when a call fails or takes nothing.
template <typename Char>
bool write_all(HANDLE handle, const Char* text, std::size_t size) {
  while (size > 0) {
    DWORD written = 0;
    const auto count = static_cast<DWORD>(size);
    BOOL done = FALSE;
    if constexpr (std::is_same_v<Char, wchar_t>) {
      done = WriteConsoleW(handle, text, count, &written, nullptr);
    } else {
      done = WriteFile(handle, text, count, &written, nullptr);
    }
    if (done == FALSE || written == 0) return false;
    text += written;
    size -= written;
  }
  return true;
}

// Writes `bytes` to `handle` with each line feed as CR LF and the shade byte as `shade`. Every
// other byte the program writes is ASCII, so it widens one to one. Pieces of text are short (a
// pair line is at most 45 bytes), so each goes out in one call of the system.
template <typename Char>
bool write_translated(HANDLE handle, std::string_view bytes, Char shade) {
  Char buffer[512];
  std::size_t size = 0;
  for (const char byte : bytes) {
    if (size + 2 > std::size(buffer)) {
      if (!write_all(handle, buffer, size)) return false;
      size = 0;
    }
    if (byte == '\n') buffer[size++] = '\r';
    buffer[size++] = byte == kShade ? shade : static_cast<Char>(static_cast<unsigned char>(byte));
  }
  return size == 0 || write_all(handle, buffer, size);
}

// A writer on the standard handle `which`. A console gets the shade byte as U+2592, which it
// shows whatever its code page; a file or a pipe gets it raw.
WriteBytes handle_writer(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode) != 0) {
    return [handle](std::string_view bytes) { return write_translated(handle, bytes, L'\x2592'); };
  }
  return [handle](std::string_view bytes) { return write_translated(handle, bytes, kShade); };
}
#else
long read_some(int fd, unsigned char* buffer, std::size_t capacity) {
  return ::read(fd, buffer, capacity);
}
long write_some(int fd, const char* bytes, std::size_t size) { return ::write(fd, bytes, size); }

// A terminal gets the shade block as UTF-8 when the user's locale says it speaks UTF-8; any other
// terminal, and every file or pipe, gets the raw byte. The locale is read from the environment
// into a locale object of its own, so the program's own locale stays "C".
bool output_wants_utf8() {
  if (isatty(1) == 0) return false;
  const locale_t user = newlocale(LC_CTYPE_MASK, "", locale_t{});
  if (user == locale_t{}) return false;
  const bool utf8 = std::strcmp(nl_langinfo_l(CODESET, user), "UTF-8") == 0;
  freelocale(user);
  return utf8;
}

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
#endif

}  // namespace

void prepare_standard_streams() {
#ifdef _WIN32
  (void)_setmode(0, _O_TEXT);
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
#ifdef _WIN32
  return handle_writer(STD_OUTPUT_HANDLE);
#else
  WriteBytes write = descriptor_writer(1);
  return output_wants_utf8() ? with_utf8_shade(std::move(write)) : write;
#endif
}

WriteBytes standard_error() {
#ifdef _WIN32
  return handle_writer(STD_ERROR_HANDLE);
#else
  return descriptor_writer(2);
#endif
}

}  // namespace quorvane
