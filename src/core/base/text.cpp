/*
 * Turns text and numbers into plain strings without any shared state; the number writers build on
 * std::to_chars or on integer arithmetic.
 */
#include "core/base/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace qmr {

std::string lower_ascii(std::string text)
{
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // UTF-8 bytes can be as plain char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim_blank(std::string_view text)
{
    constexpr std::string_view BLANKS = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) {
        return {};
    }
    return std::string(text.substr(first, text.find_last_not_of(BLANKS) - first + 1));
}

bool ends_with(std::string_view text, std::string_view suffix)
{
    // The size check must come first, or the subtraction would wrap and substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string fixed_text(double value, int decimals)
{
    // Holds the longest finite double, 309 digits with sign and point, plus up to 89 decimals.
    char text[400];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return error == std::errc() ? std::string(text, end) : std::string("0");
}

std::string six_decimals(double value) { return fixed_text(value, 6); }

std::string clock_text(double seconds)
{
    // Whole milliseconds first, so that 59.9996 s gives "01:00.000".
    constexpr double MOST_MS = 1e15;
    // The cap keeps the cast to long long in range; infinity counts as 0.
    const double rounded = std::isfinite(seconds) && seconds > 0 ? std::round(std::min(seconds * 1000.0, MOST_MS)) : 0;
    const auto ms = static_cast<long long>(rounded);
    char text[48];
    // 3725.25 s is 3725250 ms: 62 minutes, 3725 % 60 = 5 seconds, 250 ms, so "62:05.250".
    std::snprintf(text, sizeof text, "%02lld:%02lld.%03lld", ms / 60000, ms / 1000 % 60, ms % 1000);
    return text;
}

}  // namespace qmr
