/*
 * Checks how ffmpeg and ffprobe are run as child processes and how their output is read. The first
 * part feeds text to the small helpers for frame rates, status lines, line endings and progress;
 * the rest runs real children through run_process or get_video_info. The children are ffmpeg
 * itself, shell scripts that misbehave in a chosen way, or a script put in place of ffprobe.
 * Failures come back as exceptions whose exact message is part of what is checked, and cancel,
 * time limit and stall limit each have their own.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/config/paths.h"
#include "engines/media/process.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A text as ffprobe gives it for a rate, and the frames per second expected from it.
struct FpsCase {
    const char* text;
    double fps;
};

// GoogleTest finds this by argument lookup and shows the text of a failing case instead of the raw
// bytes of the struct.
void PrintTo(const FpsCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class FpsText : public ::testing::TestWithParam<FpsCase> {};

TEST_P(FpsText, Parses) { EXPECT_DOUBLE_EQ(parse_fps(GetParam().text), GetParam().fps); }

// A text that is wrong in any part gives the default of 25 as a whole: "30/x" does not become 30,
// and "1/2/3" does not become 0.5. A zero divisor gives the default too, while blanks around a
// number are ignored.
INSTANTIATE_TEST_SUITE_P(Cases, FpsText,
                         ::testing::Values(FpsCase{"30000/1001", 30000.0 / 1001.0}, FpsCase{"24", 24.0},
                                           FpsCase{"24/1", 24.0}, FpsCase{"0/0", 25.0}, FpsCase{"", 25.0},
                                           FpsCase{"abc", 25.0}, FpsCase{"30/x", 25.0}, FpsCase{"x/2", 25.0},
                                           FpsCase{"12.5", 12.5}, FpsCase{" 30 ", 30.0}, FpsCase{"1/2/3", 25.0}));

TEST(FpsText, UsesTheCallersDefault) { EXPECT_EQ(parse_fps("", 30.0), 30.0); }

struct FrameCase {
    const char* line;
    long long frame;  // -1: none
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class FrameNumbers : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameNumbers, AreReadFromStatusLines)
{
    // An empty optional is mapped to -1, so one table can hold lines with and without a frame
    // number.
    const auto frame = frame_number(GetParam().line);
    EXPECT_EQ(frame.value_or(-1), GetParam().frame);
}

// The number is the first run of digits after the first "frame=", so "frame=   x42y" gives 42 and
// a second "frame=9" in the same line is ignored.
INSTANTIATE_TEST_SUITE_P(Cases, FrameNumbers,
                         ::testing::Values(FrameCase{"frame=  120 fps=30 q=28.0", 120}, FrameCase{"frame=7", 7},
                                           FrameCase{"frame=   x42y", 42}, FrameCase{"frame=", -1},
                                           FrameCase{"no status here", -1}, FrameCase{"a frame=3 frame=9", 3}));

TEST(CommandText, QuotesArgumentsWithBlanks)
{
    // Only the argument with a blank gets quotes; the others are joined as they are.
    EXPECT_EQ(command_text({"ffmpeg", "-i", "my clip.mp4", "-y"}), "ffmpeg -i \"my clip.mp4\" -y");
}

TEST(Arguments, NumbersBecomeText)
{
    // A double keeps its decimal point (2.0 becomes "2.0") while an int has none (24 becomes
    // "24"), and 0.1 comes out in its short form without rounding digits.
    const auto args = ffmpeg_args({"-ss", 12.5, "-t", 2.0, "-r", 24, "-b", 0.1, fs::path("/a b/c.mp4")});
    // The first argument is the program, whose path depends on the setup, so the comparison starts
    // at the second.
    const std::vector<std::string> tail(args.begin() + 1, args.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"-ss", "12.5", "-t", "2.0", "-r", "24", "-b", "0.1", "/a b/c.mp4"}));
}

TEST(LineSplitting, EndsLinesAtCrLfOrBothEvenAcrossChunks)
{
    LineSplitter splitter;
    std::vector<std::string> lines;
    // The "\n" that opens the second chunk belongs to the "\r" before it and adds no line. The "c"
    // is held until the third chunk ends it, the next "\n" gives an empty line, and after "d\r"
    // the lone "\r" gives another one. The final "e" has no ending and stays in rest().
    for (const char* chunk : {"a\r", "\nb\rc", "\n\nd\r", "\r", "e"}) {
        for (auto& line : splitter.feed(chunk)) {
            lines.push_back(line);
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "", "d", ""}));
    EXPECT_EQ(splitter.rest(), "e");
}

TEST(Progress, ReportsOnlyChangesOfTheWholePercent)
{
    std::vector<std::pair<int, std::string>> reports;
    FrameProgress progress(200,
                           [&reports](int percent, const std::string& text) { reports.emplace_back(percent, text); });
    // Of 200 frames, frame 1 is 0.5 % and still counts as 0, so nothing is reported; frame 2 makes
    // 1 %, and frame 3 with 1.5 % stays there. Frame 500 is past the total: the percent stops at
    // 100 while the text keeps the real number. The line without a frame number is passed over.
    for (const char* line : {"frame=0", "frame=1", "size=10kB", "frame=2", "frame=3", "frame=500"}) {
        progress.on_line(line);
    }
    const std::vector<std::pair<int, std::string>> expected = {
        {0, "frame 0/200"}, {1, "frame 2/200"}, {100, "frame 500/200"}};
    EXPECT_EQ(reports, expected);
}

class Processes : public test::TempRootTest {
protected:
    // Replaces the probe tool with a script that prints `json`.
    void fake_ffprobe(const std::string& json)
    {
        // The JSON goes into its own file and the script only prints it, so quotes inside the JSON
        // need no shell escaping. The script ignores its arguments, so the media file named in a
        // test need not exist.
        const fs::path answer = root() / "probe-answer.json";
        test::write_text(answer, json);
        const fs::path tool = layout().FFPROBE_PATH;
        test::write_text(tool, "#!/bin/sh\ncat '" + answer.string() + "'\n");
        ::chmod(tool.c_str(), 0755);
    }
    // A tiny real clip made by ffmpeg itself.
    fs::path make_clip(const std::string& name, const std::string& extra_input = "", double seconds = 2.0)
    {
        const fs::path out = root() / name;
        // The arguments are built in ffmpeg's order: inputs first, output options after them, the
        // output path last. An option applies to the file that follows it, so -t limits the clip
        // and not an input.
        std::vector<Arg> args{"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10"};
        if (!extra_input.empty()) {
            // A second generated input, such as a sine tone, gives the clip its audio stream.
            args.insert(args.end(), {"-f", "lavfi", "-i", extra_input});
        }
        args.insert(args.end(), {"-t", seconds, "-pix_fmt", "yuv420p", out});
        // A failing ffmpeg raises here, so a test never goes on with a clip that was not made.
        run_process(ffmpeg_args(args));
        return out;
    }
    std::vector<std::string> logged;
    LogFn log = [this](const std::string& line) { logged.push_back(line); };
};

TEST_F(Processes, RealFfmpegReportsFrameProgressAndLogsStatusLines)
{
    std::vector<int> percents;
    RunOptions options;
    options.log = log;
    options.progress = [&percents](int percent, const std::string&) { percents.push_back(percent); };
    // Two seconds at 10 frames a second are 20 frames, so the last status line has to reach 100 %.
    options.progress_total_frames = 20;
    // The blank in the name is on purpose: the logged command has to show this path in quotes.
    const fs::path out = root() / "my clip.mp4";
    // A short stats period makes ffmpeg write its status line more often than it does by default,
    // which gives even this quick encode a chance to report in between.
    const auto result = run_process(
        ffmpeg_args({"-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", 2, "-stats_period", 0.05, out}),
        options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(fs::exists(out));
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front().rfind("Running: ", 0), 0u);
    EXPECT_NE(logged.front().find("\"" + out.string() + "\""), std::string::npos);
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);
    // Progress may skip values but must not go back.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    // ffmpeg ends its status lines with a carriage return; the collected text must no longer
    // contain one.
    EXPECT_EQ(result.stderr_text.find('\r'), std::string::npos);
}

TEST_F(Processes, ProbesAVideoWithAudio)
{
    const fs::path clip = make_clip("clip.mp4", "sine=frequency=440:sample_rate=8000");
    const VideoInfo info = get_video_info(clip);
    EXPECT_EQ(info.path, clip);
    EXPECT_EQ(info.width, 64);
    EXPECT_EQ(info.height, 48);
    EXPECT_DOUBLE_EQ(info.fps, 10.0);
    EXPECT_NEAR(info.duration, 2.0, 0.1);
    // The container's duration may differ a little from two seconds, and the frame total may
    // follow it, so one frame either way is accepted.
    EXPECT_NEAR(static_cast<double>(info.total_frames), 20.0, 1.0);
    EXPECT_TRUE(info.has_audio);
}

TEST_F(Processes, ProbesAnAudioOnlyFile)
{
    const fs::path audio = root() / "tone.wav";
    run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "sine=sample_rate=8000", "-t", 1, audio}));
    const VideoInfo info = get_video_info(audio);
    // Without a video stream the size is 0 by 0 and the rate is the default of 25, but the probe
    // still succeeds because there is audio.
    EXPECT_EQ(info.width, 0);
    EXPECT_EQ(info.height, 0);
    EXPECT_EQ(info.fps, 25.0);
    EXPECT_TRUE(info.has_audio);
}

TEST_F(Processes, ProbingSomethingThatIsNoVideoFails)
{
    const fs::path text = root() / "notes.mp4";
    // The name ends in .mp4, so the failure has to come from the content and not from the
    // extension.
    test::write_text(text, "not a video");
    EXPECT_THROW(get_video_info(text), MediaError);
}

// A duration and a rate as text, since ffprobe reports both that way, and the frame total expected
// from their product.
struct TotalCase {
    const char* duration;
    const char* rate;
    long long total;
};

void PrintTo(const TotalCase& c, std::ostream* os) { *os << c.duration << " s at " << c.rate; }

// Takes the root folder and the replaced probe tool from Processes and adds the parameter, so each
// case runs with its own answer file.
class TotalFrames : public Processes, public ::testing::WithParamInterface<TotalCase> {};

TEST_P(TotalFrames, RoundHalfToEvenAndAtLeastOne)
{
    // The raw string pieces join into one JSON answer with a single video stream; only the rate
    // and the duration change between cases.
    fake_ffprobe(std::string(R"({"streams": [{"codec_type": "video", "width": 8, "height": 6, "r_frame_rate": ")") +
                 GetParam().rate + R"("}], "format": {"duration": ")" + GetParam().duration + R"("}})");
    EXPECT_EQ(get_video_info("any.mp4").total_frames, GetParam().total);
}

// Halves go to the even neighbour: 2.5 frames give 2 and 3.5 give 4. One second at 30000/1001 is
// 29.97 frames and gives 30. A duration of 0 still gives one frame, so a total is never 0.
INSTANTIATE_TEST_SUITE_P(Cases, TotalFrames,
                         ::testing::Values(TotalCase{"2.5", "1/1", 2}, TotalCase{"3.5", "1/1", 4},
                                           TotalCase{"0", "30/1", 1}, TotalCase{"", "30/1", 1},
                                           TotalCase{"1.0", "30000/1001", 30}));

TEST_F(Processes, ProbeOutputProblemsAreReported)
{
    fake_ffprobe("this is not json");
    try {
        get_video_info("clip.mp4");
        FAIL() << "no error";
    } catch (const MediaError& error) {
        EXPECT_STREQ(error.what(), "ffprobe returned invalid JSON for clip.mp4");
    }
    fake_ffprobe(R"({"format": {"duration": "soon"}})");
    // A duration that is not a number raises std::invalid_argument and not MediaError, so a caller
    // that catches only MediaError does not catch this one.
    EXPECT_THROW(get_video_info("clip.mp4"), std::invalid_argument);
    fake_ffprobe("");
    const VideoInfo empty = get_video_info("clip.mp4");
    EXPECT_EQ(empty.total_frames, 1);
    EXPECT_FALSE(empty.has_audio);
}

TEST_F(Processes, FailureLogsOnlyTheLastDiagnostics)
{
    RunOptions options;
    options.log = log;
    // Writes 1000 lines of 10 bytes, 10000 in total, to the error stream and then exits with 3.
    // That is well over the 4000 bytes the log may receive.
    const std::string script = "i=0; while [ $i -lt 1000 ]; do printf 'abcdefghi\\n' >&2; i=$((i+1)); done; exit 3";
    try {
        run_process({"/bin/sh", "-c", script}, options);
        FAIL() << "no error";
    } catch (const MediaError& error) {
        // The last line the child wrote is added to the message as the reason.
        EXPECT_STREQ(error.what(), "Command failed with exit code 3. abcdefghi");
    }
    // Two entries only: the command at the start and one block with the last 4000 bytes. These
    // plain lines are not logged one by one.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged.back().size(), 4000u);
}

// One end of a child: its exit code, what it wrote to the error stream, and the message made from
// both.
struct FailureCase {
    const char* name;
    int exit_code;
    std::string error_text;
    const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureMessages : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureMessages, SayWhyWhenTheChildDid)
{
    EXPECT_EQ(failure_message(GetParam().exit_code, GetParam().error_text), GetParam().message);
}

// The reason is the last line that says something. Blank lines and the "frame=" and "size=" status
// lines are passed over, and so is "Conversion failed!", which leaves the line about the denied
// permission. Blanks around the chosen line are cut, and without such a line the message ends
// after the exit code.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureMessages,
    ::testing::Values(FailureCase{"silent", 1, "", "Command failed with exit code 1."},
                      FailureCase{"only_status_lines", 1, "frame=    1 fps=0.0\nsize=       0kB time=0\n  \n",
                                  "Command failed with exit code 1."},
                      FailureCase{"reason_before_the_closing_line", 1,
                                  "Input #0, mov\n/v/out.mp4: Permission denied\nConversion failed!\n",
                                  "Command failed with exit code 1. /v/out.mp4: Permission denied"},
                      FailureCase{"indented_last_line_without_ending", 183, "x\n    Stream #0: bad thing  ",
                                  "Command failed with exit code 183. Stream #0: bad thing"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Processes, AFailedFfmpegSaysWhatWasWrongWithItsInput)
{
    const fs::path input = root() / "not a video.mp4";
    std::ofstream(input) << "plain text";
    try {
        run_process(ffmpeg_args({"-y", "-v", "error", "-i", input, "-f", "null", "-"}));
        FAIL() << "no error";
    } catch (const MediaError& error) {
        // The full message is compared, so the path with its blanks has to appear unquoted and
        // unchanged in the reason.
        EXPECT_EQ(std::string(error.what()),
                  "Command failed with exit code 1. " + input.string() + ": Invalid data found when processing input");
    }
}

TEST_F(Processes, AChattyOutputStreamNeverStallsTheChild)
{
    // Three million bytes are far more than a pipe holds. If the output were not read while the
    // child runs, the child would block while writing and never reach the final "bye". Its "\r\n"
    // also has to come back as a single "\n".
    const auto result =
        run_process({"/bin/sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' a; printf 'bye\\r\\n' >&2"});
    EXPECT_EQ(result.stdout_text.size(), 3000000u);
    EXPECT_EQ(result.stderr_text, "bye\n");
}

TEST_F(Processes, CancelStopsASilentChildQuickly)
{
    CancelFlag cancel;
    RunOptions options;
    options.cancel = &cancel;
    // The child prints nothing, so the cancel has to be noticed without any output arriving to
    // wake the reader.
    std::thread stopper([&cancel] {
        std::this_thread::sleep_for(200ms);
        cancel.set();
    });
    const auto started = std::chrono::steady_clock::now();
    try {
        run_process({"/bin/sleep", "30"}, options);
        FAIL() << "no error";
    } catch (const MediaError& error) {
        EXPECT_STREQ(error.what(), "Process cancelled.");
    }
    stopper.join();
    // The child would run for 30 s; ending within 2 s, with 200 ms of that before the cancel,
    // shows that it was stopped and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(Processes, CancelKillsAChildThatIgnoresTermination)
{
    CancelFlag cancel;
    RunOptions options;
    options.cancel = &cancel;
    // The child says when it ignores termination; only then is it stopped.
    options.log = [&cancel](const std::string& line) {
        if (line.find("error: ready") != std::string::npos) {
            cancel.set();
        }
    };
    const auto started = std::chrono::steady_clock::now();
    // An ignored signal stays ignored across exec, so the sleep ignores termination as the shell
    // did. The quotes cut "error: ready" into pieces that the shell joins again; written in one
    // piece it would already match in the logged command line, and the cancel would come before
    // the trap is set.
    EXPECT_THROW(run_process({"/bin/sh", "-c", "trap '' TERM; echo 'err''or: re''ady' >&2; exec sleep 30"}, options),
                 MediaError);
    const auto took = std::chrono::steady_clock::now() - started;
    // The child gets about three seconds to end by itself before it is killed, so a shorter time
    // would mean that this grace period was skipped.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 10s);
}

TEST_F(Processes, TimeLimitKillsTheChild)
{
    RunOptions options;
    options.timeout_seconds = 0.5;
    try {
        run_process({"/bin/sleep", "30"}, options);
        FAIL() << "no error";
    } catch (const MediaError& error) {
        EXPECT_STREQ(error.what(), "Process timed out after 0.5 seconds.");
    }
    // A whole number of seconds is written without decimals: 1 and not 1.0.
    options.timeout_seconds = 1;
    // The inner try checks the message and throws the same exception on, so that the outer macro
    // can check its type.
    EXPECT_THROW(
        try {
            run_process({"/bin/sleep", "30"}, options);
        } catch (const MediaError& error) {
            EXPECT_STREQ(error.what(), "Process timed out after 1 seconds.");
            throw;
        },
        MediaError);
}

// A child script and whether the stall limit has to end it.
struct StallCase {
    const char* name;
    const char* script;  // runs about 2.5 s unless stopped
    bool stopped;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class Stalls : public testing::TestWithParam<StallCase> {};

// A stuck filter graph repeats the same status line; only a growing frame
// count or another line counts as progress.
TEST_P(Stalls, EndAChildWhoseFrameCountStandsStill)
{
    RunOptions options;
    // The time limit is set far above the stall limit, so it cannot be the one that ends a child
    // here.
    options.stall_seconds = 0.8;
    options.timeout_seconds = 30;
    const auto started = std::chrono::steady_clock::now();
    const std::vector<std::string> args{"/bin/sh", "-c", GetParam().script};
    if (!GetParam().stopped) {
        EXPECT_NO_THROW(run_process(args, options));
        return;
    }
    try {
        run_process(args, options);
        FAIL() << "not stopped";
    } catch (const MediaError& error) {
        EXPECT_STREQ(error.what(), "Process made no progress for 0.8 seconds.");
    }
    // The scripts last about 2.5 s, so an end within 2 s cannot be their own.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// The first script keeps writing, but always frame 22, and is stopped just like the silent one. In
// "other_lines" the text is the same each time, yet it is no status line and counts as progress;
// its gaps of 0.5 s stay below the limit of 0.8 s.
INSTANTIATE_TEST_SUITE_P(
    Children, Stalls,
    testing::Values(
        StallCase{"same_frame_repeated",
                  "i=0; while [ $i -lt 25 ]; do printf 'frame=   22 fps=3\\r' >&2; sleep 0.1; i=$((i+1)); done", true},
        StallCase{"silent", "sleep 2.5", true},
        StallCase{"frames_growing",
                  "i=0; while [ $i -lt 25 ]; do printf 'frame= %d\\r' $i >&2; sleep 0.1; i=$((i+1)); done", false},
        StallCase{"other_lines", "i=0; while [ $i -lt 5 ]; do echo 'opening input' >&2; sleep 0.5; i=$((i+1)); done",
                  false}),
    [](const testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

TEST_F(Processes, AMissingProgramCannotStart)
{
    // A program that cannot be started raises its own exception type, apart from the failure of a
    // program that ran.
    EXPECT_THROW(run_process({(root() / "no-such-tool").string()}), ProcessStartError);
}

}  // namespace
}  // namespace qmr
