#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qmr {

// The text forms of numbers and durations that the Interpolate tab shows and
// the output folder names are made of. Numbers are read by the shared value
// rules (decimal text only: no hexadecimal, "inf" or "nan").

// Three decimals, correctly rounded, then trailing zeros and a trailing point
// dropped: 100.0 -> "100", 66.66666 -> "66.667", 0.0004 -> "0".
std::string fmt_number(double value);

// fmt_number with "." written as "p", for folder names: 29.97 -> "29p97".
std::string token_number(double value);

// "{speed}_{fps}fps" from token_number: (80, 30) -> "80_30fps".
std::string folder_token(double speed_percent, double fps);

// Seconds from "45", "1:30" (minutes, seconds) or "0:01:05.5" (hours,
// minutes, seconds); nothing for empty or unreadable text.
std::optional<double> parse_duration(std::string_view text);

// "MM:SS", or "H:MM:SS" from one hour on, of the seconds rounded half to
// even; negative values count as 0.
std::string format_duration(double seconds);

// The text without blanks and trailing "%" read as a number ("120%" -> 120),
// else the fallback.
double to_float(std::string_view text, double fallback);

// The text read as a number and cut toward zero ("12.7" -> 12), else the
// fallback. Numbers too large for any frame size also give the fallback.
long long to_int(std::string_view text, long long fallback);

// The value if even, else the next one up (7 -> 8, -3 -> -2).
long long even(long long value);

// Round half to even, as every rounding of the Interpolate fields does
// (562.5 -> 562); values beyond the range of whole numbers are held at it.
long long round_half_even(double value);

}  // namespace qmr
