// The standard streams on POSIX systems.

#include "streams/system_streams.h"

#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace quorvane {
namespace {

// Makes `call` (a read or a write of `fd`) until it succeeds or fails for good. A standard stream
// may have been left non-blocking by the parent that shares it: a call that would block waits
// until `fd` is ready for `events` and is made again, instead of failing. The file's flags belong
// to the parent too, so they stay as they are. An interrupted call is made again.
template <typename Call>
long when_ready(int fd, short events, Call call) {
  for (;;) {
    const long done = call();
    if (done >= 0) return done;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd ready{fd, events, 0};
      while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
      }
    } else if (errno != EINTR) {
      return done;
    }
  }
}

long read_some(int fd, unsigned char* buffer, std::size_t capacity) {
  return when_ready(fd, POLLIN, [&] { return static_cast<long>(::read(fd, buffer, capacity)); });
}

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

// Writes all of `bytes` to `fd`; returns 0, or the error that stopped the writing.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const long written = when_ready(
        fd, POLLOUT, [&] { return static_cast<long>(::write(fd, bytes.data(), bytes.size())); });
    if (written < 0) return errno;
    if (written == 0) return EIO;  // a device that takes nothing
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace

void prepare_standard_streams() {}

ReadBytes standard_input() {
  return [](unsigned char* buffer, std::size_t capacity) -> std::size_t {
    const auto got = read_some(0, buffer, capacity);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  };
}

WriteBytes standard_output() {
  WriteBytes write = [](std::string_view bytes) { return write_all(1, bytes); };
  return output_wants_utf8() ? with_utf8_shade(std::move(write)) : write;
}

WriteBytes standard_error() {
  return [](std::string_view bytes) { return write_all(2, bytes); };
}

std::string error_message(int error) { return std::generic_category().message(error); }

}  // namespace quorvane
