// The standard streams on Windows. CMake builds this file for Windows only; elsewhere, where a
// lint of the native build reads it too, it holds nothing.

#ifdef _WIN32

#include "streams/system_streams.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <iterator>
#include <string>
#include <type_traits>

namespace quorvane {
namespace {

// Standard input stays on the C runtime's descriptor in text mode, which already does what the
// reader needs: a CR before a LF is dropped and 0x1A ends the input wherever it stands, also the
// Ctrl+Z of a console line. Over ReadFile the same would have to be written again here. The
// program reads only ASCII, so the console's input code page does not matter.
int read_some(int fd, unsigned char* buffer, std::size_t capacity) {
  return _read(fd, buffer, static_cast<unsigned>(capacity));
}

// Hands all of `text` to `handle`: UTF-16 to a console through WriteConsoleW, bytes to anything
// else through WriteFile. Returns 0, or the system's error code for what stopped the writing.
template <typename Char>
DWORD write_handle(HANDLE handle, const Char* text, std::size_t size) {
  while (size > 0) {
    DWORD written = 0;
    const auto count = static_cast<DWORD>(size);
    BOOL done = FALSE;
    if constexpr (std::is_same_v<Char, wchar_t>) {
      done = WriteConsoleW(handle, text, count, &written, nullptr);
    } else {
      done = WriteFile(handle, text, count, &written, nullptr);
    }
    if (done == FALSE) return GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;  // a device that takes nothing
    text += written;
    size -= written;
  }
  return 0;
}

// Writes `bytes` to `handle` with each line feed as CR LF and the shade byte as `shade`. Every
// other byte the program writes is ASCII, so it widens one to one. Pieces of text are short (a
// pair line is at most 45 bytes), so each goes out in one call of the system.
template <typename Char>
DWORD write_translated(HANDLE handle, std::string_view bytes, Char shade) {
  Char buffer[512];
  std::size_t size = 0;
  for (const char byte : bytes) {
    if (size + 2 > std::size(buffer)) {
      if (const DWORD error = write_handle(handle, buffer, size); error != 0) return error;
      size = 0;
    }
    if (byte == '\n') buffer[size++] = '\r';
    buffer[size++] = byte == kShade ? shade : static_cast<Char>(static_cast<unsigned char>(byte));
  }
  return write_handle(handle, buffer, size);
}

// A standard handle, and whether it is a console: the one place that asks.
struct StandardHandle {
  HANDLE handle;
  bool console;
};

StandardHandle standard_handle(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  DWORD mode = 0;
  return {handle, GetConsoleMode(handle, &mode) != 0};
}

// Writes all of `bytes` to standard output (fd 1) or standard error (fd 2). A console gets the
// shade byte as U+2592, which it shows whatever its code page; a file or a pipe gets it raw.
// Returns 0, or the error that stopped the writing.
int write_all(int fd, std::string_view bytes) {
  static const StandardHandle output = standard_handle(STD_OUTPUT_HANDLE);
  static const StandardHandle error = standard_handle(STD_ERROR_HANDLE);
  const StandardHandle& stream = fd == 1 ? output : error;
  return static_cast<int>(stream.console ? write_translated(stream.handle, bytes, L'\x2592')
                                         : write_translated(stream.handle, bytes, kShade));
}

}  // namespace

void prepare_standard_streams() { (void)_setmode(0, _O_TEXT); }

ReadBytes standard_input() {
  return [](unsigned char* buffer, std::size_t capacity) -> std::size_t {
    const auto got = read_some(0, buffer, capacity);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  };
}

WriteBytes standard_output() {
  return [](std::string_view bytes) { return write_all(1, bytes); };
}

WriteBytes standard_error() {
  return [](std::string_view bytes) { return write_all(2, bytes); };
}

// FormatMessageA's text in English, so that it is ASCII, without the line end and the full stop
// that end it.
std::string error_message(int error) {
  char text[256];
  DWORD size =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(error), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text,
                     sizeof text, nullptr);
  while (size > 0 && (text[size - 1] == '\r' || text[size - 1] == '\n' || text[size - 1] == ' ' ||
                      text[size - 1] == '.')) {
    --size;
  }
  return size > 0 ? std::string(text, size) : "error " + std::to_string(error);
}

}  // namespace quorvane

#endif  // _WIN32
