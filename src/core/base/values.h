#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/json_fwd.h"

namespace qmr {

// The rules for loose values: numbers and flags typed on the command line,
// stored by hand in settings or scenario files, or printed by a tool. Every
// reader of such a value goes through these, so "12", " 12 ", "+12" and
// "0x10" mean the same everywhere.
//
// Text rules (blanks are space, tab, CR, LF, FF and VT, trimmed at both ends):
// - whole number: an optional sign and decimal digits;
// - real number: an optional sign, decimal digits with an optional point and
//   fraction, an optional exponent; never hexadecimal, "inf" or "nan";
// - flag: 1/0, true/false, yes/no, on/off in any case.

std::string trimmed_text(std::string_view text);

std::optional<long long> whole_number_text(std::string_view text);
std::optional<double> real_number_text(std::string_view text);
std::optional<bool> flag_text(std::string_view text);

// A real number typed into a field: the rules above, and also one decimal
// comma in place of the point where it cannot be a thousands separator
// ("12,5" and "0,125" read as 12.5 and 0.125; "1,250" has no value).
std::optional<double> typed_real_number_text(std::string_view text);

// The same rules over a JSON value. Numbers are taken as they are (a fraction
// read as a whole number drops its fraction; non-finite or huge ones have no
// whole value); booleans read as 1 and 0; text follows the text rules; null,
// arrays and objects have no value.
std::optional<long long> whole_number_value(const Json& value);
std::optional<double> real_number_value(const Json& value);
std::optional<bool> flag_value(const Json& value);
// Text as it is, null as "", anything else as its JSON text.
std::string text_value(const Json& value);

// Whether a value counts as set, as hand-edited files may rely on: null,
// false, zero, and empty text, arrays, objects and binary are not.
bool truthy(const Json& value);

// With the fallback for a value that has none.
long long whole_number_or(const Json& value, long long fallback);
double real_number_or(const Json& value, double fallback);
bool flag_or(const Json& value, bool fallback);

// A named value that must hold a number: raises std::invalid_argument with
// "Not a whole number for NAME: TEXT" (or "Not a number for ...") otherwise.
long long require_whole_number(const Json& value, std::string_view name);
double require_real_number(const Json& value, std::string_view name);

}  // namespace qmr
