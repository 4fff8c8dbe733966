#pragma once

// Texts of the dialogue as a user sees them.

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
inline constexpr const char* kLegend = "      ^H ^M ^S ^Milliseconds\n";

}  // namespace quorvane::testing
