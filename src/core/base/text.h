#pragma once

#include <string>
#include <string_view>

namespace qmr {

// ASCII letters in lower case; other bytes (UTF-8 included) unchanged.
std::string lower_ascii(std::string text);

// The text without blanks, tabs and line ends at either end.
std::string trim_blank(std::string_view text);

bool ends_with(std::string_view text, std::string_view suffix);

// Every number written into an argument, a filter graph, a file, a folder
// name or a setting goes through these: they never look at the C locale, so
// a German or French desktop still writes "0.416667", never "0,416667".

// A real number with exactly `decimals` decimals, correctly rounded
// (fixed_text(24, 3) -> "24.000"); "0" for a value too large to write.
std::string fixed_text(double value, int decimals);

// A real number with exactly six decimals ("0.416667"), as the media
// commands write times and factors.
std::string six_decimals(double value);

// A position in a video as minutes, seconds and milliseconds, "mm:ss.fff"
// (62.5 -> "01:02.500"; the minutes go past 59 for long videos). Rounded to
// the nearest millisecond; negative and not-a-number values give
// "00:00.000".
std::string clock_text(double seconds);

}  // namespace qmr
