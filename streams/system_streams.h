#pragma once

#include "streams/byte_source.h"
#include "streams/output_stream.h"

namespace quorvane {

// The only place that talks to the operating system about streams.

// Makes a write to a closed pipe fail instead of ending the process. Interrupts keep their
// default action.
void prepare_standard_streams();

// Reads standard input as the system delivers it: a terminal a line at a time.
FillBytes standard_input();

// Unbuffered writers for standard output and standard error. On a terminal that expects UTF-8,
// standard output writes the shade byte 0xB1 as U+2592.
WriteBytes standard_output();
WriteBytes standard_error();

}  // namespace quorvane
