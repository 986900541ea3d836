// One table for every loose-value rule: what each text or JSON value reads as.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/base/text.h"
#include "core/base/values.h"
#include "core/config/json_io.h"

namespace qmr {
namespace {

// One input with the result expected from each of the three readers. An empty optional means that
// the reader finds no value of its kind, which is different from reading zero or false.
struct ValueCase {
    const char* name;
    Json value;
    std::optional<long long> whole;
    std::optional<double> real;
    std::optional<bool> flag;
};

class ValueRulesTest : public testing::TestWithParam<ValueCase> {};

TEST_P(ValueRulesTest, ReadsEachRule)
{
    const ValueCase& c = GetParam();
    EXPECT_EQ(whole_number_value(c.value), c.whole);
    EXPECT_EQ(real_number_value(c.value), c.real);
    EXPECT_EQ(flag_value(c.value), c.flag);
}

// A short name for "no value" keeps the rows of the table below readable.
constexpr std::nullopt_t NO = std::nullopt;

// Blanks around a text are dropped, but one inside it spoils the number. Text is read strictly as
// a whole number, so "12.5" and "1e3" give none, while the JSON number 12.9 is cut to 12. Flags
// differ too: the text "12" is no flag, but the JSON number 1400 is true because it is not zero.
// Twenty nines exceed the range of long long, about 9.2e18, so that text has a real reading, 1e20,
// and no whole one.
INSTANTIATE_TEST_SUITE_P(
    Values, ValueRulesTest,
    testing::Values(ValueCase{"plain", "12", 12, 12.0, NO}, ValueCase{"blanks", " \t12\r\n", 12, 12.0, NO},
                    ValueCase{"plus", "+12", 12, 12.0, NO}, ValueCase{"minus", "-7", -7, -7.0, NO},
                    ValueCase{"plus_minus", "+-7", NO, NO, NO}, ValueCase{"fraction_text", "12.5", NO, 12.5, NO},
                    ValueCase{"leading_point", ".5", NO, 0.5, NO}, ValueCase{"trailing_point", "5.", NO, 5.0, NO},
                    ValueCase{"exponent", "1e3", NO, 1000.0, NO}, ValueCase{"bare_exponent", "1e", NO, NO, NO},
                    ValueCase{"hex", "0x10", NO, NO, NO}, ValueCase{"inf", "inf", NO, NO, NO},
                    ValueCase{"nan", "nan", NO, NO, NO}, ValueCase{"huge", "1e999", NO, NO, NO},
                    ValueCase{"empty", "", NO, NO, NO}, ValueCase{"blank", "   ", NO, NO, NO},
                    ValueCase{"words", "abc", NO, NO, NO}, ValueCase{"inner_blank", "1 2", NO, NO, NO},
                    ValueCase{"one", "1", 1, 1.0, true}, ValueCase{"zero", "0", 0, 0.0, false},
                    ValueCase{"yes", "YES", NO, NO, true}, ValueCase{"off", " off ", NO, NO, false},
                    ValueCase{"json_true", true, 1, 1.0, true}, ValueCase{"json_false", false, 0, 0.0, false},
                    ValueCase{"json_integer", 1400, 1400, 1400.0, true},
                    ValueCase{"json_fraction", 12.9, 12, 12.9, true}, ValueCase{"json_zero", 0.0, 0, 0.0, false},
                    ValueCase{"json_null", nullptr, NO, NO, NO}, ValueCase{"json_array", Json::array({1}), NO, NO, NO},
                    ValueCase{"too_long_whole", "99999999999999999999", NO, 1e20, NO}),
    [](const testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

// Whether a value counts as set, for every kind of JSON value: the odd kinds
// (binary, a value discarded while parsing) included.
TEST(ValueRules, TruthyForEveryKind)
{
    // Texts and containers are judged by whether they are empty, not by what they hold: a single
    // blank, an array holding 0 and an object holding null are all true, although 0 and null by
    // themselves are false.
    const std::pair<Json, bool> cases[] = {
        {Json(), false},
        {Json(false), false},
        {Json(true), true},
        {Json(0), false},
        {Json(0.0), false},
        {Json(-2), true},
        {Json(0.5), true},
        {Json(""), false},
        {Json(" "), true},
        {Json::array(), false},
        {Json::array({0}), true},
        {Json::object(), false},
        {Json::object({{"a", nullptr}}), true},
        {Json::binary({}), false},
        {Json::binary({1}), true},
        {Json(Json::value_t::discarded), false},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(truthy(value), expected) << value.type_name() << " " << value.dump();
    }
}

TEST(ValueRules, TextAndFallbacks)
{
    // Only the outer blanks go; the one between the letters stays. Further down, null becomes an
    // empty text and not the word "null", while a number is written out.
    EXPECT_EQ(trimmed_text("\t a b \n"), "a b");
    EXPECT_EQ(text_value(Json("x")), "x");
    EXPECT_EQ(text_value(Json()), "");
    EXPECT_EQ(text_value(Json(3)), "3");
    // The fallback is used when the value cannot be read: "abc" gives 900 and "maybe" gives true,
    // while "2.5" is readable and wins over 1.0.
    EXPECT_EQ(whole_number_or(Json("abc"), 900), 900);
    EXPECT_EQ(real_number_or(Json("2.5"), 1.0), 2.5);
    EXPECT_TRUE(flag_or(Json("maybe"), true));
}

// What a number typed into a field reads as: a decimal comma is taken where
// it cannot be a thousands separator.
TEST(ValueRules, TypedNumbersTakeADecimalComma)
{
    // Three digits after the comma make "1,250" ambiguous, so it gives none. "0,125" has three as
    // well, but no thousands group starts with a lone 0, so it reads as 0.125. Two commas, or a
    // point together with a comma, are refused. An exponent may follow: "1,5e2" is 1.5 times 100,
    // or 150.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"12.5", 12.5}, {"12,5", 12.5}, {" -0,25 ", -0.25}, {"0,125", 0.125}, {",5", 0.5},
        {"1,250", NO},  {"1,2,5", NO},  {"1.2,5", NO},      {"1e3", 1000.0},  {"1,5e2", 150.0},
        {"12,", 12.0},  {"abc", NO},    {"", NO},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(typed_real_number_text(text), expected) << text;
    }
    // The loose-value rules of files and the command line keep the point only.
    EXPECT_EQ(real_number_text("12,5"), NO);
}

// Numbers far beyond a double: too small reads as zero, too large as none.
TEST(ValueRules, RealsOutOfRange)
{
    // The smallest positive double is about 4.9e-324, so 1e-400 rounds to zero and counts as read.
    // Overflow gives none for either sign and never an infinity.
    EXPECT_EQ(real_number_text("1e-400"), 0.0);
    EXPECT_EQ(real_number_text("-1e400"), NO);
    EXPECT_EQ(real_number_text("+2.5"), 2.5);
}

TEST(ValueRules, RequiredNumbersNameTheValue)
{
    EXPECT_EQ(require_whole_number(Json(" 42 "), "x"), 42);
    // The exception is caught by hand so that its text can be compared. FAIL() is reached only if
    // the call returns without throwing.
    try {
        require_whole_number(Json("1.5"), "x");
        FAIL() << "1.5 is not whole";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Not a whole number for x: 1.5");
    }
    try {
        // The C function strtod would read 0x10 as 16, so a reader built on it has to turn
        // hexadecimal away itself.
        require_real_number(Json("0x10"), "bloom");
        FAIL() << "hexadecimal is refused";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Not a number for bloom: 0x10");
    }
}

// Positions in a video as a clock: minutes past 59 stay minutes, and a
// value just short of the next second or minute rounds up into it.
TEST(ClockText, WritesMinutesSecondsAndMilliseconds)
{
    const std::pair<double, const char*> cases[] = {
        {0.0, "00:00.000"},          {2.0, "00:02.000"},
        {62.5, "01:02.500"},         {59.9996, "01:00.000"},
        {0.0004, "00:00.000"},       {1.0 / 3.0, "00:00.333"},
        {4500.04, "75:00.040"},      {-3.0, "00:00.000"},
        {std::nan(""), "00:00.000"}, {std::numeric_limits<double>::infinity(), "00:00.000"},
    };
    for (const auto& [seconds, expected] : cases) {
        EXPECT_EQ(clock_text(seconds), expected) << seconds;
    }
}

}  // namespace
}  // namespace qmr
