#pragma once

#include <cstdint>

#include "streams/byte_source.h"

namespace quorvane {

// Reads one bound from `in`: white space, an optional sign directly followed by a decimal digit,
// then a decimal number, an octal number with a leading "0" or a hexadecimal number with a
// leading "0x" or "0X", of at most 4294967295; a "-" negates it modulo 2^32.
// On success stores the number in `target` and returns true, leaving the byte after the digits
// unread. Otherwise returns false, leaves `target` untouched and puts `in` into its failed state,
// in which every later call fails at once without consuming anything.
bool read_bound(ByteSource& in, std::uint32_t& target);

}  // namespace quorvane
