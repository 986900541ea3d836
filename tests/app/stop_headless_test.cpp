// Every command that works for a while answers a stop (SIGTERM) with one
// JSON result, whenever it comes: while the program starts, while the work
// runs, and near its end. What earlier runs made stays, and nothing half
// made is left behind. A killed program takes its ffmpeg child with it.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/config/json_io.h"
#include "core/config/paths.h"
#include "engines/media/process.h"
#include "keyframed_clip.h"
#include "process_runner.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

enum class Moment { Start, Work, End };

struct StopCase {
    std::string name;
    std::vector<std::string> arguments;
    // Where the command writes; checked for leftovers.
    const char* folder;
    Moment moment;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

// The names in a folder, hidden ones too.
std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

class StopSignals : public test::TempRootTest, public testing::WithParamInterface<StopCase> {
protected:
    void SetUp() override
    {
        test::TempRootTest::SetUp();
        test::make_keyframed_clip(root() / "work" / "take.mp4", 4.0);
        fs::create_directories(root() / "series");
        for (const char* name : {"a.mp4", "b.mp4"}) {
            fs::copy_file(root() / "work" / "take.mp4", root() / "series" / name);
        }
        run_process(ffmpeg_args(
            {"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=1600x1200", "-frames:v", 1, root() / "big.png"}));
        fs::create_directories(root() / "pictures");
        // The shipped brand's logo, for the branding runs.
        const fs::path overlays = root() / "QMR resources" / "assets" / "overlays";
        fs::create_directories(overlays);
        run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "color=c=white:s=64x32", "-frames:v", 1,
                                 overlays / "larkmoor.png"}));
        // ffmpeg, looked up in the resources' folder first, marks when the
        // work has begun and when it has finished, and lingers a little
        // after it, as a long run's last moments would.
        stand_in(layout().FFMPEG_PATH, "/usr/bin/ffmpeg");
    }

    void stand_in(const fs::path& tool, const std::string& real)
    {
        const std::string marks = (root() / "mark").string();
        test::write_text(tool,
                         "#!/bin/sh\n"
                         "touch '" +
                             marks +
                             ".work'\n"
                             "sleep 0.2\n" +
                             real +
                             " \"$@\"\n"
                             "status=$?\n"
                             "touch '" +
                             marks +
                             ".end'\n"
                             "sleep 0.3\n"
                             "exit $status\n");
        fs::permissions(tool, fs::perms::owner_all);
    }

    std::vector<std::string> expanded(std::vector<std::string> arguments) const
    {
        for (std::string& argument : arguments) {
            if (argument.rfind("ROOT/", 0) == 0) {
                argument = (root() / argument.substr(5)).string();
            }
        }
        return arguments;
    }

    test::ProcessOutput quillmore(const std::vector<std::string>& arguments, Moment moment, bool stop)
    {
        fs::remove(root() / "mark.work");
        fs::remove(root() / "mark.end");
        const fs::path started = layout().LOG_DIR / "latest-bootstrap.log";
        fs::remove(started);
        test::RunOptions options;
        if (stop) {
            options.signal = SIGTERM;
            if (moment == Moment::Start) {
                // The program is running: its first log line is written.
                options.awaited_file = started.string();
            } else if (moment == Moment::Work) {
                options.awaited_file = (root() / "mark.work").string();
                options.delay_ms = 150;
            } else if (moment == Moment::End) {
                options.awaited_file = (root() / "mark.end").string();
                options.delay_ms = 400;
            }
        }
        return test::run_program(QMR_EXECUTABLE, expanded(arguments), {{"QMR_APP_ROOT", root().string()}}, options);
    }
};

TEST_P(StopSignals, AnswerOnceAndKeepEarlierRuns)
{
    const StopCase& c = GetParam();
    const fs::path folder = root() / c.folder;
    // The commands without a tool run have no marks: their moments are
    // times after the start.
    const bool uses_tools = c.arguments[0] != "image_effect" && c.arguments[0] != "cropper" &&
                            !(c.arguments[0] == "duplicate_speed_up" && c.arguments[1] == "revert");

    // An earlier run, whose results must survive.
    std::vector<std::string> first_arguments = c.arguments;
    if (c.arguments[1] == "revert") {
        first_arguments = {"duplicate_speed_up", "run", "--folder_path", "ROOT/series",
                           "--duplicates",       "1",   "--final",       "0"};
    } else if (c.arguments[0] == "organizer") {
        // Without thumbnails, so that the stopped run has one to make.
        first_arguments.pop_back();
    }
    const auto first = quillmore(first_arguments, c.moment, false);
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    std::vector<std::string> before = names_in(folder);
    std::vector<std::pair<std::string, std::uintmax_t>> sizes;
    for (const std::string& name : before) {
        std::error_code error;
        sizes.emplace_back(name, fs::file_size(folder / name, error));
    }

    test::ProcessOutput stopped;
    if (uses_tools || c.moment == Moment::Start) {
        stopped = quillmore(c.arguments, c.moment, true);
    } else {
        test::RunOptions options;
        options.signal = SIGTERM;
        options.delay_ms = c.moment == Moment::Work ? 150 : 400;
        stopped =
            test::run_program(QMR_EXECUTABLE, expanded(c.arguments), {{"QMR_APP_ROOT", root().string()}}, options);
    }
    ASSERT_FALSE(stopped.crashed) << "ended by signal " << stopped.signal << "\n" << stopped.err;
    const Json result = parse_json_text(stopped.out);
    ASSERT_TRUE(result.is_object()) << stopped.out;
    if (stopped.exit_code == 2) {
        EXPECT_EQ(result["message"], "Process cancelled.") << stopped.err;
    } else {
        // A stop that comes after the last step lets the finished work answer.
        EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
        EXPECT_TRUE(result["success"].get<bool>());
        for (const auto& written : result["output_files"]) {
            EXPECT_TRUE(fs::is_regular_file(written.get<std::string>())) << written;
        }
    }

    // Nothing half made, nothing of the earlier run lost.
    const std::vector<std::string> after = names_in(folder);
    for (const std::string& name : after) {
        EXPECT_NE(name.front(), '.') << "a hidden temporary is left: " << name;
    }
    if (c.arguments[1] == "revert") {
        // Revert either ran whole or not at all.
        const bool reverted = stopped.exit_code == 0;
        const std::vector<std::string> restored{"a.mp4", "b.mp4"};
        EXPECT_EQ(after, reverted ? restored : before);
    } else if (stopped.exit_code == 2) {
        EXPECT_EQ(after, before);
    }
    // A run that finished may replace what it was asked to write; nothing
    // else of the earlier run changes.
    std::set<std::string> rewritten;
    if (stopped.exit_code == 0) {
        for (const auto& written : result["output_files"]) {
            rewritten.insert(fs::path(written.get<std::string>()).filename().string());
        }
    }
    for (const auto& [name, size] : sizes) {
        if (rewritten.count(name) == 0 && (stopped.exit_code == 2 || c.arguments[1] != "revert")) {
            std::error_code error;
            EXPECT_EQ(fs::file_size(folder / name, error), size) << name;
        }
    }
}

std::vector<StopCase> stop_cases()
{
    const std::vector<std::pair<const char*, std::pair<std::vector<std::string>, const char*>>> commands = {
        {"trim_cut",
         {{"trim_clip", "cut", "--video_path", "ROOT/work/take.mp4", "--start_frame", "10", "--end_frame", "60"},
          "work"}},
        {"trim_export_frame",
         {{"trim_clip", "export_frame", "--video_path", "ROOT/work/take.mp4", "--frame", "30"}, "work"}},
        {"duplicate_run",
         {{"duplicate_speed_up", "run", "--folder_path", "ROOT/series", "--duplicates", "1", "--final", "1"},
          "series"}},
        {"duplicate_revert", {{"duplicate_speed_up", "revert", "--folder_path", "ROOT/series"}, "series"}},
        {"organizer_thumbnails", {{"organizer", "list", "--folder", "ROOT/work", "--thumbnails"}, "work"}},
        {"image_effect",
         {{"image_effect", "apply", "--input_path", "ROOT/big.png", "--output_path", "ROOT/pictures/out.png", "--noise",
           "30", "--bloom", "40", "--saturation", "20"},
          "pictures"}},
        {"cropper",
         {{"cropper", "crop", "--input_path", "ROOT/big.png", "--output_path", "ROOT/pictures/crop.png", "--x", "10",
           "--y", "10", "--width", "1500", "--height", "1100"},
          "pictures"}},
        {"encode_brand_run", {{"encode_brand", "run", "--video_path", "ROOT/work/take.mp4"}, "work/Branded"}},
        {"encode_merge_run",
         {{"encode_merge", "run", "--source_folder", "ROOT/series", "--title", "Stop test", "--width", "320",
           "--height", "240", "--fps", "12"},
          "series"}},
        {"interpolate_run",
         {{"interpolate", "run", "--path", "ROOT/work/take.mp4", "--mode", "File", "--speed_percent", "80", "--fps",
           "24", "--width", "320", "--height", "240"},
          "work"}},
    };
    std::vector<StopCase> cases;
    for (const auto& [name, command] : commands) {
        for (const auto& [moment, moment_name] :
             {std::pair{Moment::Start, "start"}, std::pair{Moment::Work, "work"}, std::pair{Moment::End, "end"}}) {
            cases.push_back({std::string(name) + "_at_" + moment_name, command.first, command.second, moment});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, StopSignals, testing::ValuesIn(stop_cases()),
                         [](const testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// After kill -9 of the program its ffmpeg child does not run on and write.
TEST(KilledProgram, TakesItsFfmpegChildWithIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path root(dir.path().toStdString());
    const fs::path tools = root / "QMR resources" / "bin";
    const fs::path pid_file = root / "ffmpeg.pid";
    test::make_keyframed_clip(root / "take.mp4", 1.0);
    // The stand-in ffmpeg tells its process id, then works for a long time.
    test::write_text(tools / "ffmpeg", "#!/bin/sh\necho $$ > '" + pid_file.string() + ".tmp'\nmv '" +
                                           pid_file.string() + ".tmp' '" + pid_file.string() + "'\nexec sleep 60\n");
    fs::permissions(tools / "ffmpeg", fs::perms::owner_all);

    test::RunOptions options;
    options.signal = SIGKILL;
    options.awaited_file = pid_file.string();
    const auto output = test::run_program(
        QMR_EXECUTABLE,
        {"trim_clip", "cut", "--video_path", (root / "take.mp4").string(), "--start_frame", "0", "--end_frame", "10"},
        {{"QMR_APP_ROOT", root.string()}}, options);
    ASSERT_TRUE(output.crashed);
    ASSERT_EQ(output.signal, SIGKILL);
    const pid_t child = static_cast<pid_t>(std::stol(test::read_text(pid_file)));
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        // The child was re-parented; it is gone once no process has its id
        // (or only its unreaped remains are left).
        const std::string state = test::read_text("/proc/" + std::to_string(child) + "/stat");
        gone = state.empty() || state.find(") Z") != std::string::npos;
        if (!gone) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_TRUE(gone) << "ffmpeg " << child << " still runs";
    if (!gone) {
        ::kill(child, SIGKILL);
    }
}

}  // namespace
}  // namespace qmr
