// Trim Clip through the real program: a cut that reports where it really
// starts, a frame export, refusals, and SIGTERM stopping a cut without
// leaving a partial file.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/json_io.h"
#include "core/config/paths.h"
#include "engines/media/process.h"
#include "keyframed_clip.h"
#include "process_runner.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// Every test here builds its clip under the temporary root and hands that same root to the child
// process, so paths the test works out, such as the tool folder, are the ones the program uses.
class TrimHeadless : public test::TempRootTest {
protected:
    // 4 s at 25 fps (100 frames), a key frame every 30 frames.
    fs::path clip()
    {
        // The blank in the name has to survive the argument list and the naming of the output. The
        // folder is used for nothing but the clip and what is made from it, which lets the refusal
        // test count its entries.
        const fs::path path = root() / "takes" / "take one.mp4";
        test::make_keyframed_clip(path, 4.0);
        return path;
    }
    test::ProcessOutput quillmore(const std::vector<std::string>& arguments)
    {
        return test::run_program(QMR_EXECUTABLE, arguments, {{"QMR_APP_ROOT", root().string()}});
    }
};

TEST_F(TrimHeadless, CutsAndTellsTheRealStart)
{
    const fs::path video = clip();
    // Key frames fall on 0, 30, 60 and 90, so a start at 50 lies inside the group that begins at
    // 30. The cut has to go back to that frame, and the answer has to say so.
    const auto output =
        quillmore({"trim_clip", "cut", "--video_path", video.string(), "--start_frame", "50", "--end_frame", "90"});
    ASSERT_EQ(output.exit_code, 0) << output.out << output.err;
    // The whole of standard output is parsed as one JSON document, so a stray log line there would
    // fail the test. The command line being run is expected on standard error instead, as the last
    // check shows.
    const Json result = parse_json_text(output.out);
    const fs::path cut = video.parent_path() / "take one_trimmed.mp4";
    EXPECT_EQ(result["message"],
              "Trim complete: " + cut.string() + " (starts at frame 30, the keyframe before your start)");
    EXPECT_EQ(result["output_files"], Json::array({cut.string()}));
    // The answer keeps the requested start beside the real one, so a caller can work out the
    // difference: 50 - 30 = 20 extra frames at the front.
    EXPECT_EQ(result["data"]["start_frame"], 50);
    EXPECT_EQ(result["data"]["real_start_frame"], 30);
    EXPECT_TRUE(fs::is_regular_file(cut));
    EXPECT_NE(output.err.find("Running: "), std::string::npos);
}

TEST_F(TrimHeadless, ExportsOneFrame)
{
    const fs::path video = clip();
    const auto output = quillmore({"trim_clip", "export_frame", "--video_path", video.string(), "--frame", "60"});
    ASSERT_EQ(output.exit_code, 0) << output.out << output.err;
    const fs::path still = video.parent_path() / "take one_export_frame.jpg";
    const Json result = parse_json_text(output.out);
    EXPECT_EQ(result["message"], "Frame export complete: " + still.string());
    EXPECT_EQ(result["data"]["frame"], 60);
    // The still is opened and measured, so a file that merely exists under the right name is not
    // enough.
    EXPECT_EQ(get_video_info(still).width, 160);
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* message;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of the raw bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// The parameter comes in through WithParamInterface because TrimHeadless already derives from
// testing::Test; TestWithParam would bring in a second copy of that base.
class TrimRefusals : public TrimHeadless, public testing::WithParamInterface<RefusalCase> {};

TEST_P(TrimRefusals, AnswerWithOneFailureAndWriteNothing)
{
    const fs::path video = clip();
    // GetParam() returns a const reference to the shared case, so the arguments are copied before
    // the placeholder is replaced.
    std::vector<std::string> arguments = GetParam().arguments;
    for (std::string& argument : arguments) {
        // The case table is built before any fixture has a temporary root, so it cannot hold the
        // clip's path and holds the word VIDEO instead. The missing_video case gives a path of its
        // own and passes through unchanged.
        if (argument == "VIDEO") {
            argument = video.string();
        }
    }
    const auto output = quillmore(arguments);
    EXPECT_EQ(output.exit_code, 2);
    EXPECT_EQ(parse_json_text(output.out)["message"], GetParam().message);
    // The clip itself is the one entry allowed in the folder. An output or a partial file left
    // beside it would make the count 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(video.parent_path()), fs::directory_iterator()), 1);
}

// The clip has 100 frames, numbered 0 to 99, so an end_frame of 100 is the first value out of
// range. Equal handles, 40 and 40, are refused as an empty range, and 1e3 is refused as text even
// though it could be read as 1000. The case names become part of the test names, so they must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimRefusals,
    testing::Values(
        RefusalCase{"not_a_number",
                    {"trim_clip", "cut", "--video_path", "VIDEO", "--start_frame", "1e3", "--end_frame", "20"},
                    "Not a whole number for start_frame: 1e3"},
        RefusalCase{"empty_range",
                    {"trim_clip", "cut", "--video_path", "VIDEO", "--start_frame", "40", "--end_frame", "40"},
                    "End handle must be after start handle."},
        RefusalCase{"past_the_end",
                    {"trim_clip", "cut", "--video_path", "VIDEO", "--start_frame", "0", "--end_frame", "100"},
                    "end_frame must be from 0 to 99, not 100."},
        RefusalCase{"frame_below_zero",
                    {"trim_clip", "export_frame", "--video_path", "VIDEO", "--frame", "-1"},
                    "frame must be from 0 to 99, not -1."},
        RefusalCase{"missing_video",
                    {"trim_clip", "export_frame", "--video_path", "/nowhere/x.mp4", "--frame", "1"},
                    "Select a valid video."}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(TrimHeadless, SigtermStopsACutWithoutLeavingAPartialFile)
{
    // In the script below, the empty loop leaves the last argument in `last`, which is where an
    // ffmpeg command line names its output. The final exec turns the shell into the sleep under
    // the same process ID, so ending that process leaves no child behind.
    const fs::path video = clip();
    // A stand-in ffmpeg in the resources' tool folder (looked up before the
    // one on PATH) starts the output and then waits, as a long cut would.
    test::write_text(layout().FFMPEG_PATH,
                     "#!/bin/sh\nfor last; do :; done\nprintf partial > \"$last\"\n"
                     "echo 'frame=    1 fps=0.0' >&2\nexec sleep 30\n");
    // The script must carry the execute bit, or it could not be started as a program.
    fs::permissions(layout().FFMPEG_PATH, fs::perms::owner_all);
    // The script prints its frame= line after it has written to the output path, so once that text
    // shows up there is a partial file to clean away.
    const auto output = test::terminate_after(
        QMR_EXECUTABLE,
        {"trim_clip", "cut", "--video_path", video.string(), "--start_frame", "10", "--end_frame", "20"},
        root().string(), "frame=");
    // The program has to end in its own way, with an exit code and a JSON answer, and not simply
    // die from the signal. Without that the checks below would have nothing to read.
    ASSERT_FALSE(output.crashed) << output.err;
    EXPECT_EQ(output.exit_code, 2) << output.err;
    EXPECT_EQ(parse_json_text(output.out)["message"], "Process cancelled.");
    EXPECT_FALSE(fs::exists(video.parent_path() / "take one_trimmed.mp4"));
}

}  // namespace
}  // namespace qmr
