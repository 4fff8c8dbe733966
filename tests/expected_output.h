#pragma once

// Texts of the dialogue as a user sees them.

#include <string>
#include <string_view>

namespace quorvane::testing {

inline constexpr const char* kBanner =
    "Quorvane\n"
    "Searches an interval for amicable pairs by trial division.\n";
inline constexpr const char* kFirstPrompt = "Interval\n  first: ";
inline constexpr const char* kEndPrompt = "    end: ";
inline constexpr const char* kError = "Error: interval incorrect!\n";
// The line for (220, 284): each number right-aligned in ten places filled with 0xB1.
inline constexpr const char* kLine220 =
    "  \xB1\xB1\xB1\xB1\xB1\xB1\xB1"
    "220  \xB1\xB1\xB1\xB1\xB1\xB1\xB1"
    "284\n";
// The five pair lines of [1, 10000].
inline constexpr const char* kLines10000 =
    "  \xB1\xB1\xB1\xB1\xB1\xB1\xB1"
    "220  \xB1\xB1\xB1\xB1\xB1\xB1\xB1"
    "284\n"
    "  \xB1\xB1\xB1\xB1\xB1\xB1"
    "1184  \xB1\xB1\xB1\xB1\xB1\xB1"
    "1210\n"
    "  \xB1\xB1\xB1\xB1\xB1\xB1"
    "2620  \xB1\xB1\xB1\xB1\xB1\xB1"
    "2924\n"
    "  \xB1\xB1\xB1\xB1\xB1\xB1"
    "5020  \xB1\xB1\xB1\xB1\xB1\xB1"
    "5564\n"
    "  \xB1\xB1\xB1\xB1\xB1\xB1"
    "6232  \xB1\xB1\xB1\xB1\xB1\xB1"
    "6368\n";
inline constexpr const char* kLegend = "      ^H ^M ^S ^Milliseconds\n";

// `text` as a screen that speaks UTF-8 shows it: each fill byte 0xB1 as the shade block U+2592.
inline std::string with_shade_block(std::string_view text) {
  std::string shown;
  for (const char byte : text) {
    if (byte == '\xB1') {
      shown += "\xE2\x96\x92";
    } else {
      shown += byte;
    }
  }
  return shown;
}

}  // namespace quorvane::testing
