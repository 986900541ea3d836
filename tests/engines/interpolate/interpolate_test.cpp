// Retiming with real ffmpeg on tiny generated clips: the command line per
// video, which videos are taken, output folders and names, stopping, and
// folder mode running several videos at once into the same files.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/values.h"
#include "core/config/json_io.h"
#include "engines/interpolate/interpolate.h"
#include "engines/media/process.h"
#include "progress_steps.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// Element 0, the program, is skipped, so the expected texts can begin at -y and do not depend on
// where ffmpeg is installed. A list of one element or none gives an empty string.
std::string joined(const std::vector<std::string>& args)
{
    std::string text;
    for (std::size_t i = 1; i < args.size(); ++i) {
        // The blank goes before each argument except the first one kept: {"ffmpeg", "-y", "-i"}
        // becomes "-y -i". Nothing is quoted, so an argument with a blank in it would look like
        // two.
        text += (i > 1 ? " " : "") + args[i];
    }
    return text;
}

// The speed here is a factor, where 1.0 leaves the clip as it is. InterpolateJob has the same
// setting in percent, so 0.8 here matches a speed_percent of 80 there.
struct ArgsCase {
    const char* name;
    double source_fps;
    bool audio;
    double speed;
    double fps;
    std::string expected;
};

// GoogleTest finds this overload by the type of its argument and prints the case name with a
// failure, in place of a dump of the struct's bytes.
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

class CommandLines : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(CommandLines, FollowSpeedRateAndAudio)
{
    VideoInfo info;
    info.fps = GetParam().source_fps;
    info.has_audio = GetParam().audio;
    // The arguments are built without running ffmpeg: neither in.mp4 nor out.mp4 exists, and the
    // source is described to the builder by the two fields set above.
    const auto args = build_ffmpeg_args("in.mp4", "out.mp4", info, GetParam().speed, GetParam().fps, 1280, 720);
    EXPECT_EQ(joined(args), GetParam().expected);
}

// Starts with a blank because it is appended straight to the audio options of each expected text.
const std::string TAIL = " -c:v libx264 -preset medium -crf 18 -pix_fmt yuv420p -movflags +faststart out.mp4";
const std::string MINTERPOLATE = ":mi_mode=mci:mc_mode=aobmc:me_mode=bidir";

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLines,
    ::testing::Values(
        ArgsCase{"slower_with_audio_interpolates", 24, true, 0.8, 30,
                 ("-y -i in.mp4 -filter_complex [0:v]setpts=PTS/0.80000000,minterpolate=fps=30.000000" + MINTERPOLATE +
                  ",scale=1280:720[v] -map [v] -map 0:a? -c:a copy" + TAIL)},
        ArgsCase{"same_speed_same_rate_keeps_frames", 30, true, 1.0, 30,
                 ("-y -i in.mp4 -filter_complex [0:v]setpts=PTS/1.00000000,fps=30.000000,scale=1280:720[v] -map [v] "
                  "-map 0:a? -c:a copy -shortest" +
                  TAIL)},
        ArgsCase{"faster_to_a_higher_rate_interpolates", 24, true, 1.5, 30,
                 ("-y -i in.mp4 -filter_complex [0:v]setpts=PTS/1.50000000,minterpolate=fps=30.000000" + MINTERPOLATE +
                  ",scale=1280:720[v] -map [v] -map 0:a? -c:a copy -shortest" + TAIL)},
        ArgsCase{"silent_drops_audio", 30, false, 2.0, 29.97,
                 ("-y -i in.mp4 -filter_complex [0:v]setpts=PTS/2.00000000,fps=29.970000,scale=1280:720[v] -map [v] "
                  "-an" +
                  TAIL)},
        ArgsCase{"least_speed", 30, false, 0.001, 30,
                 ("-y -i in.mp4 -filter_complex [0:v]setpts=PTS/0.00100000,minterpolate=fps=30.000000" + MINTERPOLATE +
                  ",scale=1280:720[v] -map [v] -an" + TAIL)}),
    [](const auto& info) { return std::string(info.param.name); });

// Tests make their sources with clip(), describe the work with job() and go through run(), which
// gathers log lines and progress for them. Everything lies below root(), so tests can count folder
// entries exactly.
class Retiming : public test::TempRootTest {
protected:
    // A clip of the given size and rate, with a tone unless silent.
    fs::path clip(const fs::path& path, double seconds, int rate, bool audio = true, const std::string& size = "96x64")
    {
        // Lets a test name a subfolder of root() that does not exist yet.
        fs::create_directories(path.parent_path());
        std::vector<Arg> args{
            "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=" + std::to_string(rate)};
        // The tone is a second input. With no -map given, ffmpeg takes the video from one input
        // and the audio from the other by itself.
        if (audio) {
            args.insert(args.end(), {"-f", "lavfi", "-i", "sine=sample_rate=8000", "-c:a", "aac"});
        }
        // Both generated sources run without end, so this limit is what makes ffmpeg finish. It
        // stands after the inputs and therefore applies to the output, picture and tone alike.
        args.insert(args.end(), {"-t", seconds});
        // Odd sizes need a lossless 4:4:4 encoding; 4:2:0 cannot hold them.
        if (path.extension() == ".mkv") {
            args.insert(args.end(), {"-c:v", "ffv1", "-pix_fmt", "yuv444p"});
        } else {
            args.insert(args.end(), {"-pix_fmt", "yuv420p"});
        }
        args.push_back(path);
        run_process(ffmpeg_args(args));
        return path;
    }

    // Runs a job that nobody cancels. Both vectors are optional and are appended to, not cleared.
    // The callbacks refer to locals of this function, so they are valid just until run_pipeline
    // returns.
    InterpolateResult run(const InterpolateJob& job, std::vector<std::string>* lines = nullptr,
                          std::vector<int>* progress = nullptr)
    {
        CancelFlag cancel;
        // With several videos at once the callbacks can come from different threads; this lock
        // keeps their push_back calls on the caller's vectors apart.
        std::mutex mutex;
        const JobContext context{cancel,
                                 [&](const std::string& line) {
                                     std::lock_guard lock(mutex);
                                     if (lines) {
                                         lines->push_back(line);
                                     }
                                 },
                                 [&](int value, const std::string& text) {
                                     // Goes in before the lock is taken and before the filter
                                     // below, so the bar also has the reports that the progress
                                     // vector leaves out.
                                     bar.add(value, text);
                                     std::lock_guard lock(mutex);
                                     // The ends of the steps; how many reports
                                     // come while a video is written depends
                                     // on how fast it goes.
                                     if (progress && text.rfind("Processing ", 0) != 0) {
                                         // rfind with position 0 tests for a prefix. "Processing
                                         // a.mp4" is dropped while "Processed 2/2" is kept, which
                                         // leaves one value for each finished video.
                                         progress->push_back(value);
                                     }
                                 }};
        return run_pipeline(job, context);
    }

    // Speed is in percent. The width, height and parallel fields keep their defaults, so a test
    // that relies on videos running one after another has to set parallel to 1 itself.
    static InterpolateJob job(const std::string& mode, const fs::path& path, double speed, double fps)
    {
        InterpolateJob made;
        made.mode = mode;
        made.path = path;
        made.speed_percent = speed;
        made.fps = fps;
        return made;
    }

    test::ProgressLog bar;  // every report
};

TEST_F(Retiming, TheBarMovesWhileEachVideoIsWritten)
{
    test::ffmpeg_reporting_often();
    const fs::path folder = root() / "takes";
    clip(folder / "first take.mp4", 3.0, 24, false, "320x240");
    clip(folder / "second take.mp4", 3.0, 24, false, "320x240");
    InterpolateJob request = job(MODE_FOLDER, folder, 50, 24);
    // One at a time, the first take fills 0 to 50 before the second starts on 50 to 100. Side by
    // side, their reports would mix and the two ranges below would not hold.
    request.parallel = 1;
    std::vector<int> steps;
    run(request, nullptr, &steps);
    const std::vector<test::ProgressReport> reports = bar.reports();
    test::expect_forward_and_plain(reports);
    // Each video has its half of the bar.
    EXPECT_GT(test::reports_inside(reports, "Processing first take.mp4", 0, 50), 0);
    EXPECT_GT(test::reports_inside(reports, "Processing second take.mp4", 50, 100), 0);
    // The steps are finished videos out of two: 1/2 gives 50 and 2/2 gives 100.
    EXPECT_EQ(steps, (std::vector<int>{50, 100}));
    EXPECT_EQ(reports.back().text, "Processed 2/2");
}

TEST_F(Retiming, SameSpeedAtTheSourceRateKeepsLengthRateAndAudio)
{
    const fs::path video = clip(root() / "in" / "talk.mp4", 1.0, 10);
    std::vector<std::string> lines;
    std::vector<int> progress;
    const InterpolateResult result = run(job(MODE_FILE, video, 100, 10), &lines, &progress);

    EXPECT_EQ(result.message, "Interpolate complete.");
    // The output folder stands next to the source and is named after the percentage and the frame
    // rate.
    EXPECT_EQ(result.folder, root() / "in" / "100_10fps");
    // An assertion, because outputs[0] is read next and must exist.
    ASSERT_EQ(result.outputs, std::vector<fs::path>{root() / "in" / "100_10fps" / "talk.mp4"});
    const VideoInfo out = get_video_info(result.outputs[0]);
    EXPECT_DOUBLE_EQ(out.fps, 10);
    EXPECT_TRUE(out.has_audio);
    EXPECT_EQ(out.width, 96);
    // At 10 fps a frame lasts 0.1 s, so the tolerance allows for one and a half frames.
    EXPECT_NEAR(out.duration, 1.0, 0.15);
    EXPECT_EQ(progress, std::vector<int>{100});
    const auto running =
        std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Running:", 0) == 0; });
    // Has to end the test on failure, as the lines below dereference the iterator.
    ASSERT_NE(running, lines.end());
    EXPECT_NE(running->find("setpts=PTS/1.00000000,fps=10.000000,scale=96:64"), std::string::npos) << *running;
    EXPECT_NE(running->find("-shortest"), std::string::npos);
    EXPECT_EQ(lines.front(), "Found 1 video file(s) to process.");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Processing talk.mp4 -> talk.mp4"), lines.end());
}

TEST_F(Retiming, FasterToAHigherRateInterpolatesAndShortensTheAudio)
{
    // 1.5 s at 150 % comes to 1.0 s, the length checked on the video stream below.
    const fs::path video = clip(root() / "in" / "walk.mp4", 1.5, 24);
    std::vector<std::string> lines;
    const InterpolateResult result = run(job(MODE_FILE, video, 150, 30), &lines);

    EXPECT_EQ(result.folder.filename(), "150_30fps");
    const VideoInfo out = get_video_info(result.outputs.at(0));
    EXPECT_DOUBLE_EQ(out.fps, 30);
    EXPECT_TRUE(out.has_audio);
    // The video stream is two thirds as long; ffmpeg 5.1 leaves copied audio
    // uncut by -shortest behind a filter graph, so the container's length
    // says nothing here.
    const Json stream = ffprobe_json(result.outputs.at(0), "stream=duration", "v:0");
    // ffprobe gives the duration as text. Text that is no number turns into 0.0, which lies
    // outside the tolerance and fails the check instead of passing unnoticed.
    EXPECT_NEAR(real_number_text(stream["streams"][0]["duration"].get<std::string>()).value_or(0.0), 1.0, 0.15);
    const auto running =
        std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Running:", 0) == 0; });
    ASSERT_NE(running, lines.end());
    // The speed alone would not call for interpolation; the step from 24 to 30 fps does.
    EXPECT_NE(running->find("minterpolate=fps=30.000000"), std::string::npos) << *running;
    EXPECT_NE(running->find("-shortest"), std::string::npos);
}

TEST_F(Retiming, SilentClipStaysSilentAndOddSizesBecomeEven)
{
    // The .mkv extension makes clip() use the encoding that can hold 63x47. Each odd side goes up
    // by one in the result, as 4:2:0 video needs even sides. One second at 80 % comes to about
    // 1.25 s.
    const fs::path video = clip(root() / "in" / "quiet.mkv", 1.0, 12, false, "63x47");
    const InterpolateResult result = run(job(MODE_FILE, video, 80, 15));

    EXPECT_EQ(result.folder.filename(), "80_15fps");
    EXPECT_EQ(result.outputs.at(0).filename(), "quiet.mkv");
    const VideoInfo out = get_video_info(result.outputs.at(0));
    EXPECT_FALSE(out.has_audio);
    EXPECT_EQ(out.width, 64);
    EXPECT_EQ(out.height, 48);
    // Slower: longer than the second it came from.
    EXPECT_GT(out.duration, 1.0);
}

TEST_F(Retiming, FolderModeTakesVideoExtensionsInAnyCaseSortedByName)
{
    const fs::path folder = root() / "clips";
    clip(folder / "b.Mov", 0.5, 10, false);
    clip(folder / "A.MP4", 0.5, 10, false);
    clip(folder / "c.webm", 0.5, 10, false);
    // These two files and the folder named like a video must all be left out: the extension has to
    // be a listed one, and the entry has to be a file.
    test::write_text(folder / "d.gif", "GIF89a");
    test::write_text(folder / "notes.txt", "not a video");
    fs::create_directories(folder / "sub.mp4");

    const std::vector<fs::path> expected{folder / "A.MP4", folder / "b.Mov", folder / "c.webm"};
    EXPECT_EQ(iter_videos(folder), expected);
    EXPECT_EQ(videos_to_process(MODE_FOLDER, folder), expected);
    EXPECT_EQ(sample_video(MODE_FOLDER, folder), folder / "A.MP4");
    // File mode takes any existing file, and nothing for a folder or nothing.
    EXPECT_EQ(videos_to_process(MODE_FILE, folder / "notes.txt"), std::vector<fs::path>{folder / "notes.txt"});
    EXPECT_TRUE(videos_to_process(MODE_FILE, folder).empty());
    EXPECT_TRUE(videos_to_process(MODE_FOLDER, "").empty());
    // A missing file gives no sample rather than a path that cannot be opened.
    EXPECT_FALSE(sample_video(MODE_FILE, folder / "missing.mp4"));

    std::vector<int> progress;
    InterpolateJob request = job(MODE_FOLDER, folder, 200, 5);
    request.parallel = 1;
    const InterpolateResult result = run(request, nullptr, &progress);
    EXPECT_EQ(result.folder, folder / "200_5fps");
    // WebM cannot hold H.264: that copy is Matroska.
    EXPECT_EQ(result.outputs,
              (std::vector<fs::path>{result.folder / "A.MP4", result.folder / "b.Mov", result.folder / "c.mkv"}));
    for (const fs::path& output : result.outputs) {
        EXPECT_TRUE(fs::is_regular_file(output)) << output;
    }
    // Shares are cut down to whole percents, not rounded: 2 of 3 is 66.67 and reports 66. The last
    // one still reaches 100.
    EXPECT_EQ(progress, (std::vector<int>{33, 66, 100}));
}

TEST_F(Retiming, EachRunWritesIntoAFreshFolder)
{
    const fs::path video = clip(root() / "in" / "a.mp4", 0.5, 10, false);
    const InterpolateResult first = run(job(MODE_FILE, video, 80, 10));
    // The same job again finds its folder name taken and moves on to the next free one.
    const InterpolateResult second = run(job(MODE_FILE, video, 80, 10));
    EXPECT_EQ(first.folder, root() / "in" / "80_10fps");
    EXPECT_EQ(second.folder, root() / "in" / "80_10fps (1)");
    // Checked after the second run, to show that it left the first result in place.
    EXPECT_TRUE(fs::is_regular_file(first.outputs.at(0)));
    EXPECT_TRUE(fs::is_regular_file(second.outputs.at(0)));
}

TEST_F(Retiming, NothingToTakeFailsWithoutMakingAFolder)
{
    fs::create_directories(root() / "empty");
    // Three ways to have no video: a folder without any, a file that does not exist and an empty
    // path. All end with the same message.
    for (const InterpolateJob& request : {job(MODE_FOLDER, root() / "empty", 80, 30),
                                          job(MODE_FILE, root() / "none.mp4", 80, 30), job(MODE_FILE, "", 80, 30)}) {
        try {
            run(request);
            // ADD_FAILURE lets the loop go on to the remaining requests, where FAIL would leave
            // the test at the first one.
            ADD_FAILURE() << "ran without videos";
        } catch (const MediaError& error) {
            EXPECT_STREQ(error.what(), "Select a valid video or folder.");
        }
    }
    // The output folder of folder mode would be made in here, so an empty folder shows that none
    // was.
    EXPECT_TRUE(fs::is_empty(root() / "empty"));
}

// The message is spelled out in full for each case because it repeats the given speed: 0.5 without
// trailing zeros, and 1e9 as 1000000000 rather than with an exponent.
struct SpeedCase {
    const char* name;
    double speed;
    const char* message;
};

void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.name; }

// Retiming already brings in the GoogleTest base class, so the parameter comes from
// WithParamInterface. TestWithParam would add that base a second time.
class SpeedRange : public Retiming, public ::testing::WithParamInterface<SpeedCase> {};

// Below 1 % a second of video takes many minutes of interpolation; above
// 1000 % most clips keep no frame. Both are refused before any work.
TEST_P(SpeedRange, IsRefusedBeforeAnyWork)
{
    const fs::path folder = root() / "clips";
    clip(folder / "a.mp4", 0.5, 10, false);
    try {
        run(job(MODE_FILE, folder / "a.mp4", GetParam().speed, 30));
        FAIL() << "accepted";
    } catch (const MediaError& error) {
        EXPECT_STREQ(error.what(), GetParam().message);
    }
    // The one entry is the source clip; an output folder would be a second.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpeedRange,
    ::testing::Values(SpeedCase{"zero", 0, "Speed must be between 1% and 1000%; 0% was given."},
                      SpeedCase{"negative", -50, "Speed must be between 1% and 1000%; -50% was given."},
                      SpeedCase{"below_one", 0.5, "Speed must be between 1% and 1000%; 0.5% was given."},
                      SpeedCase{"above_a_thousand", 1000.5, "Speed must be between 1% and 1000%; 1000.5% was given."},
                      SpeedCase{"huge", 1e9, "Speed must be between 1% and 1000%; 1000000000% was given."}),
    [](const auto& info) { return std::string(info.param.name); });

// The rate is text because ffmpeg also takes fractions: "1/2" is one frame every two seconds,
// which a whole number could not express.
struct EmptyOutputCase {
    const char* name;
    const char* rate;  // of the source clip
    int frames;
    double speed;
    double fps;
};

void PrintTo(const EmptyOutputCase& c, std::ostream* os) { *os << c.name; }

class EmptyOutputs : public Retiming, public ::testing::WithParamInterface<EmptyOutputCase> {};

// ffmpeg ends without an error when the retiming gives no frame; the file it
// leaves holds no video and is no result.
TEST_P(EmptyOutputs, FailTheRunAndAreRemoved)
{
    const EmptyOutputCase& c = GetParam();
    const fs::path folder = root() / "clips";
    fs::create_directories(folder);
    // ffmpeg is called directly, since clip() takes a whole-number rate and a length in seconds,
    // while these cases need a fractional rate and an exact count of frames.
    run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", std::string("testsrc=size=96x64:rate=") + c.rate,
                             "-frames:v", c.frames, "-pix_fmt", "yuv420p", folder / "short.mp4"}));
    try {
        run(job(MODE_FILE, folder / "short.mp4", c.speed, c.fps));
        FAIL() << "reported success";
    } catch (const MediaError& error) {
        EXPECT_STREQ(error.what(),
                     "No video frames came out of short.mp4: the clip is too short for this speed and frame rate.");
    }
    // Just short.mp4 is left, so the output folder went away together with the empty file.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// Both cases take the interpolating filter, the first because 50 % is slower and the second
// because 2 fps is above 0.5. It builds new frames from neighbouring ones, and one or two source
// frames give it too little to work with.
INSTANTIATE_TEST_SUITE_P(Cases, EmptyOutputs,
                         ::testing::Values(EmptyOutputCase{"one_frame_slowed_to_60_fps", "24", 1, 50, 60},
                                           EmptyOutputCase{"half_fps_clip_to_2_fps", "1/2", 2, 100, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Retiming, NextFreeNames)
{
    // The content does not matter here; the names being taken does.
    test::write_text(root() / "a.mp4", "x");
    test::write_text(root() / "a (1).mp4", "x");
    fs::create_directories(root() / "80_30fps");
    // Counting goes on past numbers in use, and the number stands before the extension. A free
    // name comes back unchanged, and a folder gets its number at the very end.
    EXPECT_EQ(next_available(root() / "a.mp4"), root() / "a (2).mp4");
    EXPECT_EQ(next_available(root() / "b.mp4"), root() / "b.mp4");
    EXPECT_EQ(next_available_folder(root() / "80_30fps"), root() / "80_30fps (1)");
    EXPECT_EQ(output_base_folder(MODE_FILE, root() / "a.mp4"), root());
    EXPECT_EQ(output_base_folder(MODE_FOLDER, root() / "clips"), root() / "clips");
    // The extension is compared without regard to case, but a name that can stay keeps its own
    // spelling, as clip.MOV does.
    EXPECT_EQ(output_file_name(root() / "Clip.WebM"), "Clip.mkv");
    EXPECT_EQ(output_file_name(root() / "clip.MOV"), "clip.MOV");
}

// Stops the run once ffmpeg reports frames of the named video.
struct StopWhenWriting {
    // Compared as a bare file name on both sides of the arrow, so it must be a video whose output
    // keeps its name. A .webm source would not match, since its output ends in .mkv.
    std::string video;
    CancelFlag cancel;
    std::atomic<bool> writing{false};
    std::vector<std::string> lines;
    std::mutex mutex;

    // The callbacks hold a pointer to this object, so it must outlive the run that uses the
    // context.
    JobContext context()
    {
        return {cancel,
                [this](const std::string& line) {
                    std::lock_guard lock(mutex);
                    lines.push_back(line);
                    // This line arms the stop, and the frame counts that follow trigger it. Counts
                    // from an earlier video come while writing is still false and are passed over.
                    if (line == "Processing " + video + " -> " + video) {
                        writing = true;
                    } else if (writing && line.find("frame=") != std::string::npos) {
                        cancel.set();
                    }
                },
                [](int, const std::string&) {}};
    }
};

TEST_F(Retiming, StopRemovesTheVideoBeingWrittenAndKeepsFinishedOnes)
{
    const fs::path folder = root() / "clips";
    clip(folder / "a.mp4", 0.5, 10, false);
    // Long enough at this size that ffmpeg reports progress before it ends.
    clip(folder / "b.mp4", 20.0, 24, false, "320x240");
    InterpolateJob request = job(MODE_FOLDER, folder, 50, 30);
    // a.mp4 comes first by name and is finished before b.mp4 starts, which is what the check for a
    // kept file relies on.
    request.parallel = 1;
    StopWhenWriting stopper;
    stopper.video = "b.mp4";
    try {
        run_pipeline(request, stopper.context());
        ADD_FAILURE() << "the run was not stopped";
    } catch (const MediaError& error) {
        EXPECT_STREQ(error.what(), "Process cancelled.");
    }
    EXPECT_TRUE(fs::is_regular_file(folder / "50_30fps" / "a.mp4"));
    EXPECT_FALSE(fs::exists(folder / "50_30fps" / "b.mp4"));
}

TEST_F(Retiming, StopBeforeAnythingFinishedLeavesNoFolder)
{
    // 20 s at 50 % and 30 fps means about 1200 interpolated frames, which leaves time for the stop
    // to arrive in the middle.
    const fs::path video = clip(root() / "in" / "b.mp4", 20.0, 24, false, "320x240");
    StopWhenWriting stopper;
    stopper.video = "b.mp4";
    EXPECT_THROW(run_pipeline(job(MODE_FILE, video, 50, 30), stopper.context()), MediaError);
    EXPECT_FALSE(fs::exists(root() / "in" / "50_30fps"));
    // The whole listing is compared, so a partial file left beside the source would fail the test
    // too.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(root() / "in"), fs::directory_iterator()),
              std::vector<fs::path>{video});
}

TEST_F(Retiming, AFailingVideoEndsTheRunWithItsMessage)
{
    const fs::path folder = root() / "clips";
    clip(folder / "a.mp4", 0.5, 10, false);
    // Folder mode picks by extension, so this text file is taken as a video and fails once it is
    // opened.
    test::write_text(folder / "b.mp4", "not a video at all");
    InterpolateJob request = job(MODE_FOLDER, folder, 100, 10);
    request.parallel = 1;
    EXPECT_THROW(run(request), MediaError);
    // A finished video outlives the failure of a later one, and the output folder stays with it.
    EXPECT_TRUE(fs::is_regular_file(folder / "100_10fps" / "a.mp4"));
    EXPECT_FALSE(fs::exists(folder / "100_10fps" / "b.mp4"));
}

TEST_F(Retiming, AFailureWhileSeveralRunStopsTheOthersAndKeepsItsOwnMessage)
{
    const fs::path folder = root() / "clips";
    // The first lane is busy with this one when the second fails to probe.
    clip(folder / "a.mp4", 20.0, 24, false, "320x240");
    test::write_text(folder / "b.mp4", "not a video at all");
    InterpolateJob request = job(MODE_FOLDER, folder, 50, 30);
    // Two lanes, so that a.mp4 is still being written when b.mp4 fails.
    request.parallel = 2;
    std::vector<std::string> lines;
    try {
        run(request, &lines);
        ADD_FAILURE() << "the run went through";
    } catch (const MediaError& error) {
        // The lane that is stopped ends in a cancellation of its own. That must not replace the
        // error that caused the stop, or the user would not learn what went wrong.
        EXPECT_STRNE(error.what(), "Process cancelled.");
    }
    // Nothing was finished: neither the cut-off copy of a.mp4 nor the folder stays.
    EXPECT_FALSE(fs::exists(folder / "50_30fps"));
}

// The files of a folder run, by name, with their bytes.
std::vector<std::pair<std::string, std::string>> folder_files(const fs::path& folder)
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files.emplace_back(entry.path().filename().string(), test::read_text(entry.path()));
    }
    // A directory is listed in no fixed order, so without sorting two equal folders could compare
    // as different.
    std::sort(files.begin(), files.end());
    return files;
}

// The ffmpeg command lines of a run, in video order, with the output folder
// written as FOLDER.
std::vector<std::string> command_lines(std::vector<std::string> lines, const fs::path& folder)
{
    // The lines come in by value because they are edited in place below. The results are compared
    // between runs that write into different folders.
    std::vector<std::string> commands;
    for (std::string& line : lines) {
        // Leaves the ffprobe calls out, so that just the commands that write videos are compared.
        if (line.rfind("Running: ", 0) == 0 && line.find("ffprobe") == std::string::npos) {
            // Searches again after each replacement until no path is left. The folder must not be
            // empty: an empty text is found at every position, and the loop would not end.
            for (auto at = line.find(folder.string()); at != std::string::npos; at = line.find(folder.string())) {
                line.replace(at, folder.string().size(), "FOLDER");
            }
            // A folder name with a blank ("80_30fps (1)") is shown quoted.
            line.erase(std::remove(line.begin(), line.end(), '"'), line.end());
            commands.push_back(line);
        }
    }
    // Videos running side by side log their commands in a changing order; sorting makes the lists
    // comparable.
    std::sort(commands.begin(), commands.end());
    return commands;
}

TEST_F(Retiming, SeveralAtOnceGivesTheSameFilesAsOneAtATime)
{
    const fs::path folder = root() / "clips";
    clip(folder / "one.mp4", 1.0, 16);
    clip(folder / "two.mp4", 0.8, 12, false);
    clip(folder / "three.mov", 1.0, 16);

    InterpolateJob request = job(MODE_FOLDER, folder, 80, 30);
    // The serial run goes first and so gets the plain folder name; the concurrent one then gets
    // "(1)".
    request.parallel = 1;
    std::vector<std::string> serial_lines;
    const InterpolateResult serial = run(request, &serial_lines);
    request.parallel = 3;
    std::vector<std::string> concurrent_lines;
    std::vector<int> progress;
    const InterpolateResult concurrent = run(request, &concurrent_lines, &progress);

    EXPECT_EQ(serial.folder.filename(), "80_30fps");
    EXPECT_EQ(concurrent.folder.filename(), "80_30fps (1)");
    // Full paths differ by the output folder, so just the file names can be compared.
    const auto names = [](const InterpolateResult& result) {
        std::vector<std::string> names;
        for (const fs::path& output : result.outputs) {
            names.push_back(output.filename().string());
        }
        return names;
    };
    // The outputs are listed in the sorted order of the sources, not in the order in which the
    // videos finish.
    EXPECT_EQ(names(concurrent), names(serial));
    EXPECT_EQ(names(serial), (std::vector<std::string>{"one.mp4", "three.mov", "two.mp4"}));
    EXPECT_EQ(command_lines(concurrent_lines, concurrent.folder), command_lines(serial_lines, serial.folder));
    // Compares the bytes as well as the names, so any setting that changed with the number of
    // lanes would show up here.
    EXPECT_EQ(folder_files(concurrent.folder), folder_files(serial.folder));
    // Progress counts finished videos, whichever finishes first.
    EXPECT_EQ(progress, (std::vector<int>{33, 66, 100}));
}

TEST_F(Retiming, SettingsSectionBecomesAJob)
{
    // Numbers may come as text ("29.97", "720") or as a real number for a whole field (1280.0),
    // and each has to reach its typed field. The path need not exist, since nothing is opened
    // here.
    const Json section = {{"mode", "Folder"}, {"path", "/videos"}, {"speed_percent", 66.667},
                          {"fps", "29.97"},   {"width", 1280.0},   {"height", "720"}};
    const InterpolateJob made = interpolate_job_from_section(section);
    EXPECT_EQ(made.mode, MODE_FOLDER);
    EXPECT_EQ(made.path, "/videos");
    EXPECT_DOUBLE_EQ(made.speed_percent, 66.667);
    EXPECT_DOUBLE_EQ(made.fps, 29.97);
    EXPECT_EQ(made.width, 1280);
    EXPECT_EQ(made.height, 720);
    // An unknown mode falls back to a single file, and a missing speed means 100 %, which is
    // unchanged.
    EXPECT_EQ(interpolate_job_from_section({{"mode", "Album"}}).mode, MODE_FILE);
    EXPECT_DOUBLE_EQ(interpolate_job_from_section(Json::object()).speed_percent, 100);
}

}  // namespace
}  // namespace qmr
