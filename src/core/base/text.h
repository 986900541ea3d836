#pragma once

#include <string>
#include <string_view>

namespace qmr {

// ASCII letters in lower case; other bytes (UTF-8 included) unchanged.
std::string lower_ascii(std::string text);

// The text without blanks, tabs and line ends at either end.
std::string trim_blank(std::string_view text);

bool ends_with(std::string_view text, std::string_view suffix);

// A real number with exactly six decimals ("0.416667"), as the media
// commands write times and factors.
std::string six_decimals(double value);

}  // namespace qmr
