/*
 * Turns argument lists into commands and checks how secret texts are shortened for display. The
 * parsing table supplies only the options; the test puts a fixed program name, section and action
 * in front and compares the parameters as JSON text. Lists too short to name a command give an
 * empty optional, which is a normal result and not an error.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/commands/execute.h"

namespace qmr {
namespace {

struct CliCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* parameters;  // expected parameters as compact JSON
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, ParsesNamesAndValues)
{
    // The parser takes the list as main receives it, program name first, so options begin at the
    // fourth entry.
    std::vector<std::string> arguments = {"quillmore", "scenarios", "run"};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    const auto command = parse_cli_args(arguments);
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(command->section, "scenarios");
    EXPECT_EQ(command->action, "run");
    // Comparing the dumped text also fixes the order of the keys: they stay as typed, with path
    // before dry_run in the trailing_flag case.
    EXPECT_EQ(command->parameters.dump(), GetParam().parameters);
}

// An option followed by another double-dash word, or by nothing, becomes true. A single dash does
// not start an option, so "-12" is taken as a value, and it stays text. An empty argument is a
// value as well, not a missing one.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(CliCase{"none", {}, "{}"},
                      CliCase{"flag_then_value", {"--dry-run", "--path", "x"}, R"({"dry_run":true,"path":"x"})"},
                      CliCase{"trailing_flag", {"--path", "x", "--dry-run"}, R"({"path":"x","dry_run":true})"},
                      CliCase{
                          "stray_word_skipped", {"--path", "x", "stray", "--name", "n"}, R"({"path":"x","name":"n"})"},
                      CliCase{"leading_stray_word", {"stray", "--path", "x"}, R"({"path":"x"})"},
                      CliCase{"single_dash_value", {"--x", "-12"}, R"({"x":"-12"})"},
                      CliCase{"later_wins", {"--path", "a", "--path", "b"}, R"({"path":"b"})"},
                      CliCase{"dashes_become_underscores", {"--input-path", "a.png"}, R"({"input_path":"a.png"})"},
                      CliCase{"empty_value", {"--name", ""}, R"({"name":""})"},
                      CliCase{"bare_double_dash", {"--"}, R"({"":true})"},
                      CliCase{"non_ascii", {"--name", "Sc\xC3\xA8ne"}, "{\"name\":\"Sc\xC3\xA8ne\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLine, FewerThanThreeEntriesMeanTheWindow)
{
    EXPECT_FALSE(parse_cli_args({}).has_value());
    EXPECT_FALSE(parse_cli_args({"quillmore"}).has_value());
    EXPECT_FALSE(parse_cli_args({"quillmore", "settings"}).has_value());
    EXPECT_TRUE(parse_cli_args({"quillmore", "settings", "get"}).has_value());
}

struct RedactCase {
    const char* text;
    const char* shown;
};

void PrintTo(const RedactCase&, std::ostream* os) { *os << "redact case"; }

class Redaction : public ::testing::TestWithParam<RedactCase> {};

TEST_P(Redaction, HidesSecrets) { EXPECT_EQ(redact(GetParam().text), GetParam().shown); }

// Up to eight characters nothing is shown. From nine on, the first four and last four appear, so
// "123456789" hides only its 5. The last case is eight characters in sixteen bytes, and counting
// bytes would show part of it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Redaction,
    ::testing::Values(RedactCase{"", ""}, RedactCase{"a", "***"}, RedactCase{"12345678", "***"},
                      RedactCase{"123456789", "1234...6789"}, RedactCase{"sk-abcdefghij", "sk-a...ghij"},
                      // characters, not bytes
                      RedactCase{"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "***"}));

}  // namespace
}  // namespace qmr
