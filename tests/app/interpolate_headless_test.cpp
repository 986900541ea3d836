// `interpolate run` through the real program: values from the settings
// unless given, given ones never saved, progress on standard error, a JSON
// result listing the folder and files, and SIGTERM stopping like "Stop".

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/config/json_io.h"
#include "engines/media/process.h"
#include "process_runner.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// Fixture for interpolate runs: clips made by ffmpeg, and the program started with this test's
// root, so saved settings last from one command to the next within a test.
class InterpolateRuns : public test::TempRootTest {
protected:
    // Makes a clip with sound at 16 frames per second, so 0.5 seconds holds 8 frames. The small
    // default size keeps the runs short. The path is returned so that calls can be nested.
    fs::path clip(const fs::path& path, double seconds, const std::string& size = "96x64")
    {
        fs::create_directories(path.parent_path());
        run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=16", "-f",
                                 "lavfi", "-i", "sine=sample_rate=8000", "-t", seconds, "-pix_fmt", "yuv420p", path}));
        return path;
    }
    test::ProcessOutput quillmore(const std::vector<std::string>& arguments)
    {
        return test::run_program(QMR_EXECUTABLE, arguments, {{"QMR_APP_ROOT", root().string()}});
    }
    fs::path settings_file() const { return resources() / "config" / "settings.json"; }
};

TEST_F(InterpolateRuns, GivenValuesRunTheFolderWithoutBeingSaved)
{
    const fs::path folder = root() / "my clips";
    // b.mp4 is made before a.MOV, yet the result must list a.MOV first, so the order doesn't
    // follow creation. The capital extension must count as video too.
    clip(folder / "b.mp4", 0.5);
    clip(folder / "a.MOV", 0.5);
    ASSERT_EQ(quillmore({"settings", "set", "--key", "interpolate.fps", "--value", "24"}).exit_code, 0);
    // Holds the saved rate of 24. The run below is given 12.5, and the file must still be the same
    // afterwards.
    const std::string saved = test::read_text(settings_file());

    const auto output = quillmore({"interpolate", "run", "--path", folder.string(), "--mode", "Folder",
                                   "--speed-percent", "66.667", "--fps", "12.5", "--width", "48", "--height", "32"});
    ASSERT_EQ(output.exit_code, 0) << output.out << output.err;
    const Json result = parse_json_text(output.out);
    // The folder name is built from speed and rate with each decimal point written as "p": 66.667
    // and 12.5 become 66p667_12p5fps.
    const fs::path made = folder / "66p667_12p5fps";
    EXPECT_EQ(result["message"], "Interpolate complete.");
    EXPECT_EQ(result["data"]["output_folder"], made.string());
    // The same list is expected twice, inside data and at the top level of the result.
    const Json files = Json::array({(made / "a.MOV").string(), (made / "b.mp4").string()});
    EXPECT_EQ(result["data"]["output_files"], files);
    EXPECT_EQ(result["output_files"], files);
    // Probes the written file itself, so width and rate are checked on the video and not only on
    // what the program reports.
    const VideoInfo out = get_video_info(made / "b.mp4");
    EXPECT_EQ(out.width, 48);
    EXPECT_DOUBLE_EQ(out.fps, 12.5);
    EXPECT_NE(output.err.find("[100%] Processed 2/2"), std::string::npos) << output.err;
    EXPECT_EQ(test::read_text(settings_file()), saved);
}

// Only the path is given, so the speed of 200 and the rate of 8 have to come from the two saved
// settings. They show in the folder name, 200_8fps, where whole numbers carry no decimal part.
TEST_F(InterpolateRuns, ValuesNotGivenComeFromTheSettings)
{
    const fs::path video = clip(root() / "in" / "v.mp4", 0.5);
    ASSERT_EQ(quillmore({"settings", "set", "--key", "interpolate.speed_percent", "--value", "200"}).exit_code, 0);
    ASSERT_EQ(quillmore({"settings", "set", "--key", "interpolate.fps", "--value", "8"}).exit_code, 0);
    const auto output = quillmore({"interpolate", "run", "--path", video.string()});
    ASSERT_EQ(output.exit_code, 0) << output.out << output.err;
    EXPECT_EQ(parse_json_text(output.out)["output_files"],
              Json::array({(root() / "in" / "200_8fps" / "v.mp4").string()}));
}

// One refused run: the arguments added to a valid command and the message expected. The unnamed
// namespace keeps this type apart from others of the same name in the test program.
struct RefusalCase {
    const char* name;
    std::vector<std::string> extra;
    const char* message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class InterpolateRefusals : public InterpolateRuns, public testing::WithParamInterface<RefusalCase> {};

TEST_P(InterpolateRefusals, AnswerWithOneFailureAndWriteNothing)
{
    const fs::path video = clip(root() / "in" / "v.mp4", 0.5);
    std::vector<std::string> arguments{"interpolate", "run", "--path", video.string()};
    arguments.insert(arguments.end(), GetParam().extra.begin(), GetParam().extra.end());
    const auto output = quillmore(arguments);
    EXPECT_EQ(output.exit_code, 2);
    EXPECT_EQ(parse_json_text(output.out)["message"], GetParam().message);
    // Counts the entries beside the clip. One means only v.mp4 is there, so the refusal came
    // before an output folder was made.
    EXPECT_EQ(std::distance(fs::directory_iterator(root() / "in"), fs::directory_iterator()), 1);
}

// The cases differ in kind: an unknown choice, numbers in a form that isn't accepted, a fraction
// where a whole number is needed, and a valid mode that doesn't fit the path, since v.mp4 is a
// file and not a folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterpolateRefusals,
    testing::Values(
        RefusalCase{"unknown_mode", {"--mode", "Album"}, "Not a source type for mode: Album (File or Folder)"},
        RefusalCase{"hex_speed", {"--speed_percent", "0x10"}, "Not a number for speed_percent: 0x10"},
        RefusalCase{"infinite_fps", {"--fps", "inf"}, "Not a number for fps: inf"},
        RefusalCase{"fractional_width", {"--width", "12.5"}, "Not a whole number for width: 12.5"},
        RefusalCase{"file_as_folder", {"--mode", "Folder"}, "Select a valid video or folder."}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(InterpolateRuns, AppearsInTheSchema)
{
    const Json schema = parse_json_text(quillmore({"commands", "schema"}).out);
    // Points into schema, which therefore has to stay alive and unchanged until the last check. It
    // stays null if the command isn't listed.
    const Json* found = nullptr;
    for (const Json& command : schema["data"]["commands"]) {
        if (command["section"] == "interpolate" && command["action"] == "run") {
            found = &command;
        }
    }
    ASSERT_NE(found, nullptr) << schema.dump();
    std::vector<std::string> names;
    for (const Json& parameter : (*found)["parameters"]) {
        names.push_back(parameter["name"]);
    }
    // The order is compared as well as the names, so moving a parameter in the schema fails this
    // test.
    EXPECT_EQ(names, (std::vector<std::string>{"path", "mode", "speed_percent", "fps", "width", "height"}));
    EXPECT_EQ((*found)["long_running"], true);
}

// Starts the program and sends SIGTERM once `awaited` shows on its standard
// error.
test::ProcessOutput terminate_after(const std::vector<std::string>& arguments, const std::string& root,
                                    const std::string& awaited)
{
    // The test:: prefix selects the shared helper; this wrapper only fills in the program's path.
    return test::terminate_after(QMR_EXECUTABLE, arguments, root, awaited);
}

TEST_F(InterpolateRuns, SigtermStopsAndRemovesThePartialVideo)
{
    // A clip of 20 seconds at 16 frames per second has 320 frames at a larger size than the
    // default, so the run is still going when the signal arrives.
    const fs::path video = clip(root() / "in" / "long.mp4", 20.0, "320x240");
    const auto output =
        terminate_after({"interpolate", "run", "--path", video.string(), "--speed_percent", "50", "--fps", "30"},
                        root().string(), "frame=");
    // A program killed outright by SIGTERM would count as crashed. It has to catch the signal,
    // clean up and still print its JSON result.
    ASSERT_FALSE(output.crashed) << output.err;
    EXPECT_EQ(output.exit_code, 2) << output.err;
    EXPECT_EQ(parse_json_text(output.out)["message"], "Process cancelled.");
    // The run waited for "frame=", which ffmpeg prints while encoding, so output had been started.
    // Both the partial video and the folder made for it must be gone, while the source clip stays.
    EXPECT_FALSE(fs::exists(root() / "in" / "50_30fps"));
    EXPECT_TRUE(fs::is_regular_file(video));
}

}  // namespace
}  // namespace qmr
