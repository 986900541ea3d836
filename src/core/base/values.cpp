/*
 * Reads numbers, flags and text out of loosely typed settings, whether they arrive as plain text
 * or as JSON values. The text parsers do the strict work and return nothing when any part of the
 * input is left over; the JSON readers convert native types directly and pass strings to those
 * parsers. On top sit two kinds of wrapper: the "or" forms put a fallback in place of an
 * unreadable value, and the "require" forms throw.
 */
#include "core/base/values.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "core/base/text.h"
#include "core/config/json_io.h"

namespace qmr {

namespace {

constexpr std::string_view BLANKS = " \t\r\n\f\v";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal text only: sign, digits, point, digits, exponent.
bool is_decimal_real(std::string_view text)
{
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    // Counts digits on both sides of the point together, so "5." and ".5" pass while "." and "-"
    // do not.
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) {
        ++i;
        ++digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0) {
        return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        std::size_t exponent = 0;
        while (i < text.size() && is_digit(text[i])) {
            ++i;
            ++exponent;
        }
        // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
        if (exponent == 0) {
            return false;
        }
    }
    return i == text.size();
}

}  // namespace

std::string trimmed_text(std::string_view text)
{
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) {
        return {};
    }
    return std::string(text.substr(first, text.find_last_not_of(BLANKS) - first + 1));
}

std::optional<long long> whole_number_text(std::string_view text)
{
    const std::string kept = trimmed_text(text);
    const char* begin = kept.c_str();
    const char* end = begin + kept.size();
    // from_chars takes a minus but no plus, so the plus is skipped here. The check after it stops
    // "+-5" from being read as -5.
    if (begin != end && *begin == '+') {
        ++begin;
        if (begin != end && *begin == '-') {
            return std::nullopt;
        }
    }
    long long number = 0;
    const auto [stop, error] = std::from_chars(begin, end, number);
    // Reading must reach the end, so "12px" and "12.0" give nothing, as does a number too large
    // for long long.
    if (begin == end || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return number;
}

std::optional<double> real_number_text(std::string_view text)
{
    const std::string kept = trimmed_text(text);
    // This check comes first because from_chars would also accept words such as "inf" and "nan".
    // It also guarantees at least one character, which the read of *begin below relies on.
    if (!is_decimal_real(kept)) {
        return std::nullopt;
    }
    // from_chars, unlike strtod, never reads the C locale's decimal comma.
    const char* begin = kept.c_str();
    const char* end = begin + kept.size();
    if (*begin == '+') {
        ++begin;
    }
    double number = 0;
    const auto [stop, error] = std::from_chars(begin, end, number);
    if (error == std::errc::result_out_of_range) {
        // Too small for a double reads as zero; too large has no value.
        const auto exponent = kept.find_first_of("eE");
        // A minus after the exponent mark tells the cases apart: "1e-400" gives 0, "1e400" gives
        // nothing.
        if (exponent != std::string::npos && kept.find('-', exponent) != std::string::npos) {
            return 0.0;
        }
        return std::nullopt;
    }
    if (error != std::errc() || stop != end || !std::isfinite(number)) {
        return std::nullopt;
    }
    return number;
}

std::optional<double> typed_real_number_text(std::string_view text)
{
    std::string kept = trimmed_text(text);
    const auto comma = kept.find(',');
    // Only a single comma with no point is taken as a decimal comma. "1,2,3" and "1.234,5" stay as
    // they are and are refused by real_number_text.
    if (comma != std::string::npos && kept.find(',', comma + 1) == std::string::npos &&
        kept.find('.') == std::string::npos) {
        std::size_t after = comma + 1;
        while (after < kept.size() && is_digit(kept[after])) {
            ++after;
        }
        // The part before the comma, without its sign, decides the doubtful case: "1,250" is
        // refused, while "0,250" and ",250" give 0.25 and "1,25" gives 1.25.
        std::string_view whole = std::string_view(kept).substr(0, comma);
        if (!whole.empty() && (whole.front() == '+' || whole.front() == '-')) {
            whole.remove_prefix(1);
        }
        // "1,250" may be a thousand two hundred and fifty: only a leading
        // zero (or none) makes three digits after the comma a fraction.
        const bool thousands = after - comma - 1 == 3 && whole.find_first_not_of('0') != std::string_view::npos;
        if (thousands) {
            return std::nullopt;
        }
        kept[comma] = '.';
    }
    return real_number_text(kept);
}

std::optional<bool> flag_text(std::string_view text)
{
    const std::string kept = lower_ascii(trimmed_text(text));
    if (kept == "1" || kept == "true" || kept == "yes" || kept == "on") {
        return true;
    }
    if (kept == "0" || kept == "false" || kept == "no" || kept == "off") {
        return false;
    }
    // Other words, the empty text included, are neither true nor false, so flag_or can tell them
    // from a clear "no".
    return std::nullopt;
}

std::optional<long long> whole_number_value(const Json& value)
{
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (value.is_number_integer()) {
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The limit lies just below the largest long long, about 9.22e18, because casting a larger
        // double would be undefined.
        if (!std::isfinite(number) || std::abs(number) > 9.0e18) {
            return std::nullopt;
        }
        // Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2. The string "2.9" gives
        // nothing, since text must be a whole number as written.
        return static_cast<long long>(std::trunc(number));
    }
    if (value.is_string()) {
        return whole_number_text(value.get_ref<const std::string&>());
    }
    return std::nullopt;
}

std::optional<double> real_number_value(const Json& value)
{
    if (value.is_boolean()) {
        return value.get<bool>() ? 1.0 : 0.0;
    }
    if (value.is_number()) {
        const double number = value.get<double>();
        return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
    }
    if (value.is_string()) {
        return real_number_text(value.get_ref<const std::string&>());
    }
    return std::nullopt;
}

std::optional<bool> flag_value(const Json& value)
{
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number()) {
        // Any nonzero number is true, so the number 2 gives true while the string "2" gives
        // nothing.
        return value.get<double>() != 0;
    }
    if (value.is_string()) {
        return flag_text(value.get_ref<const std::string&>());
    }
    return std::nullopt;
}

std::string text_value(const Json& value)
{
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_null()) {
        return {};
    }
    // Numbers, flags, lists and objects come out as JSON text, such as 5 or true; strings were
    // returned above without quotes.
    return value.dump();
}

// Judges by emptiness, not meaning: the strings "false" and "0" count as true here, whereas
// flag_value reads both as false.
bool truthy(const Json& value)
{
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number()) {
        return value.get<double>() != 0.0;
    }
    if (value.is_string()) {
        return !value.get_ref<const std::string&>().empty();
    }
    if (value.is_binary()) {
        return !value.get_binary().empty();
    }
    if (value.is_array() || value.is_object()) {
        return !value.empty();
    }
    return false;  // null, or a value thrown away while parsing
}

// The fallback covers values that are present but unreadable as well as null, so a mistyped
// setting is replaced silently; use require_whole_number where that must be reported.
long long whole_number_or(const Json& value, long long fallback)
{
    return whole_number_value(value).value_or(fallback);
}

double real_number_or(const Json& value, double fallback) { return real_number_value(value).value_or(fallback); }

bool flag_or(const Json& value, bool fallback) { return flag_value(value).value_or(fallback); }

long long require_whole_number(const Json& value, std::string_view name)
{
    if (const auto number = whole_number_value(value)) {
        return *number;
    }
    // The message carries the name and the rejected value; for null the part after the colon is
    // empty.
    throw std::invalid_argument("Not a whole number for " + std::string(name) + ": " + text_value(value));
}

double require_real_number(const Json& value, std::string_view name)
{
    if (const auto number = real_number_value(value)) {
        return *number;
    }
    throw std::invalid_argument("Not a number for " + std::string(name) + ": " + text_value(value));
}

}  // namespace qmr
