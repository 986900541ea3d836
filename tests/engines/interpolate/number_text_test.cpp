// The number and duration text forms of the Interpolate fields and folder
// names, one table of examples.

#include <string>

#include <gtest/gtest.h>

#include "core/base/values.h"
#include "engines/interpolate/number_text.h"

namespace qmr {
namespace {

struct FormCase {
    const char* name;
    // Names the function to apply; apply below must have a branch for each name used in the table.
    const char* form;
    const char* input;
    const char* expected;
};

// Lets GoogleTest name the failing example instead of printing the pointers in the struct.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

// Meant for inputs that are numbers: value() throws on text that cannot be read, so a mistyped
// example fails the test instead of passing as 0.
double number(const std::string& text) { return real_number_text(text).value(); }

// The form applied to the input, as text; "none" for no value.
std::string apply(const std::string& form, const std::string& input)
{
    if (form == "fmt_number") {
        return fmt_number(number(input));
    }
    if (form == "token_number") {
        return token_number(number(input));
    }
    if (form == "folder_token") {
        // This form needs two numbers, so the input holds the speed and the rate with one blank
        // between them: "80 30" is split into 80 and 30.
        const auto space = input.find(' ');
        return folder_token(number(input.substr(0, space)), number(input.substr(space + 1)));
    }
    if (form == "parse_duration") {
        const auto seconds = parse_duration(input);
        // The seconds go back through fmt_number, so 0:01:05.5 is compared as 65.5, and an empty
        // optional becomes a word that no number can produce.
        return seconds ? fmt_number(*seconds) : "none";
    }
    if (form == "format_duration") {
        return format_duration(number(input));
    }
    if (form == "to_float") {
        // The fallback of -1 marks text that was not accepted. An example whose real value is -1
        // could not be told apart from it.
        return fmt_number(to_float(input, -1));
    }
    if (form == "to_int") {
        return std::to_string(to_int(input, -1));
    }
    if (form == "even") {
        // Read as a whole number, so an input with decimals would lose them before the form is
        // applied.
        return std::to_string(even(std::stoll(input)));
    }
    if (form == "round_half_even") {
        return std::to_string(round_half_even(number(input)));
    }
    // A misspelt form name returns this text, which matches no expected value, so the example
    // fails visibly.
    return "unknown form " + form;
}

class TextForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(TextForms, MatchTheExamples) { EXPECT_EQ(apply(GetParam().form, GetParam().input), GetParam().expected); }

// Formatted numbers keep at most three decimals, so 66.66666 gives 66.667, and 66p667 in a folder
// name. Durations add up their parts: 3725 s is 1 * 3600 + 2 * 60 + 5, shown as 1:02:05. Ties go
// to the even neighbour, 2.5 to 2 and 3.5 to 4, where rounding half up would give 3 and 4. Making
// a number even goes upward also below zero, -3 to -2. For to_int, 1e300 is a number but fits no
// integer, so it takes the fallback like unreadable text.
INSTANTIATE_TEST_SUITE_P(
    Examples, TextForms,
    ::testing::Values(
        FormCase{"whole_number_loses_its_point", "fmt_number", "100.0", "100"},
        FormCase{"two_decimals_kept", "fmt_number", "29.97", "29.97"},
        FormCase{"three_decimals_rounded", "fmt_number", "66.66666", "66.667"},
        FormCase{"tiny_rounds_to_zero", "fmt_number", "0.0004", "0"},
        // 1.0005 is stored just below the tie, so it rounds down.
        FormCase{"rounded_from_the_exact_value", "fmt_number", "1.0005", "1"},
        FormCase{"point_becomes_p", "token_number", "29.97", "29p97"},
        FormCase{"plain_folder", "folder_token", "80 30", "80_30fps"},
        FormCase{"fractional_folder", "folder_token", "66.66666 29.97", "66p667_29p97fps"},
        FormCase{"half_speed_folder", "folder_token", "125.5 24", "125p5_24fps"},
        FormCase{"least_speed_folder", "folder_token", "0.1 30", "0p1_30fps"},
        FormCase{"minutes_and_seconds", "parse_duration", "1:30", "90"},
        FormCase{"hours_minutes_seconds", "parse_duration", "0:01:05.5", "65.5"},
        FormCase{"seconds_alone", "parse_duration", " 45 ", "45"},
        FormCase{"empty_duration", "parse_duration", "   ", "none"},
        FormCase{"four_parts", "parse_duration", "1:2:3:4", "none"},
        FormCase{"empty_part", "parse_duration", "1:", "none"}, FormCase{"words", "parse_duration", "soon", "none"},
        FormCase{"hex_seconds", "parse_duration", "0x10", "none"},
        FormCase{"infinite_seconds", "parse_duration", "inf", "none"},
        FormCase{"tie_to_even_down", "format_duration", "2.5", "00:02"},
        FormCase{"tie_to_even_up", "format_duration", "3.5", "00:04"},
        FormCase{"over_an_hour", "format_duration", "3725", "1:02:05"},
        FormCase{"twelve_and_a_half", "format_duration", "12.5", "00:12"},
        FormCase{"negative_is_zero", "format_duration", "-7", "00:00"},
        FormCase{"percent_sign", "to_float", "120%", "120"},
        FormCase{"blanks_and_percent_signs", "to_float", " 80 %% ", "80"},
        FormCase{"not_a_number", "to_float", "fast", "-1"}, FormCase{"nan_is_not_a_number", "to_float", "nan", "-1"},
        FormCase{"cut_toward_zero", "to_int", "12.7", "12"},
        FormCase{"negative_cut_toward_zero", "to_int", "-12.7", "-12"}, FormCase{"empty_int", "to_int", "", "-1"},
        FormCase{"beyond_any_size", "to_int", "1e300", "-1"}, FormCase{"odd_goes_up", "even", "7", "8"},
        FormCase{"negative_odd_goes_up", "even", "-3", "-2"}, FormCase{"even_stays", "even", "562", "562"},
        FormCase{"height_of_width_1000", "round_half_even", "562.5", "562"},
        FormCase{"other_tie_up", "round_half_even", "563.5", "564"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qmr
