#pragma once

#include <string>

#include "streams/byte_source.h"
#include "streams/output_stream.h"

namespace quorvane {

// The only place that talks to the operating system about streams: system_streams_posix.cpp and
// system_streams_windows.cpp each keep this contract on their platform.

// Puts the standard streams into the mode the program uses: standard input in text mode on
// Windows. Signals keep the actions the program was started with, so a reader that has gone away
// ends it as it ends any pipeline.
void prepare_standard_streams();

// Reads standard input as the system delivers it: a terminal a line at a time. A read that would
// block on a non-blocking stream waits; 0 means the end of input or an error.
ReadBytes standard_input();

// Unbuffered writers for standard output and standard error; a write that would block waits, and
// a write that fails returns the system's error code. On a terminal whose locale is UTF-8,
// standard output writes the shade byte 0xB1 as U+2592. On Windows both go through the standard
// handles, each line feed as CR LF; a console gets UTF-16 with the shade byte as U+2592, a file or
// a pipe the raw byte.
WriteBytes standard_output();
WriteBytes standard_error();

// The system's text for `error`, a code that one of these writers returned: one line in English,
// without a line end.
std::string error_message(int error);

}  // namespace quorvane
