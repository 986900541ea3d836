// The program as a user meets it in bad conditions: a folder it may not write
// to, no display, an output that goes nowhere, settings files that are broken
// or shared by commands running at once, and files that are not files.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/config/json_io.h"
#include "process_runner.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// Runs the real executable as a child process under a temporary application root and judges it
// from outside: exit code, both output streams and the files it leaves. The fixture wraps
// run_program and points the program at that root through QMR_APP_ROOT; the parameterised fixtures
// derive from it and take their rows from small case structs. A test first prepares files or
// permissions, then starts a command, then parses standard output as one JSON result and compares
// its message. Exit code 126 comes from the runner when it could not set up the condition, so
// tests that depend on such a condition skip on it.
class Robustness : public test::TempRootTest {
protected:
    test::ProcessOutput quillmore(const std::vector<std::string>& arguments,
                                  std::vector<std::pair<std::string, std::string>> environment = {},
                                  const test::RunOptions& options = {})
    {
        // Added last on purpose: run_program applies the entries in order and overwrites, so this
        // root wins over an entry of the same name from the caller.
        environment.emplace_back("QMR_APP_ROOT", root().string());
        return test::run_program(QMR_EXECUTABLE, arguments, environment, options);
    }
    fs::path settings_path() const { return resources() / "config" / "settings.json"; }
    std::string run_log() const
    {
        // Joins the matching logs in whatever order the directory yields them, so callers can
        // search the text but not rely on its order. The iterator throws if the logs folder does
        // not exist, so this belongs after a command that has created it.
        std::string text;
        for (const auto& entry : fs::directory_iterator(resources() / "logs")) {
            // With a start position of 0, rfind can match only at the beginning, which makes this
            // a prefix test; files with other names are passed over.
            if (entry.path().filename().string().rfind("quillmore_", 0) == 0) {
                text += test::read_text(entry.path());
            }
        }
        return text;
    }
};

// --- A folder the user cannot write to -------------------------------------

struct UnwritableCase {
    const char* name;
    std::vector<std::string> arguments;
    // A 2 also switches on the test's check that the message names the unwritable folder.
    int exit_code;
    const char* message;  // the start of the result's message; failures also name the folder
};

// GoogleTest finds this by argument lookup and prints the case name in failure messages, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

// The tuple order must match the Combine call below: first whether the copy is installed, then the
// command.
class UnwritableFolder : public Robustness, public ::testing::WithParamInterface<std::tuple<bool, UnwritableCase>> {};

// Takes the write bits from folders only. That is enough to stop files from being created, renamed
// or removed in them, while an existing file can still be read and even rewritten in place. Read
// and search bits stay, so the walk can go on through folders it has already changed.
void make_read_only(const fs::path& folder)
{
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_directory()) {
            fs::permissions(entry.path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
        }
    }
    // The iterator yields only what is inside the folder, so the folder itself needs its own call.
    fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
}

// Removing an entry needs write permission on its folder, so this must run before the temporary
// tree is deleted. Only the owner's bit comes back, which is enough for that.
void make_writable(const fs::path& folder)
{
    fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_directory()) {
            fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
        }
    }
}

// An installed copy: the folders may all be there (a copy that ran once) or
// not even the resources folder (a fresh one). Commands that need not write
// work; the others answer one result naming the folder.
TEST_P(UnwritableFolder, CommandsAnswerOneResult)
{
    const auto& [installed, c] = GetParam();
    test::write_text(root() / "clips" / "a.json", R"({"name": "Scene"})");
    // The installed variant lets one command succeed while the root is still writable, which
    // leaves the config folder behind. The fresh variant has nothing but the clips folder.
    if (installed) {
        ASSERT_EQ(quillmore({"settings", "set", "--key", "window.width", "--value", "1400"}).exit_code, 0);
    }
    make_read_only(root());
    test::RunOptions options;
    // Root ignores folder permissions, so without this the rows that expect a refusal would
    // succeed when the tests run as root.
    options.honour_file_permissions = true;
    std::vector<std::string> arguments = c.arguments;
    // The case table is built before a fixture has a root, so paths in it carry a placeholder.
    // "ROOT/clips/a.json" loses its first five characters and becomes root() / "clips/a.json"; if
    // the slash were kept, the right side would be absolute and would replace the root.
    for (std::string& argument : arguments) {
        if (argument.rfind("ROOT/", 0) == 0) {
            argument = (root() / argument.substr(5)).string();
        }
    }
    const auto output = quillmore(arguments, {}, options);
    // Restored straight after the run, before the skip below can leave the test with read-only
    // folders behind it.
    make_writable(root());
    if (output.exit_code == 126) {
        GTEST_SKIP() << "cannot drop the permission override here";
    }
    EXPECT_FALSE(output.crashed);
    EXPECT_EQ(output.exit_code, c.exit_code) << output.out << output.err;
    const Json result = parse_json_text(output.out);
    const std::string message = result["message"];
    // A prefix match, because what follows "Cannot " differs by command and by temporary root.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    if (c.exit_code == 2) {
        // The message names the folder that actually refuses. In an installed copy that is the
        // existing config folder; in a fresh one nothing below the root exists yet, so it is the
        // root itself.
        const fs::path named = installed ? resources() / "config" : root();
        EXPECT_NE(message.find("the folder " + named.string() + " is not writable (Permission denied)."),
                  std::string::npos)
            << message;
    }
    // A refusal must be reported in the program's own words, not as the text of an exception that
    // escaped.
    EXPECT_EQ(output.err.find("filesystem_error"), std::string::npos) << output.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnwritableFolder,
    ::testing::Combine(
        ::testing::Bool(),
        ::testing::Values(UnwritableCase{"schema", {"commands", "schema"}, 0, "Command schema returned."},
                          UnwritableCase{"get", {"settings", "get", "--key", "window.width"}, 0, "Setting returned."},
                          UnwritableCase{
                              "set", {"settings", "set", "--key", "window.width", "--value", "1"}, 2, "Cannot "},
                          UnwritableCase{"load", {"scenarios", "load", "--path", "ROOT/clips/a.json"}, 2, "Cannot "})),
    [](const auto& info) {
        // Combine makes 2 x 4 = 8 tests, so the name needs both parts to stay unique, as in
        // "fresh_get" and "installed_get".
        return std::string(std::get<0>(info.param) ? "installed_" : "fresh_") + std::get<1>(info.param).name;
    });

// --- Help, version and no display -----------------------------------------

const std::vector<std::pair<std::string, std::string>> NO_DISPLAY = {
    {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};

// Runs under NO_DISPLAY because help has to answer without a window.
TEST_F(Robustness, HelpShowsUsageAndTheCommands)
{
    const auto output = quillmore({"--help"}, NO_DISPLAY);
    EXPECT_FALSE(output.crashed);
    EXPECT_EQ(output.exit_code, 0);
    // Each text is searched for separately, so commands can be added or reordered freely. Where a
    // text ends in a newline, extra options at the end of that line would fail the test.
    for (const char* line :
         {"Quillmore 0.9.1\n", "  quillmore <section> <action> [--name value ...]",
          "  settings set --key <key> --value <value>\n", "  scenarios run --path <path> [--dry_run]\n",
          "  scenarios save [--path <path>] [--name <name>]\n", "  commands schema\n"}) {
        EXPECT_NE(output.out.find(line), std::string::npos) << line << "\n" << output.out;
    }
    EXPECT_EQ(output.err, "");
}

// Compares the whole output, so a banner or a second line fails as well.
TEST_F(Robustness, VersionIsOneLine)
{
    const auto output = quillmore({"--version"}, NO_DISPLAY);
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_EQ(output.out, "Quillmore 0.9.1\n");
}

struct NoDisplayCase {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;
    // The text expected after "Quillmore cannot open its window: " on the error stream.
    const char* reason;
};

void PrintTo(const NoDisplayCase& c, std::ostream* os) { *os << c.name; }

class NoDisplay : public Robustness, public ::testing::WithParamInterface<NoDisplayCase> {};

// Qt aborts the process when it can load no platform plugin. That would end the child by a signal,
// setting crashed and leaving exit_code at -1, so exit code 1 shows that the program noticed the
// problem first. Standard output stays empty because no command ran that owes a JSON result.
TEST_P(NoDisplay, TheWindowSaysSoInsteadOfAborting)
{
    const auto output = quillmore(GetParam().arguments, GetParam().environment);
    EXPECT_FALSE(output.crashed) << "signal " << output.signal;
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_EQ(output.out, "");
    EXPECT_NE(output.err.find(std::string("Quillmore cannot open its window: ") + GetParam().reason), std::string::npos)
        << output.err;
}

// "one_word" shows that a section without an action is treated as a request for the window.
// "xcb_asked" shows that naming a platform does not bypass the check. "display_gone" names a
// display that is set but has no server, and the reason must say which one.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoDisplay,
    ::testing::Values(NoDisplayCase{"alone", {}, NO_DISPLAY, "no display is available"},
                      NoDisplayCase{"one_word", {"settings"}, NO_DISPLAY, "no display is available"},
                      NoDisplayCase{"xcb_asked",
                                    {},
                                    {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", "xcb"}},
                                    "no display is available"},
                      NoDisplayCase{"display_gone",
                                    {},
                                    {{"DISPLAY", ":97"}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}},
                                    "the display :97 does not answer"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Where the result goes -------------------------------------------------

struct OutputCase {
    const char* name;
    test::RunOptions::Output output;
    // The system's error text for the failed write: a closed descriptor and a full device give
    // different ones.
    const char* reason;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class UnwritableOutput : public Robustness, public ::testing::WithParamInterface<OutputCase> {};

// The result cannot be read here, so only the exit status and the error stream can tell the caller
// it was lost. The closed row has a second trap: the system hands out the lowest free descriptor
// number, so with descriptor 1 closed, the next file opened could take its place and receive the
// result. The search in the log looks for exactly that.
TEST_P(UnwritableOutput, FailsTheExitStatus)
{
    test::RunOptions options;
    options.output = GetParam().output;
    const auto output = quillmore({"settings", "get", "--key", "window.width"}, {}, options);
    // run_program's child ends with this code when it cannot open /dev/full.
    if (output.exit_code == 126) {
        GTEST_SKIP() << "no /dev/full here";
    }
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_NE(output.err.find(std::string("cannot write the result to standard output: ") + GetParam().reason),
              std::string::npos)
        << output.err;
    // A closed output must not make a log file the output.
    EXPECT_EQ(run_log().find("Setting returned."), std::string::npos);
    // Help is plain text rather than a JSON result, and has to report a failed write just the
    // same.
    const auto help = quillmore({"--help"}, {}, options);
    EXPECT_EQ(help.exit_code, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnwritableOutput,
    ::testing::Values(OutputCase{"closed", test::RunOptions::Output::Closed, "Bad file descriptor"},
                      OutputCase{"full", test::RunOptions::Output::Full, "No space left on device"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Settings shared and broken --------------------------------------------

TEST_F(Robustness, TwoProcessesSettingAtOnceKeepBothChanges)
{
    // One command runs alone first, so that any first-start work is over before the pairs compete.
    ASSERT_EQ(quillmore({"settings", "get", "--key", "window.width"}).exit_code, 0);
    constexpr int PAIRS = 12;
    for (int pair = 0; pair < PAIRS; ++pair) {
        // The two keys of a pair differ and lie in different sections, so both must survive. If
        // each process read the same old file and wrote back its own version, the later write
        // would drop the earlier change. Twelve pairs give that overlap repeated chances.
        const std::string first = "scenarios.first_" + std::to_string(pair);
        const std::string second = "encode_merge.second_" + std::to_string(pair);
        test::ProcessOutput a;
        test::ProcessOutput b;
        // run_program blocks until its child ends, so one of the two needs a thread of its own.
        // The join must come before a is read.
        std::thread runner([&] { a = quillmore({"settings", "set", "--key", first, "--value", "1"}); });
        b = quillmore({"settings", "set", "--key", second, "--value", "2"});
        runner.join();
        EXPECT_EQ(a.exit_code, 0) << a.out;
        EXPECT_EQ(b.exit_code, 0) << b.out;
    }
    const Json saved = parse_json_text(test::read_text(settings_path()));
    int lost = 0;
    for (int pair = 0; pair < PAIRS; ++pair) {
        // The negated contains adds 1 for a missing key, so a failure shows how many of the 24
        // changes were lost.
        lost += !saved["scenarios"].contains("first_" + std::to_string(pair));
        lost += !saved["encode_merge"].contains("second_" + std::to_string(pair));
    }
    EXPECT_EQ(lost, 0);
}

TEST_F(Robustness, ABrokenSettingsFileIsKeptAndTheResultSaysSo)
{
    const std::string hand_edited = "{\n  \"settings\": {\n    \"comfyui_root\": \"/srv/comfy\",\n  }\n}\n";
    test::write_text(settings_path(), hand_edited);
    const auto output = quillmore({"settings", "set", "--key", "window.width", "--value", "1400"});
    EXPECT_EQ(output.exit_code, 0);
    const Json result = parse_json_text(output.out);
    // The command still succeeds, so this one warning is how the caller learns that the old
    // settings were set aside.
    ASSERT_EQ(result["warnings"].size(), 1u) << output.out;
    const std::string warning = result["warnings"][0];
    EXPECT_NE(warning.find(settings_path().string() + " could not be loaded (Invalid JSON at line 4, column 3"),
              std::string::npos)
        << warning;
    EXPECT_NE(warning.find("kept as " + settings_path().string() + ".broken"), std::string::npos) << warning;
    // The copy must match byte for byte, so that the user can repair the file by hand.
    EXPECT_EQ(test::read_text(settings_path().string() + ".broken"), hand_edited);
    EXPECT_NE(run_log().find("[WARNING] " + warning), std::string::npos) << run_log();
    // The next command has nothing more to keep.
    const Json again = parse_json_text(quillmore({"settings", "set", "--key", "window.width", "--value", "1"}).out);
    EXPECT_TRUE(again["warnings"].empty());
}

TEST_F(Robustness, ASetPastTheReadLimitIsRefusedAndTheFileKept)
{
    // Values given one by one on the command line (each below the system's
    // limit for one argument) would grow the file past what a load accepts.
    const std::string chunk(120 * 1024, 'v');
    Json document = Json::object();
    // 136 values of 120 KiB make 16320 KiB, leaving 64 KiB below the limit of 16384 KiB, less a
    // little for keys and punctuation. One more value of 120 KiB cannot fit.
    for (int i = 0; i < 136; ++i) {
        document["bulk"]["v" + std::to_string(i)] = chunk;
    }
    test::write_text(settings_path(), to_json_text(document) + "\n");
    const std::string before = test::read_text(settings_path());
    // These two checks guard the setup: if the JSON layout changed so that the file no longer sat
    // just below the limit, the test would stop here instead of proving nothing.
    ASSERT_LE(before.size(), 16u * 1024 * 1024);
    ASSERT_GT(before.size() + chunk.size(), 16u * 1024 * 1024);
    const auto output = quillmore({"settings", "set", "--key", "bulk.one_more", "--value", chunk});
    EXPECT_EQ(output.exit_code, 2);
    const Json result = parse_json_text(output.out);
    EXPECT_NE(result["message"].get<std::string>().find("more than the 16 MiB that settings.json may hold"),
              std::string::npos)
        << result["message"];
    // The refusal must come before the file is touched, and the get that follows shows that a file
    // this close to the limit still loads.
    EXPECT_EQ(test::read_text(settings_path()), before);
    EXPECT_EQ(parse_json_text(quillmore({"settings", "get", "--key", "bulk.v3"}).out)["data"]["value"], chunk);
}

struct SpecialFileCase {
    const char* name;
    std::vector<std::string> arguments;  // "PIPE" stands for the named pipe
    // True puts the pipe where settings.json belongs; false puts it at scene.json under the root,
    // to be passed as an argument.
    bool pipe_is_settings;
    int exit_code;
    const char* message;
};

void PrintTo(const SpecialFileCase& c, std::ostream* os) { *os << c.name; }

class SpecialFiles : public Robustness, public ::testing::WithParamInterface<SpecialFileCase> {};

// A named pipe used to block the command for good; the time limit makes a
// regression fail instead of hanging the test run.
TEST_P(SpecialFiles, NeverBlockACommand)
{
    const fs::path pipe = GetParam().pipe_is_settings ? settings_path() : root() / "scene.json";
    // For the settings rows no command has run yet, so the config folder has to be made here.
    fs::create_directories(pipe.parent_path());
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    // Becomes "timeout 20 program ...". Opening a pipe for reading waits until a writer appears,
    // and none does here. run_program could not end such a wait itself: after its poll limit it
    // still waits for the child to exit.
    std::vector<std::string> arguments = {"20", QMR_EXECUTABLE};
    for (const std::string& argument : GetParam().arguments) {
        arguments.push_back(argument == "PIPE" ? pipe.string() : argument);
    }
    const auto output = test::run_program("/usr/bin/timeout", arguments, {{"QMR_APP_ROOT", root().string()}});
    // 124 is the exit code of timeout when the time ran out. The test stops there, since a blocked
    // command leaves no result to parse.
    ASSERT_NE(output.exit_code, 124) << "the command blocked";
    EXPECT_EQ(output.exit_code, GetParam().exit_code);
    const Json result = parse_json_text(output.out);
    std::string message = GetParam().message;
    // Fills the real path into the expected message; messages without the placeholder stay as they
    // are.
    if (const auto at = message.find("PIPE"); at != std::string::npos) {
        message.replace(at, 4, pipe.string());
    }
    EXPECT_EQ(result["message"], message);
}

// The settings rows expect success, so a pipe in place of the settings file must not stop a
// command. A scenario path was chosen by the user, so there the pipe is an error that names it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpecialFiles,
    ::testing::Values(
        SpecialFileCase{"settings_get", {"settings", "get", "--key", "window.width"}, true, 0, "Setting returned."},
        SpecialFileCase{
            "settings_set", {"settings", "set", "--key", "window.width", "--value", "1"}, true, 0, "Setting updated."},
        SpecialFileCase{"scenario_load",
                        {"scenarios", "load", "--path", "PIPE"},
                        false,
                        2,
                        "Cannot read PIPE: it is not a regular file."},
        SpecialFileCase{"scenario_run",
                        {"scenarios", "run", "--path", "PIPE", "--dry-run"},
                        false,
                        2,
                        "Cannot read PIPE: it is not a regular file."}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Scenario files that are not what they seem -----------------------------

struct ScenarioTextCase {
    const char* name;
    // A std::string rather than a C string, because some rows contain zero bytes and are built
    // with an explicit length.
    std::string bytes;
    const char* message;
};

void PrintTo(const ScenarioTextCase& c, std::ostream* os) { *os << c.name; }

class ScenarioTexts : public Robustness, public ::testing::WithParamInterface<ScenarioTextCase> {};

// The full comparison matters: a parser's usual error text repeats the offending input, which
// could carry a key from the file into logs or terminals.
TEST_P(ScenarioTexts, AnswerWithAMessageThatQuotesNothing)
{
    test::write_text(root() / "scene.json", GetParam().bytes);
    const auto output = quillmore({"scenarios", "load", "--path", (root() / "scene.json").string()});
    EXPECT_EQ(output.exit_code, 2);
    const Json result = parse_json_text(output.out);
    EXPECT_EQ(result["message"], GetParam().message);
}

// The columns count from 1. In "secret_on_a_line" the unquoted value starts at column 30; in
// "nul_then_garbage" the document takes 17 characters, so the zero byte is at column 18 and must
// be reported rather than taken as the end of the text. In "latin1" the byte E8 announces a longer
// UTF-8 sequence that the following "n" does not continue.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioTexts,
    ::testing::Values(
        ScenarioTextCase{"secret_on_a_line", "{\"name\": \"Scene\", \"api_key\": sk-live-0123456789}",
                         "Invalid JSON at line 1, column 30: syntax error while parsing value - invalid literal."},
        ScenarioTextCase{"utf16", std::string("\xFF\xFE{\0\"\0n\0\"\0:\0 \0\"\0\xE9\0\"\0}\0", 22),
                         "The scenario file is not UTF-8 text."},
        ScenarioTextCase{"latin1", "{\"name\": \"Sc\xE8ne\"}", "The scenario file is not UTF-8 text."},
        ScenarioTextCase{"nul_then_garbage", std::string("{\"name\": \"Scene\"}\0\x01\x02garbage", 27),
                         "Invalid JSON at line 1, column 18: unexpected content after the document."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qmr
