/*
 * Converts between typed text, numbers and the short forms used in messages, folder names and
 * durations. Parsers trim or split the text, leave the reading to the shared value rules, and
 * answer unreadable input with nothing or the caller's fallback. Conversions to whole numbers are
 * bounded first, because casting an out-of-range double is undefined.
 */
#include "engines/interpolate/number_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/base/text.h"
#include "core/base/values.h"

namespace qmr {

namespace {

std::string two_digits(long long value) { return value < 10 ? "0" + std::to_string(value) : std::to_string(value); }

// Far beyond any size, speed or duration typed in earnest; keeps every
// conversion to a whole number defined.
constexpr double LARGEST_WHOLE = 1e15;

}  // namespace

std::string fmt_number(double value)
{
    std::string text = fixed_text(value, 3);
    const auto point = text.find('.');
    // Zeros are stripped only after a decimal point; without this test "100" would shrink to "1".
    if (point != std::string::npos) {
        while (text.back() == '0') {
            text.pop_back();
        }
        if (text.back() == '.') {
            text.pop_back();
        }
    }
    return text;
}

std::string token_number(double value)
{
    std::string text = fmt_number(value);
    for (char& c : text) {
        if (c == '.') {
            c = 'p';
        }
    }
    return text;
}

std::string folder_token(double speed_percent, double fps)
{
    return token_number(speed_percent) + "_" + token_number(fps) + "fps";
}

std::optional<double> parse_duration(std::string_view text)
{
    const std::string kept = trimmed_text(text);
    if (kept.empty()) {
        return std::nullopt;
    }
    if (kept.find(':') == std::string::npos) {
        return real_number_text(kept);
    }
    std::vector<double> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = kept.find(':', start);
        // For the last part colon is npos, and the oversized length makes substr take the rest of
        // the text.
        const auto part = real_number_text(std::string_view(kept).substr(start, colon - start));
        if (!part) {
            return std::nullopt;
        }
        parts.push_back(*part);
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    // Parts are weighted, not range-checked: "1:30" gives 90, and "1:90" gives 150. Four or more
    // parts give nothing.
    if (parts.size() == 2) {
        return parts[0] * 60 + parts[1];
    }
    if (parts.size() == 3) {
        return parts[0] * 3600 + parts[1] * 60 + parts[2];
    }
    return std::nullopt;
}

std::string format_duration(double seconds)
{
    // Rounding comes before the split, so 59.5 shows as "01:00" and not as 60 seconds. NaN and
    // negative values become 0.
    const long long total = std::max(0LL, round_half_even(std::isnan(seconds) ? 0.0 : seconds));
    // 3725 seconds split into 1, 2 and 5, shown as "1:02:05".
    const long long hours = total / 3600;
    const long long minutes = total % 3600 / 60;
    const long long rest = total % 60;
    if (hours > 0) {
        return std::to_string(hours) + ":" + two_digits(minutes) + ":" + two_digits(rest);
    }
    return two_digits(minutes) + ":" + two_digits(rest);
}

double to_float(std::string_view text, double fallback)
{
    std::string kept = trimmed_text(text);
    // Drops every trailing percent sign, so "50%%" reads as 50.
    while (!kept.empty() && kept.back() == '%') {
        kept.pop_back();
    }
    return typed_real_number_text(kept).value_or(fallback);
}

long long to_int(std::string_view text, long long fallback)
{
    const auto number = typed_real_number_text(text);
    // The bound is tested before the cast, on the absolute value, so large negative numbers also
    // give the fallback.
    if (!number || std::abs(*number) >= LARGEST_WHOLE) {
        return fallback;
    }
    return static_cast<long long>(std::trunc(*number));
}

// Compares with 0 because the remainder of a negative odd number is -1 in C++.
long long even(long long value) { return value % 2 == 0 ? value : value + 1; }

long long round_half_even(double value)
{
    // NaN has to go first, since clamp would pass it through to the cast.
    if (std::isnan(value)) {
        return 0;
    }
    const double held = std::clamp(value, -LARGEST_WHOLE, LARGEST_WHOLE);
    // nearbyint rounds ties to even in the default rounding mode.
    return static_cast<long long>(std::nearbyint(held));
}

}  // namespace qmr
