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
#include "engines/media/step_progress.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct FpsCase {
    const char* text;
    double fps;
};

// GoogleTest picks this up by the argument's type for its messages. The quotes make empty text and
// outer blanks visible.
void PrintTo(const FpsCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class FpsText : public ::testing::TestWithParam<FpsCase> {};

TEST_P(FpsText, Parses) { EXPECT_DOUBLE_EQ(parse_fps(GetParam().text), GetParam().fps); }

// Text that gives no usable rate falls back to 25: a zero divisor, a part that is no number, or
// more than one slash. Blanks around a number are ignored, so " 30 " is 30.
INSTANTIATE_TEST_SUITE_P(Cases, FpsText,
                         ::testing::Values(FpsCase{"30000/1001", 30000.0 / 1001.0}, FpsCase{"24", 24.0},
                                           FpsCase{"24/1", 24.0}, FpsCase{"0/0", 25.0}, FpsCase{"", 25.0},
                                           FpsCase{"abc", 25.0}, FpsCase{"30/x", 25.0}, FpsCase{"x/2", 25.0},
                                           FpsCase{"12.5", 12.5}, FpsCase{" 30 ", 30.0}, FpsCase{"1/2/3", 25.0}));

// The second argument takes the place of the fallback of 25.
TEST(FpsText, UsesTheCallersDefault) { EXPECT_EQ(parse_fps("", 30.0), 30.0); }

struct FrameCase {
    const char* line;
    long long frame;  // -1: none
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class FrameNumbers : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameNumbers, AreReadFromStatusLines)
{
    const auto frame = frame_number(GetParam().line);
    // A missing number is folded into -1, which no status line in the cases can give, so one
    // comparison serves both outcomes.
    EXPECT_EQ(frame.value_or(-1), GetParam().frame);
}

// The first "frame=" of a line counts, so "a frame=3 frame=9" gives 3. Characters between the sign
// and the first digit are skipped and the number ends at the next character that is no digit:
// "x42y" gives 42. Without a digit there is no number.
INSTANTIATE_TEST_SUITE_P(Cases, FrameNumbers,
                         ::testing::Values(FrameCase{"frame=  120 fps=30 q=28.0", 120}, FrameCase{"frame=7", 7},
                                           FrameCase{"frame=   x42y", 42}, FrameCase{"frame=", -1},
                                           FrameCase{"no status here", -1}, FrameCase{"a frame=3 frame=9", 3}));

TEST(CommandText, QuotesArgumentsWithBlanks)
{
    EXPECT_EQ(command_text({"ffmpeg", "-i", "my clip.mp4", "-y"}), "ffmpeg -i \"my clip.mp4\" -y");
}

TEST(Arguments, NumbersBecomeText)
{
    // A double keeps its decimal point, 2.0 becoming "2.0", while the int 24 stays "24"; 0.1 must
    // come out short, without digits of its binary form. The path stays unquoted despite its
    // blank, because each argument reaches the program separately.
    const auto args = ffmpeg_args({"-ss", 12.5, "-t", 2.0, "-r", 24, "-b", 0.1, fs::path("/a b/c.mp4")});
    // The first element is the program itself, whose path depends on the set-up, so it is left out
    // of the comparison.
    const std::vector<std::string> tail(args.begin() + 1, args.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"-ss", "12.5", "-t", "2.0", "-r", "24", "-b", "0.1", "/a b/c.mp4"}));
}

TEST(LineSplitting, EndsLinesAtCrLfOrBothEvenAcrossChunks)
{
    LineSplitter splitter;
    std::vector<std::string> lines;
    // The chunks break where mistakes are likely. The "\n" that opens the second chunk belongs to
    // the "\r" before it and must not add an empty line. The "\n\n" in the third ends "c" and then
    // gives one empty line, and the lone "\r" after "d\r" gives another.
    for (const char* chunk : {"a\r", "\nb\rc", "\n\nd\r", "\r", "e"}) {
        for (auto& line : splitter.feed(chunk)) {
            lines.push_back(line);
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "", "d", ""}));
    // Text without a line ending stays in the splitter until it is asked for, so a child's
    // unfinished last line is not lost.
    EXPECT_EQ(splitter.rest(), "e");
}

TEST(Progress, ReportsOnlyChangesOfTheWholePercent)
{
    std::vector<std::pair<int, std::string>> reports;
    FrameProgress progress(200,
                           [&reports](int percent, const std::string& text) { reports.emplace_back(percent, text); });
    // Of 200 frames, frame 1 is 0.5 percent and still shows as 0, so it is not reported; frame 2
    // is the first to reach 1. A line without a frame number changes nothing. Frame 500 would be
    // 250 percent and is held at 100, while the text keeps the real number.
    for (const char* line : {"frame=0", "frame=1", "size=10kB", "frame=2", "frame=3", "frame=500"}) {
        progress.on_line(line);
    }
    const std::vector<std::pair<int, std::string>> expected = {
        {0, "frame 0/200"}, {1, "frame 2/200"}, {100, "frame 500/200"}};
    EXPECT_EQ(reports, expected);
}

struct TimeCase {
    const char* line;
    double seconds;  // -1: none
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class StatusTimes : public ::testing::TestWithParam<TimeCase> {};

TEST_P(StatusTimes, AreReadFromStatusLines)
{
    const auto seconds = status_time(GetParam().line);
    if (GetParam().seconds < 0) {
        // The value is streamed only when the check fails, and then there is one, so an empty
        // result is never dereferenced here.
        EXPECT_FALSE(seconds) << *seconds;
    } else {
        // An ASSERT and not an EXPECT, because the next line dereferences the result.
        ASSERT_TRUE(seconds);
        EXPECT_NEAR(*seconds, GetParam().seconds, 1e-9);
    }
}

// 00:01:02.50 is 60 + 2.5 = 62.5 s. A small negative time, which ffmpeg can print at the start,
// counts as 0, while N/A counts as no time. "creation_time" and "Duration:" hold clock-like text
// too but must not be taken for the output time.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusTimes,
    ::testing::Values(TimeCase{"frame=  120 fps=30 q=28.0 size=  256kB time=00:01:02.50 bitrate= 33.5kbits/s", 62.5},
                      TimeCase{"size=N/A time=01:00:00.04 bitrate=N/A speed=1x", 3600.04},
                      TimeCase{"frame=    0 fps=0.0 q=0.0 size=0kB time=-00:00:00.04 bitrate=N/A", 0.0},
                      TimeCase{"frame=    0 fps=0.0 q=0.0 size=0kB time=N/A bitrate=N/A", -1},
                      TimeCase{"    creation_time   : 2024-01-01T10:00:00.000000Z", -1},
                      TimeCase{"  Duration: 00:00:04.00, start: 0.000000, bitrate: 12 kb/s", -1},
                      TimeCase{"no status here", -1}));

// The bar a run moves through its span, from the output times of its status
// lines: whole percents strictly inside the span, only when they grow, each
// shown once the next status line has come (the last line's value never is:
// the step reports its own end).
TEST(Progress, TimeMovesTheBarInsideItsSpan)
{
    std::vector<std::pair<int, std::string>> reports;
    // A run of 10 s on the part of the bar from 20 to 60, so one second is worth 4 percent.
    TimeProgress progress({10.0, 20, 60, "Encoding"},
                          [&reports](int percent, const std::string& text) { reports.emplace_back(percent, text); });
    // At 2.50 s the bar stands at 20 + 40 * 0.25 = 30; 2.51 and 2.52 still give 30 and are not
    // repeated. 5 s gives 40, and the step back to 4 s would give 36 and is dropped. 9.99 s gives
    // 59.96, shown as 59, and times beyond the length add nothing, since 60 is the end of the
    // span.
    for (const char* line : {"Input #0, mov", "frame=0 time=00:00:00.00", "frame=10 time=00:00:02.50",
                             "frame=11 time=00:00:02.51", "frame=12 time=00:00:02.52", "time=00:00:05.00",
                             "time=00:00:04.00", "time=00:00:09.99", "time=00:00:12.00", "time=00:00:13.00"}) {
        progress.on_line(line);
    }
    const std::vector<std::pair<int, std::string>> expected = {{30, "Encoding"}, {40, "Encoding"}, {59, "Encoding"}};
    EXPECT_EQ(reports, expected);
}

TEST(Progress, TimeWithoutALengthReportsNothing)
{
    int reports = 0;
    // With a length of 0 there is no share of the work to work out, so no time may move the bar.
    TimeProgress progress({0.0, 0, 100, "Encoding"}, [&reports](int, const std::string&) { ++reports; });
    for (const char* line : {"time=00:00:01.00", "time=00:00:02.00", "time=00:00:03.00"}) {
        progress.on_line(line);
    }
    EXPECT_EQ(reports, 0);
}

struct StepEvent {
    int run;             // which run
    int percent;         // its own percent, or -1: it finished
    std::string report;  // what the bar showed then, "" for nothing
};

struct StepCase {
    const char* name;
    int count;
    std::vector<StepEvent> events;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class Steps : public ::testing::TestWithParam<StepCase> {};

// A step of several runs on a bar from 0 to 50.
TEST_P(Steps, ShareTheBarAndNeverGoBack)
{
    std::string shown;
    // Keeps the latest report as "value text". It is cleared before each event, so an empty string
    // afterwards means that the event reported nothing.
    StepProgress step([&shown](int value, const std::string& text) { shown = std::to_string(value) + " " + text; },
                      static_cast<std::size_t>(GetParam().count), 0, 50);
    std::vector<ProgressFn> parts;
    for (int i = 0; i < GetParam().count; ++i) {
        // Each run gets its own function and feeds it percents from 0 to 100 of that run alone;
        // the step turns them into one value for the shared bar.
        parts.push_back(step.part(static_cast<std::size_t>(i)));
    }
    for (const StepEvent& event : GetParam().events) {
        shown.clear();
        if (event.percent < 0) {
            step.finish(static_cast<std::size_t>(event.run), "Done " + std::to_string(event.run));
        } else {
            parts[static_cast<std::size_t>(event.run)](event.percent, "Run " + std::to_string(event.run));
        }
        EXPECT_EQ(shown, event.report) << "run " << event.run << " at " << event.percent;
    }
}

// With two runs each is worth 25. Run 0 at 50 percent gives 12.5, shown as 12; at 100 it would
// give 25, but that value is kept for its finish, so 24 is shown. With four runs each is worth
// 12.5: two runs at 80 percent add up to 20, yet the first finish will show 12, so the bar waits
// at 11. After that finish the bound moves to 24, one below the second finish at 25. A bar that
// ran ahead would have to go back at a finish.
INSTANTIATE_TEST_SUITE_P(Cases, Steps,
                         ::testing::Values(StepCase{"one_at_a_time",
                                                    2,
                                                    {{0, 0, ""},
                                                     {0, 50, "12 Run 0"},
                                                     {0, 49, ""},
                                                     {0, 100, "24 Run 0"},
                                                     {0, -1, "25 Done 0"},
                                                     {1, 60, "40 Run 1"},
                                                     {1, 100, "49 Run 1"},
                                                     {1, -1, "50 Done 1"}}},
                                           StepCase{"side_by_side_stay_below_the_next_finish",
                                                    4,
                                                    {{0, 80, "10 Run 0"},
                                                     {1, 80, "11 Run 1"},
                                                     {2, 80, ""},
                                                     {1, -1, "12 Done 1"},
                                                     {3, 90, "24 Run 3"},
                                                     {0, -1, "25 Done 0"},
                                                     {2, -1, "37 Done 2"},
                                                     {3, -1, "50 Done 3"}}},
                                           StepCase{"a_late_report_of_a_finished_run_changes_nothing",
                                                    3,
                                                    {{0, 90, "15 Run 0"},
                                                     {1, 90, ""},
                                                     {0, -1, "16 Done 0"},
                                                     {2, 90, "32 Run 2"},
                                                     {0, 50, ""},
                                                     {1, -1, "33 Done 1"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

class Processes : public test::TempRootTest {
protected:
    // Replaces the probe tool with a script that prints `json`.
    void fake_ffprobe(const std::string& json)
    {
        // The answer lies in its own file and the script just prints that file, so the JSON's
        // quotes need no escaping for the shell.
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
        std::vector<Arg> args{"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10"};
        if (!extra_input.empty()) {
            args.insert(args.end(), {"-f", "lavfi", "-i", extra_input});
        }
        // The length stands after the inputs and so limits the output. It is needed, because the
        // test sources have no end of their own and ffmpeg would not stop.
        args.insert(args.end(), {"-t", seconds, "-pix_fmt", "yuv420p", out});
        run_process(ffmpeg_args(args));
        return out;
    }
    std::vector<std::string> logged;
    // Writes into this fixture's list, so tests can look at the lines once the run is over. It
    // holds a pointer to the fixture and must not be called after the test.
    LogFn log = [this](const std::string& line) { logged.push_back(line); };
};

TEST_F(Processes, RealFfmpegReportsFrameProgressAndLogsStatusLines)
{
    std::vector<int> percents;
    RunOptions options;
    options.log = log;
    options.progress = [&percents](int percent, const std::string&) { percents.push_back(percent); };
    // 2 s at 10 frames a second.
    options.progress_total_frames = 20;
    const fs::path out = root() / "my clip.mp4";
    // The short status period makes ffmpeg report often; with its usual pause so short a run might
    // show little more than its end.
    const auto result = run_process(
        ffmpeg_args({"-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", 2, "-stats_period", 0.05, out}),
        options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(fs::exists(out));
    ASSERT_FALSE(logged.empty());
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(logged.front().rfind("Running: ", 0), 0u);
    // The blank in the file's name is there to make the logged command quote it.
    EXPECT_NE(logged.front().find("\"" + out.string() + "\""), std::string::npos);
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    // ffmpeg ends its status lines with a carriage return; the collected text must have them as
    // plain line endings.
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
    // Sound is coded in blocks, so the file may last slightly longer than the 2 s asked for. The
    // frame count follows from the length and gets the same leeway.
    EXPECT_NEAR(info.duration, 2.0, 0.1);
    EXPECT_NEAR(static_cast<double>(info.total_frames), 20.0, 1.0);
    EXPECT_TRUE(info.has_audio);
}

TEST_F(Processes, ProbesAnAudioOnlyFile)
{
    const fs::path audio = root() / "tone.wav";
    run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "sine=sample_rate=8000", "-t", 1, audio}));
    const VideoInfo info = get_video_info(audio);
    EXPECT_EQ(info.width, 0);
    EXPECT_EQ(info.height, 0);
    // Without a picture there is no rate to read, and the fallback of 25 stands in, while the size
    // is zero.
    EXPECT_EQ(info.fps, 25.0);
    EXPECT_TRUE(info.has_audio);
}

TEST_F(Processes, ProbingSomethingThatIsNoVideoFails)
{
    const fs::path text = root() / "notes.mp4";
    test::write_text(text, "not a video");
    EXPECT_THROW(get_video_info(text), MediaError);
}

struct TotalCase {
    const char* duration;
    const char* rate;
    long long total;
};

void PrintTo(const TotalCase& c, std::ostream* os) { *os << c.duration << " s at " << c.rate; }

class TotalFrames : public Processes, public ::testing::WithParamInterface<TotalCase> {};

TEST_P(TotalFrames, RoundHalfToEvenAndAtLeastOne)
{
    // The pieces join into one JSON answer with rate and duration as strings, as ffprobe prints
    // them. The fake tool ignores its arguments, so the file asked about need not exist.
    fake_ffprobe(std::string(R"({"streams": [{"codec_type": "video", "width": 8, "height": 6, "r_frame_rate": ")") +
                 GetParam().rate + R"("}], "format": {"duration": ")" + GetParam().duration + R"("}})");
    EXPECT_EQ(get_video_info("any.mp4").total_frames, GetParam().total);
}

// 2.5 goes down to 2 and 3.5 up to 4, each to the even neighbour. One second at 30000/1001 is
// 29.97 frames and gives 30. A length of zero or none still gives 1, so code that divides by the
// total has no zero to meet.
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
    // Valid JSON with a length that is no number is a different failure: the error of the number
    // conversion comes through, not a MediaError.
    fake_ffprobe(R"({"format": {"duration": "soon"}})");
    EXPECT_THROW(get_video_info("clip.mp4"), std::invalid_argument);
    // An empty answer is no error; it gives an info without sound and with the least frame count
    // of 1.
    fake_ffprobe("");
    const VideoInfo empty = get_video_info("clip.mp4");
    EXPECT_EQ(empty.total_frames, 1);
    EXPECT_FALSE(empty.has_audio);
}

TEST_F(Processes, FailureLogsOnlyTheLastDiagnostics)
{
    RunOptions options;
    options.log = log;
    // The child writes 1000 lines of 10 bytes, 10000 in all, to its error stream and then fails
    // with code 3.
    const std::string script = "i=0; while [ $i -lt 1000 ]; do printf 'abcdefghi\\n' >&2; i=$((i+1)); done; exit 3";
    try {
        run_process({"/bin/sh", "-c", script}, options);
        FAIL() << "no error";
    } catch (const MediaError& error) {
        EXPECT_STREQ(error.what(), "Command failed with exit code 3. abcdefghi");
    }
    // Two entries in all: the 1000 lines are not logged one by one, and the second entry holds
    // just 4000 characters of them.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged.back().size(), 4000u);
}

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

// The reason is looked for from the end. Blank lines, status lines and general closing words such
// as "Conversion failed!" are passed over, and the first line left is trimmed and added to the
// message. So the third case skips "Conversion failed!" and gives the "Permission denied" line. A
// leading "[name @ 0x...]" is dropped since the address differs from run to run, but "[out]" has
// no address and stays. If no line is left, the exit code stands alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureMessages,
    ::testing::Values(FailureCase{"silent", 1, "", "Command failed with exit code 1."},
                      FailureCase{"only_status_lines", 1, "frame=    1 fps=0.0\nsize=       0kB time=0\n  \n",
                                  "Command failed with exit code 1."},
                      FailureCase{"reason_before_the_closing_line", 1,
                                  "Input #0, mov\n/v/out.mp4: Permission denied\nConversion failed!\n",
                                  "Command failed with exit code 1. /v/out.mp4: Permission denied"},
                      FailureCase{"indented_last_line_without_ending", 183, "x\n    Stream #0: bad thing  ",
                                  "Command failed with exit code 183. Stream #0: bad thing"},
                      FailureCase{"missing_filter_in_a_graph", 1,
                                  "Stream #0:0: Video: rawvideo\n[AVFilterGraph @ 0x55ca1eb02b80] No such filter: "
                                  "'nosuch'\nError initializing complex filters.\nInvalid argument\n",
                                  "Command failed with exit code 1. No such filter: 'nosuch'"},
                      FailureCase{"missing_filter_met_while_converting", 1,
                                  "Press [q] to stop, [?] for help\n[AVFilterGraph @ 0x55bf226f3680] No such filter: "
                                  "'blur2'\nError reinitializing filters!\nFailed to inject frame into filter "
                                  "network: Invalid argument\nError while processing the decoded data for stream "
                                  "#0:0\nConversion failed!\n",
                                  "Command failed with exit code 1. No such filter: 'blur2'"},
                      FailureCase{"bracket_without_an_address_is_kept", 1, "[out] is not a label\n",
                                  "Command failed with exit code 1. [out] is not a label"},
                      FailureCase{"nothing_but_closing_lines", 1, "Invalid argument\nConversion failed!\n",
                                  "Command failed with exit code 1."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Processes, AFailedFfmpegSaysWhatWasWrongWithItsInput)
{
    const fs::path input = root() / "not a video.mp4";
    // The temporary stream closes at the end of this statement, so ffmpeg finds the text written.
    std::ofstream(input) << "plain text";
    try {
        run_process(ffmpeg_args({"-y", "-v", "error", "-i", input, "-f", "null", "-"}));
        FAIL() << "no error";
    } catch (const MediaError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Command failed with exit code 1. " + input.string() + ": Invalid data found when processing input");
    }
}

struct FfmpegFailureCase {
    const char* name;
    std::vector<std::string> args;  // "{input}", "{folder}" stand for a real clip and the test folder
    std::string reason;             // after "Command failed with exit code 1. ", "{folder}" as above
};

void PrintTo(const FfmpegFailureCase& c, std::ostream* os) { *os << c.name; }

class FfmpegFailures : public Processes, public ::testing::WithParamInterface<FfmpegFailureCase> {};

TEST_P(FfmpegFailures, NameTheReasonFfmpegGave)
{
    // The clip is real and readable, so that in the cases using it the failure comes from the
    // filter or the output and not from the input.
    const fs::path input = make_clip("in.mp4", "", 0.5);
    // A plain file that one case uses as if it were a folder in its output path.
    test::write_text(root() / "plain.txt", "not a folder");
    const auto placed = [&](std::string text) {
        for (const auto& [key, value] :
             {std::pair<std::string, std::string>{"{input}", input.string()}, {"{folder}", root().string()}}) {
            // The search starts from the beginning after each replacement. It ends because the
            // paths put in do not contain the placeholder themselves.
            for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key)) {
                text.replace(at, key.size(), value);
            }
        }
        return text;
    };
    std::vector<Arg> args{"-y"};
    for (const std::string& arg : GetParam().args) {
        args.emplace_back(placed(arg));
    }
    try {
        run_process(ffmpeg_args(args));
        FAIL() << "no error";
    } catch (const MediaError& error) {
        // The expected reason goes through the same replacement as the arguments, because the test
        // folder's path is not known when the cases are written.
        EXPECT_EQ(std::string(error.what()), "Command failed with exit code 1. " + placed(GetParam().reason));
    }
}

// The reasons are ffmpeg's own words, so an ffmpeg that words its messages differently needs other
// texts here.
INSTANTIATE_TEST_SUITE_P(
    Cases, FfmpegFailures,
    ::testing::Values(FfmpegFailureCase{"missing_filter",
                                        {"-i", "{input}", "-vf", "nosuchfilter", "{folder}/out.mp4"},
                                        "No such filter: 'nosuchfilter'"},
                      FfmpegFailureCase{
                          "missing_filter_in_a_graph",
                          {"-i", "{input}", "-filter_complex", "[0:v]nosuch[v]", "-map", "[v]", "{folder}/out.mp4"},
                          "No such filter: 'nosuch'"},
                      FfmpegFailureCase{"bad_filter_option",
                                        {"-i", "{input}", "-vf", "scale=w=abc", "{folder}/out.mp4"},
                                        "Error initializing filter 'scale' with args 'w=abc'"},
                      FfmpegFailureCase{"missing_input",
                                        {"-i", "{folder}/gone.mp4", "{folder}/out.mp4"},
                                        "{folder}/gone.mp4: No such file or directory"},
                      FfmpegFailureCase{"output_in_a_file",
                                        {"-i", "{input}", "{folder}/plain.txt/out.mp4"},
                                        "{folder}/plain.txt/out.mp4: Not a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Processes, AChattyOutputStreamNeverStallsTheChild)
{
    // Three million bytes are far more than a pipe holds. If the output stream were not emptied
    // while the child runs, the child would block in its write and never reach the second command.
    // The "\r\n" must come back as a single "\n".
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
    std::thread stopper([&cancel] {
        // The child is surely silent when the flag is set, so the stop has to be noticed without a
        // line of output to wake the reader.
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
    // The thread uses the local flag, so it has to end before the flag does.
    stopper.join();
    // The stop comes after 0.2 s and the child would sleep for 30, so staying below 2 s proves
    // that it was ended and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(Processes, CancelKillsAChildThatIgnoresTermination)
{
    CancelFlag cancel;
    RunOptions options;
    options.cancel = &cancel;
    // The child says when it ignores termination; only then is it stopped.
    options.log = [&cancel](const std::string& line) {
        // The log also receives the command line, which must not match this text, or the stop
        // would come before the child is ready.
        if (line.find("error: ready") != std::string::npos) {
            cancel.set();
        }
    };
    const auto started = std::chrono::steady_clock::now();
    // The quotes split the words so that "error: ready" appears in the child's output but not in
    // its command line. An ignored signal stays ignored across exec, so the sleep that takes the
    // shell's place ignores termination too.
    EXPECT_THROW(run_process({"/bin/sh", "-c", "trap '' TERM; echo 'err''or: re''ady' >&2; exec sleep 30"}, options),
                 MediaError);
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the child is given about three seconds to end by itself before it
    // is killed; the upper one shows that it is killed and not left to sleep for 30 s.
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
    // A whole number of seconds must read "1" in the message, not "1.0".
    options.timeout_seconds = 1;
    EXPECT_THROW(
        try {
            run_process({"/bin/sleep", "30"}, options);
        } catch (const MediaError& error) {
            EXPECT_STREQ(error.what(), "Process timed out after 1 seconds.");
            // Thrown on after its text has been checked, so that EXPECT_THROW sees it as well.
            // Were nothing thrown, the text check would be skipped and the outer one would fail.
            throw;
        },
        MediaError);
}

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
    // The stall limit of 0.8 s is well below the 2.5 s a script runs, and the time limit of 30 s
    // far above, so a child that is stopped here was stopped for standing still.
    RunOptions options;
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
    // Below the 2.5 s of the scripts, so the child cannot simply have come to its own end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// Frame 22 repeated every 0.1 s counts as standing still, though output keeps coming. The same
// words every 0.5 s count as progress, because that line is no status line and each arrival comes
// within the 0.8 s. Changing these pauses means keeping them on the right side of that limit.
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
    // The path lies in the test's own folder, where no such file was made. The failure to start
    // has its own error type, so callers can tell it from a program that ran and failed.
    EXPECT_THROW(run_process({(root() / "no-such-tool").string()}), ProcessStartError);
}

}  // namespace
}  // namespace qmr
