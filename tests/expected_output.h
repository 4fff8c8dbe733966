#pragma once

// Texts of the dialogue as a user sees them.

#include <regex>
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
// Everything the dialogue writes before it has read both bounds.
inline const std::string kPrompts = std::string(kBanner) + kFirstPrompt + kEndPrompt;

// The time report that ends a search: an empty line, the time line and the legend under it. The
// time line as the program writes it, without its line end: hours in two digits or more (a long
// run passes 99 hours), minutes and seconds from 00 to 59, milliseconds from 0 to 999 in as few
// digits as they need.
inline constexpr const char* kTimeLineForm =
    "Time: (0[0-9]|[1-9][0-9]+):[0-5][0-9]:[0-5][0-9]:(0|[1-9][0-9]{0,2})";
inline const std::regex kTimeLine(kTimeLineForm);
inline constexpr std::string_view kLegendLine = "      ^H ^M ^S ^Milliseconds";
inline const std::string kLegend = std::string(kLegendLine) + "\n";

// The time report for the time line "Time: `time`", with line feeds.
inline std::string time_report(std::string_view time) {
  return "\nTime: " + std::string(time) + "\n" + kLegend;
}

// A regular expression for a time report that ends a text whose lines end in `line_end`. Of the
// legend's characters only ^ means something in a regular expression.
inline std::string time_report_at_end(const std::string& line_end = "\n") {
  std::string legend;
  for (const char c : kLegendLine) {
    if (c == '^') legend += '\\';
    legend += c;
  }
  return line_end + kTimeLineForm + line_end + legend + line_end + "$";
}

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
