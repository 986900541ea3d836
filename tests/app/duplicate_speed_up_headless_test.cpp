// Duplicate Speed Up through the real program: a run with given values that
// are not saved, Revert, and SIGTERM stopping a run the way "Stop" does.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/json_io.h"
#include "engines/media/process.h"
#include "process_runner.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

class DuplicateHeadless : public test::TempRootTest {
protected:
    // The blank in the name checks that such a path survives the command line and the ffmpeg
    // calls.
    fs::path folder() const { return root() / "my series"; }
    void clip(const std::string& name, double seconds = 0.5, const std::string& size = "64x48")
    {
        fs::create_directories(folder());
        // testsrc has no end of its own, so -t sets the length: 0.5 seconds at 10 frames a second
        // make 5 frames.
        run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=10", "-t",
                                 seconds, "-pix_fmt", "yuv420p", folder() / name}));
    }
    test::ProcessOutput quillmore(const std::vector<std::string>& arguments)
    {
        return test::run_program(QMR_EXECUTABLE, arguments, {{"QMR_APP_ROOT", root().string()}});
    }
    // Sorted, because directory order is unspecified and the tests compare whole lists.
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder())) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }
    fs::path settings_file() const { return resources() / "config" / "settings.json"; }
};

// JSON arrays compare element by element, so the names have to be given in the order the program
// reports them.
Json paths(const fs::path& folder, const std::vector<std::string>& names)
{
    Json list = Json::array();
    for (const std::string& name : names) {
        list.push_back((folder / name).string());
    }
    return list;
}

TEST_F(DuplicateHeadless, RunsWithGivenValuesAndRevertsAgain)
{
    clip("a.mp4");
    clip("b.mp4");
    // The saved 5 differs from the 1 given below, so the output shows which value the run used.
    ASSERT_EQ(quillmore({"settings", "set", "--key", "duplicate_speed_up.duplicates", "--value", "5"}).exit_code, 0);
    const std::string saved = test::read_text(settings_file());

    const auto run = quillmore(
        {"duplicate_speed_up", "run", "--folder_path", folder().string(), "--duplicates", "1", "--final", "0"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const Json result = parse_json_text(run.out);
    EXPECT_EQ(result["message"], "Duplicate Speed Up complete.");
    EXPECT_EQ(result["data"]["numbered"], paths(folder(), {"001_a.mp4", "002_b.mp4"}));
    // Two numbered clips and two crops make four files, and one duplicate of each brings the new
    // files to six, numbered on from 003 to 008. The saved value of 5 would have made twenty
    // duplicates.
    const Json written = paths(
        folder(), {"003_crop_first_001_a.mp4", "004_crop_last_002_b.mp4", "005_dup1_001_a.mp4", "006_dup1_002_b.mp4",
                   "007_dup1_003_crop_first_001_a.mp4", "008_dup1_004_crop_last_002_b.mp4"});
    EXPECT_EQ(result["data"]["written"], written);
    EXPECT_EQ(result["output_files"], written);
    EXPECT_NE(run.err.find("[90%] Duplicate 4/4"), std::string::npos) << run.err;
    // Standard output has to hold nothing but the JSON result, or parsing it would fail.
    EXPECT_EQ(run.out.find("Duplicate 4/4"), std::string::npos);
    // The whole file is compared, so a given value written back under any key would show.
    EXPECT_EQ(test::read_text(settings_file()), saved);

    const auto revert = quillmore({"duplicate_speed_up", "revert", "--folder_path", folder().string()});
    ASSERT_EQ(revert.exit_code, 0) << revert.out << revert.err;
    const Json reverted = parse_json_text(revert.out);
    EXPECT_EQ(reverted["message"], "Revert complete.");
    EXPECT_EQ(reverted["data"]["restored"], paths(folder(), {"a.mp4", "b.mp4"}));
    EXPECT_EQ(reverted["data"]["removed"].size(), 6u);
    // The exact list also proves that the mapping file is gone, which is why the second revert
    // below finds nothing to undo.
    EXPECT_EQ(names(), (std::vector<std::string>{"a.mp4", "b.mp4"}));

    const auto again = quillmore({"duplicate_speed_up", "revert", "--folder_path", folder().string()});
    EXPECT_EQ(again.exit_code, 2);
    EXPECT_EQ(parse_json_text(again.out)["message"], "No mapping file found.");
}

TEST_F(DuplicateHeadless, RefusesANumberThatIsNotDecimal)
{
    clip("a.mp4");
    // A parser that detects the number base would read "0x10" as 16; here it has to be refused,
    // and before any clip is renamed.
    const auto output =
        quillmore({"duplicate_speed_up", "run", "--folder_path", folder().string(), "--speed_up", "0x10"});
    EXPECT_EQ(output.exit_code, 2);
    EXPECT_EQ(parse_json_text(output.out)["message"], "Not a whole number for speed_up: 0x10");
    EXPECT_EQ(names(), std::vector<std::string>{"a.mp4"});
}

TEST_F(DuplicateHeadless, SigtermStopsTheRunAndRemovesItsFiles)
{
    // The long, larger clip keeps the run busy enough for the signal to arrive while it is still
    // working.
    clip("a.mp4", 20.0, "640x480");
    clip("b.mp4", 1.0);
    // The awaited text already uses the name 001_a.mp4, so the clips have been numbered by the
    // time the run is stopped.
    const auto output = test::terminate_after(
        QMR_EXECUTABLE, {"duplicate_speed_up", "run", "--folder_path", folder().string(), "--duplicates", "2"},
        root().string(), "Speed 001_a.mp4 x1.120");
    // The program has to handle the signal and exit by itself with code 2 and a JSON answer, not
    // die of it.
    ASSERT_FALSE(output.crashed) << output.err;
    EXPECT_EQ(output.exit_code, 2) << output.err;
    EXPECT_EQ(parse_json_text(output.out)["message"], "Process cancelled.");
    // Stopping removes the files the run made but keeps the numbering and the mapping file, which
    // a later revert needs.
    EXPECT_EQ(names(), (std::vector<std::string>{"001_a.mp4", "002_b.mp4", "_rename_mapping.txt"}));
}

TEST_F(DuplicateHeadless, TheSchemaListsTheVideoToolCommands)
{
    const auto output = quillmore({"commands", "schema"});
    ASSERT_EQ(output.exit_code, 0);
    std::vector<std::string> listed;
    const Json schema = parse_json_text(output.out);
    for (const Json& command : schema["data"]["commands"]) {
        listed.push_back(command["section"].get<std::string>() + " " + command["action"].get<std::string>());
    }
    // Only these four are looked for, in whatever order; other commands may be listed beside them.
    for (const char* expected :
         {"duplicate_speed_up revert", "duplicate_speed_up run", "trim_clip cut", "trim_clip export_frame"}) {
        EXPECT_NE(std::find(listed.begin(), listed.end(), expected), listed.end()) << expected;
    }
}

}  // namespace
}  // namespace qmr
