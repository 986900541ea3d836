/*
 * Runs the built program as a child process and checks what a caller sees: exit status, one JSON
 * result on standard output, standard error, and the files left under a temporary root. The
 * fixture points the program at that root through QMR_APP_ROOT, so commands within one test share
 * settings and logs while separate tests do not. A table of commands covers the result format and
 * exit codes; single tests cover saved settings, the window start, log pruning, a failed start and
 * the libraries loaded. Several tests depend on order, since a later command must find what an
 * earlier one wrote.
 */
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/json_io.h"
#include "process_runner.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

class Headless : public test::TempRootTest {
protected:
    // The environment is taken by value so the root can be added to the caller's own entries, such
    // as LD_DEBUG.
    test::ProcessOutput quillmore(const std::vector<std::string>& arguments,
                                  std::vector<std::pair<std::string, std::string>> environment = {})
    {
        environment.emplace_back("QMR_APP_ROOT", root().string());
        return test::run_program(QMR_EXECUTABLE, arguments, environment);
    }
    // Requires the output to end in a newline, then parses all of it, so a second result or a
    // stray line would fail the parse.
    Json result_of(const test::ProcessOutput& output)
    {
        EXPECT_FALSE(output.out.empty());
        EXPECT_EQ(output.out.back(), '\n');
        return parse_json_text(output.out);
    }
    fs::path logs() const { return resources() / "logs"; }
};

struct ExitCase {
    const char* name;
    std::vector<std::string> arguments;
    int exit_code;
    const char* message;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class HeadlessExit : public Headless, public ::testing::WithParamInterface<ExitCase> {};

// Success gives status 0 and refusal 2, but the shape is the same: ten top-level fields in both
// cases, and nothing on standard error.
TEST_P(HeadlessExit, PrintsOneResultAndMapsSuccessToTheExitStatus)
{
    const auto output = quillmore(GetParam().arguments);
    EXPECT_FALSE(output.crashed);
    EXPECT_EQ(output.exit_code, GetParam().exit_code);
    const Json result = result_of(output);
    EXPECT_EQ(result["message"], GetParam().message);
    EXPECT_EQ(result.size(), 10u);
    EXPECT_EQ(output.err, "");
}

// The not_utf8 case passes the bytes FF FE, which can't occur in UTF-8, so the argument has to be
// refused before it reaches the settings or the JSON output.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessExit,
    ::testing::Values(
        ExitCase{"get", {"settings", "get", "--key", "window.width"}, 0, "Setting returned."},
        ExitCase{"schema", {"commands", "schema"}, 0, "Command schema returned."},
        ExitCase{"unknown", {"foo", "bar"}, 2, "Unknown command."},
        ExitCase{"missing", {"settings", "get"}, 2, "Missing required parameter(s): key. Accepted parameters: key."},
        ExitCase{"missing_scenario", {"scenarios", "run", "--path", "s.json", "--dry-run"}, 2, "Cannot open s.json."},
        ExitCase{"missing_image",
                 {"image_effect", "apply", "--input_path", "a.png", "--output_path", "b.png"},
                 2,
                 "Input file not found: a.png"},
        ExitCase{"not_utf8",
                 {"settings", "set", "--key", "brand_name", "--value", "\xFF\xFE"},
                 2,
                 "Command-line arguments must be UTF-8 text."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Headless, SettingsSetIsKeptForTheNextCommand)
{
    // UTF-8 bytes for characters of two, three and four bytes, so each encoded length makes the
    // trip through the command line, the file and back.
    const std::string title = "Sc\xC3\xA8ne \xE2\x80\x94 \xF0\x9F\x8E\xAC";
    EXPECT_EQ(quillmore({"settings", "set", "--key", "window.width", "--value", "1400"}).exit_code, 0);
    EXPECT_EQ(quillmore({"settings", "set", "--key", "encode_merge.title", "--value", title}).exit_code, 0);
    const std::string saved = test::read_text(resources() / "config" / "settings.json");
    // The value is stored as the text "1400", not as a number, and comes back as text below.
    EXPECT_NE(saved.find("\"width\": \"1400\""), std::string::npos);
    // The file is pure ASCII with JSON escapes. The last character, U+1F3AC, lies above U+FFFF and
    // needs a surrogate pair: 1F3AC less 10000 is F3AC, whose upper and lower ten bits give d83c
    // and dfac.
    EXPECT_NE(saved.find(R"("title": "Sc\u00e8ne \u2014 \ud83c\udfac")"), std::string::npos);
    EXPECT_EQ(saved.back(), '\n');
    // Each get is a new process, so the value can only have come from the file.
    EXPECT_EQ(result_of(quillmore({"settings", "get", "--key", "window.width"}))["data"]["value"], "1400");
    EXPECT_EQ(result_of(quillmore({"settings", "get", "--key", "encode_merge.title"}))["data"]["value"], title);
}

TEST_F(Headless, ToolCommandsLoadTheToolsLibrary)
{
    // A loopback address where nothing is expected to listen, so the connection is refused at
    // once. The slash at its end is dropped in the message checked below.
    ASSERT_EQ(quillmore({"settings", "set", "--key", "comfyui_api_url", "--value", "http://127.0.0.1:9/"}).exit_code,
              0);
    const auto output = quillmore({"comfyui", "status"});
    EXPECT_EQ(output.exit_code, 2);
    const Json result = result_of(output);
    EXPECT_EQ(result["message"], "ComfyUI not reachable: could not connect to http://127.0.0.1:9");
    // A failed command still carries data, so a caller can test the flag without reading the
    // message.
    EXPECT_EQ(result["data"]["reachable"], false);
}

TEST_F(Headless, ProgramWithOneWordStartsTheWindow)
{
    // The window runs until it is closed; the time limit ends it.
    const auto output = test::run_program("/usr/bin/timeout", {"3", QMR_EXECUTABLE, "settings"},
                                          {{"QMR_APP_ROOT", root().string()}, {"QT_QPA_PLATFORM", "offscreen"}});
    // timeout exits with 124 when it had to end the program, which shows the window was still
    // running after three seconds. Any other status means it left early or never started.
    EXPECT_EQ(output.exit_code, 124);
    EXPECT_EQ(output.out, "");
    std::string run_log;
    // The run log has the start time in its name, so it is found by its prefix.
    for (const auto& entry : fs::directory_iterator(logs())) {
        if (entry.path().filename().string().rfind("quillmore_", 0) == 0) {
            run_log = test::read_text(entry.path());
        }
    }
    EXPECT_NE(run_log.find("[STEP 007] OK: main window shown | next=enter Qt event loop"), std::string::npos)
        << run_log;
}

TEST_F(Headless, StartWritesTheLogsAndPrunesOldOnes)
{
    // Five hours is past the four-hour limit, so these files are due for removal at the next
    // start.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(5);
    for (const char* name : {"quillmore_2020-01-01_00-00-00.log", "latest-bootstrap.log", "latest-crash.log"}) {
        test::write_text(logs() / name, "old\n");
        fs::last_write_time(logs() / name, old_time);
    }
    fs::create_directories(logs() / "kept-folder");
    // Set after the folder is made. It is as old as the log files, which shows that age alone
    // doesn't remove a folder.
    fs::last_write_time(logs() / "kept-folder", old_time);

    ASSERT_EQ(quillmore({"commands", "schema"}).exit_code, 0);
    EXPECT_FALSE(fs::exists(logs() / "quillmore_2020-01-01_00-00-00.log"));
    EXPECT_FALSE(fs::exists(logs() / "latest-crash.log"));
    EXPECT_TRUE(fs::is_directory(logs() / "kept-folder"));
    const std::string boot = test::read_text(logs() / "latest-bootstrap.log");
    // The bootstrap log exists again after the start but without its old text: it was pruned first
    // and then written anew.
    EXPECT_EQ(boot.find("old"), std::string::npos);
    for (const char* line : {" [BOOT] entrypoint started; preparing import path\n",
                             " [BOOT] importing quillmore.app.main\n", " [BOOT] calling app main\n"}) {
        EXPECT_NE(boot.find(line), std::string::npos) << line;
    }
    std::string run_log;
    for (const auto& entry : fs::directory_iterator(logs())) {
        if (entry.path().filename().string().rfind("quillmore_", 0) == 0) {
            run_log = test::read_text(entry.path());
        }
    }
    // The bootstrap's own pass ran first and took them.
    EXPECT_NE(run_log.find("[INFO] Pruned 0 log file(s) older than four hours."), std::string::npos) << run_log;
    EXPECT_NE(run_log.find("[INFO] Exception logging installed. crash_log="), std::string::npos);
    EXPECT_NE(run_log.find("[INFO] [STEP 001] OK: starting command import | next=parse CLI command"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(logs() / "latest-faulthandler.log"));
    // The second start appends to the bootstrap log and empties the debug log.
    ASSERT_EQ(quillmore({"commands", "schema"}).exit_code, 0);
    const std::string boot_again = test::read_text(logs() / "latest-bootstrap.log");
    // The log is now too young to prune, so the second start adds the same lines again, and the
    // size doubles exactly.
    EXPECT_EQ(boot_again.size(), 2 * boot.size());
    const std::string debug = test::read_text(logs() / "latest-debug.log");
    // The first and last match being at the same place means the line is not repeated, so the text
    // of the first session is gone.
    EXPECT_EQ(debug.find("Quillmore session started."), debug.rfind("Quillmore session started."));
}

TEST_F(Headless, AStartFailureIsRecordedByTheBootstrap)
{
    // A link to itself where the config folder belongs stops the folder
    // layout. (A plain file there stops only the commands that need the
    // folder.)
    fs::create_directories(resources());
    // Following a link to itself fails with "too many levels of symbolic links", which
    // std::filesystem reports by throwing. The status is 1 here, apart from the 2 of a command
    // that was refused in the normal way.
    fs::create_symlink(resources() / "config", resources() / "config");
    const auto output = quillmore({"commands", "schema"});
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_FALSE(output.crashed);
    const std::string boot = test::read_text(logs() / "latest-bootstrap.log");
    EXPECT_NE(boot.find(" [BOOT] fatal bootstrap exception follows\n"), std::string::npos);
    const std::string crash = test::read_text(logs() / "latest-bootstrap-crash.log");
    EXPECT_NE(crash.find("filesystem_error"), std::string::npos) << crash;
    EXPECT_NE(output.err.find("filesystem_error"), std::string::npos);
}

TEST_F(Headless, CommandPathLoadsNoWidgetOrImageLibraries)
{
    // LD_DEBUG=libs makes the glibc loader write each library search and initialiser call to
    // standard error, so the text shows what the process loaded.
    const auto output = quillmore({"commands", "schema"}, {{"LD_DEBUG", "libs"}});
    ASSERT_EQ(output.exit_code, 0);
    // Without this check the loop below would pass on empty output, as no library name could be
    // found in it.
    ASSERT_NE(output.err.find("calling init"), std::string::npos) << "LD_DEBUG output missing";
    for (const char* library :
         {"libQt6Widgets", "libQt6WebEngine", "libQt6Gui", "libQt6Core", "libopencv", "libcpp-httplib"}) {
        EXPECT_EQ(output.err.find(library), std::string::npos) << library << " was loaded";
    }
}

}  // namespace
}  // namespace qmr
