/*
 * Tests cutting a clip without re-encoding, exporting a single frame and reading preview frames.
 * The argument tests compare only the ffmpeg command line. The Trimming tests run the real tool on
 * generated clips, or a shell script in its place where a write has to fail or be stopped halfway,
 * and then look at what is left in the folder. The preview tests use videos whose brightness tells
 * the frame number, so a picture off by one frame is noticed; there the frames arrive through a
 * callback, and the tests have to wait for them.
 */
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/platform.h"
#include "core/config/paths.h"
#include "engines/media/process.h"
#include "engines/trim_clip/preview_frames.h"
#include "engines/trim_clip/trim_clip.h"
#include "keyframed_clip.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// The cut is given in frames and expected as text, since the number of decimals matters and not
// only the value.
struct CutCase {
    const char* name;
    double fps;
    long long start;
    long long end;
    const char* seek;
    const char* length;
};

// GoogleTest finds this function by its name and prints the case with it in failure messages.
// Without it the raw bytes of the struct would be shown.
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutArguments : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutArguments, SeekAndLengthHaveSixDecimals)
{
    const CutCase& c = GetParam();
    const double start = frame_timestamp(c.start, c.fps);
    // The length is the difference of two timestamps, because -t takes a duration and not an end
    // time.
    const double length = frame_timestamp(c.end, c.fps) - start;
    std::vector<std::string> args = trim_args("/v/clip.mp4", start, length, "/v/clip_trimmed.mp4");
    // Drops the path of the tool, which differs from machine to machine. What is left is fixed,
    // with -ss ahead of -i so that the seek applies to the input.
    args.erase(args.begin());
    EXPECT_EQ(args, (std::vector<std::string>{"-y", "-ss", c.seek, "-i", "/v/clip.mp4", "-t", c.length, "-c", "copy",
                                              "/v/clip_trimmed.mp4"}));
}

// At 25 fps frame 50 lies at 50 / 25 = 2 s and frame 100 lies 2 s later. At 30000/1001 fps frame
// 30 lies at 30 * 1001 / 30000 = 1.001 s. A rate of 0 is raised to 0.001, so frame 1 lies at 1 /
// 0.001 = 1000 s and nothing is divided by zero.
INSTANTIATE_TEST_SUITE_P(Cases, CutArguments,
                         ::testing::Values(CutCase{"frames_50_to_100_at_25", 25.0, 50, 100, "2.000000", "2.000000"},
                                           CutCase{"ntsc_rate", 30000.0 / 1001.0, 30, 60, "1.001000", "1.001000"},
                                           CutCase{"rate_zero_counts_as_a_thousandth", 0.0, 1, 2, "1000.000000",
                                                   "1000.000000"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExportArguments, TakeOneFrameAtQualityFour)
{
    std::vector<std::string> args = export_frame_args("/v/clip.mp4", frame_timestamp(25, 25.0), "/v/x.jpg");
    args.erase(args.begin());
    // With -update 1 ffmpeg takes the output name as a plain file name. Otherwise its image writer
    // would read a % in the name as a number pattern.
    EXPECT_EQ(args, (std::vector<std::string>{"-y", "-ss", "1.000000", "-i", "/v/clip.mp4", "-vframes", "1", "-q:v",
                                              "4", "-update", "1", "/v/x.jpg"}));
}

class Trimming : public test::TempRootTest {
protected:
    // A 4 s clip at 25 fps with a key frame every 30 frames.
    fs::path clip(const std::string& name = "clip.mp4")
    {
        // The clip has 100 frames, with key frames at 0, 30, 60 and 90. The expected start frames
        // further down rest on these numbers.
        const fs::path path = root() / "videos" / name;
        test::make_keyframed_clip(path, 4.0);
        return path;
    }

    JobContext context()
    {
        // A test stops a job by naming a piece of text in stop_at: the first log line that
        // contains it sets the cancel flag. The check for an empty stop_at is needed because an
        // empty string is found in every line.
        return JobContext{cancel,
                          [this](const std::string& line) {
                              logged.push_back(line);
                              if (!stop_at.empty() && line.find(stop_at) != std::string::npos) {
                                  cancel.set();
                              }
                          },
                          [](int, const std::string&) {}};
    }

    // Puts a stand-in ffmpeg in the resources' tool folder, which is looked
    // up before the one on PATH: it starts the output file, then waits or
    // fails as the script says.
    void stand_in_ffmpeg(const std::string& ending)
    {
        // From this call on the script is used in place of the real tool, so a test that needs
        // real output must produce it first.
        const fs::path tool = layout().FFMPEG_PATH;
        // The empty loop runs through the arguments and leaves the last one, the output path, in
        // $last. The file is started before the line on stderr appears, so a stop triggered by
        // that line meets a partial file.
        test::write_text(tool,
                         "#!/bin/sh\n"
                         "for last; do :; done\n"
                         "printf partial > \"$last\"\n"
                         "echo 'frame=    1 fps=0.0' >&2\n" +
                             ending + "\n");
        // The script is written as an ordinary text file and needs the right to be executed.
        fs::permissions(tool, fs::perms::owner_all);
    }

    CancelFlag cancel;
    std::string stop_at;
    std::vector<std::string> logged;
};

TEST_F(Trimming, TakesTheNextFreeNameEachTime)
{
    const fs::path video = clip();
    const TrimOutcome first = trim_clip({video, 25.0, 50, 100}, context());
    // The same cut again must not overwrite the first one, although the command line contains -y.
    // The free name is therefore chosen before ffmpeg starts.
    const TrimOutcome second = trim_clip({video, 25.0, 50, 100}, context());
    EXPECT_EQ(first.output, video.parent_path() / "clip_trimmed.mp4");
    EXPECT_EQ(second.output, video.parent_path() / "clip_trimmed (1).mp4");
    // 50 frames at 25 fps last 2 s. The tolerance leaves room for a stream copy, which cannot cut
    // at exact times.
    EXPECT_NEAR(get_video_info(first.output).duration, 2.0, 0.2);

    const fs::path frame = export_frame(video, 25.0, 60, context());
    EXPECT_EQ(frame, video.parent_path() / "clip_export_frame.jpg");
    EXPECT_EQ(export_frame(video, 25.0, 60, context()), video.parent_path() / "clip_export_frame (1).jpg");
    const VideoInfo still = get_video_info(frame);
    EXPECT_EQ(still.width, 160);
    EXPECT_EQ(still.height, 120);
}

TEST_F(Trimming, WritesANameThatLooksLikeAPatternAsItIs)
{
    // Read as a pattern, %03d would turn into a number and the picture would land in
    // clip001_export_frame.jpg, a name that nobody was told about.
    const fs::path video = clip("clip%03d.mp4");
    const fs::path frame = export_frame(video, 25.0, 10, context());
    EXPECT_EQ(frame, video.parent_path() / "clip%03d_export_frame.jpg");
    EXPECT_TRUE(fs::is_regular_file(frame));
    EXPECT_FALSE(fs::exists(video.parent_path() / "clip001_export_frame.jpg"));
    const TrimOutcome cut = trim_clip({video, 25.0, 0, 30}, context());
    EXPECT_EQ(cut.output, video.parent_path() / "clip%03d_trimmed.mp4");
    EXPECT_TRUE(fs::is_regular_file(cut.output));
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(video.parent_path())) {
        ++count;
    }
    // The video, the frame and the cut make three. A fourth entry would be a stray file under an
    // expanded or temporary name.
    EXPECT_EQ(count, 3u);
}

TEST_F(Trimming, ALinkUnderTheOutputNameIsTakenAndKept)
{
    const fs::path video = clip();
    const fs::path elsewhere = root() / "elsewhere";
    fs::create_directories(elsewhere);
    // Links that lead nowhere yet: writing through them would put files
    // into another folder.
    fs::create_symlink(elsewhere / "frame.jpg", video.parent_path() / "clip_export_frame.jpg");
    // fs::exists() follows a link and says false when its target is missing, so a plain check
    // would call this name free. The link itself has to count as taken.
    fs::create_symlink(elsewhere / "cut.mp4", video.parent_path() / "clip_trimmed.mp4");
    EXPECT_EQ(export_frame(video, 25.0, 10, context()), video.parent_path() / "clip_export_frame (1).jpg");
    EXPECT_EQ(trim_clip({video, 25.0, 0, 30}, context()).output, video.parent_path() / "clip_trimmed (1).mp4");
    // Two names are taken by now, so the failing cut would write to "clip_trimmed (2).mp4".
    // Clearing up after it must remove that file and leave the links alone.
    stand_in_ffmpeg("exit 1");
    EXPECT_THROW(trim_clip({video, 25.0, 0, 30}, context()), MediaError);
    for (const char* name : {"clip_export_frame.jpg", "clip_trimmed.mp4"}) {
        EXPECT_TRUE(fs::is_symlink(video.parent_path() / name)) << name;
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(video.parent_path() / "clip_trimmed (2).mp4"));
}

TEST_F(Trimming, AVideoWithoutAnExtensionIsToldWhatToChange)
{
    const fs::path video = clip();
    const fs::path bare = video.parent_path() / "clip";
    // The cut keeps the video's extension, and ffmpeg picks the format by it. Without one there is
    // nothing to go by.
    fs::rename(video, bare);
    try {
        trim_clip({bare, 25.0, 0, 30}, context());
        FAIL() << "no error";
    } catch (const MediaError& error) {
        EXPECT_STREQ(error.what(),
                     "The video's name has no extension, so the cut has no format to be written in: "
                     "rename it with one (for example .mp4).");
    }
    // The frame export names its own format.
    EXPECT_EQ(export_frame(bare, 25.0, 10, context()), bare.parent_path() / "clip_export_frame.jpg");
}

// Holds the frame asked for, the frame where the written file really starts and the addition to
// the report, which is empty when the two agree.
struct StartCase {
    const char* name;
    const char* file;
    long long start;
    long long real_start;
    const char* note;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class RealStarts : public Trimming, public ::testing::WithParamInterface<StartCase> {};

TEST_P(RealStarts, AreReadFromTheWrittenFile)
{
    const StartCase& c = GetParam();
    const fs::path video = clip(c.file);
    // The range is 40 frames long, so the latest one ends at frame 100, the end of the clip. The
    // outcome has to keep the requested start beside the real one, because the report compares
    // them.
    const TrimOutcome outcome = trim_clip({video, 25.0, c.start, c.start + 40}, context());
    EXPECT_EQ(outcome.start_frame, c.start);
    EXPECT_EQ(outcome.real_start_frame, c.real_start);
    EXPECT_EQ(trim_report(outcome), "Trim complete: " + outcome.output.string() + c.note);
}

// A stream copy can begin only at a key frame, so a start at 50 goes back to 30, while 60 and 0
// are key frames themselves and need no note.
INSTANTIATE_TEST_SUITE_P(Cases, RealStarts,
                         ::testing::Values(StartCase{"mp4_between_key_frames", "clip.mp4", 50, 30,
                                                     " (starts at frame 30, the keyframe before your start)"},
                                           // Matroska shifts the lead-in to time 0; the key frame
                                           // is still found by its data.
                                           StartCase{"mkv_between_key_frames", "clip.mkv", 50, 30,
                                                     " (starts at frame 30, the keyframe before your start)"},
                                           StartCase{"on_a_key_frame", "clip.mp4", 60, 60, ""},
                                           StartCase{"at_the_first_frame", "clip.mp4", 0, 0, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Trimming, RefusesAnEmptyRangeAndAMissingVideo)
{
    const fs::path video = clip();
    try {
        // Start and end are the same frame. The end is not part of the cut, so this range is empty
        // and is refused just as a reversed one would be by the message's rule.
        trim_clip({video, 25.0, 50, 50}, context());
        FAIL() << "no error";
    } catch (const MediaError& error) {
        EXPECT_STREQ(error.what(), "End handle must be after start handle.");
    }
    // An empty path and a path without a file must end in the same kind of error for both
    // operations, so the caller needs a single handler.
    for (const fs::path& missing : {fs::path(), root() / "nothing.mp4"}) {
        EXPECT_THROW(trim_clip({missing, 25.0, 0, 10}, context()), MediaError);
        EXPECT_THROW(export_frame(missing, 25.0, 0, context()), MediaError);
    }
    EXPECT_FALSE(fs::exists(video.parent_path() / "clip_trimmed.mp4"));
}

// What a load accepts: files whose only picture is cover art, or that have
// none, are no video to trim.
struct ProbeCase {
    const char* name;
    std::vector<std::string> make;  // ffmpeg arguments before the output
    const char* file;
    int width;  // 0: refused
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class TrimProbes : public Trimming, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(TrimProbes, AcceptOnlyFilesWithAPictureStream)
{
    const ProbeCase& c = GetParam();
    const fs::path file = root() / c.file;
    std::vector<std::string> args{platform::utf8_of(tool_path("ffmpeg")), "-y", "-v", "error"};
    // The case's arguments go before the output path, because ffmpeg applies options to the file
    // named after them.
    args.insert(args.end(), c.make.begin(), c.make.end());
    args.push_back(platform::utf8_of(file));
    run_process(args);
    // A width above 0 marks a file to be accepted and ends the test here. The rest expects the
    // refusal.
    if (c.width > 0) {
        const VideoInfo info = probe_trim_video(file);
        EXPECT_EQ(info.width, c.width);
        EXPECT_DOUBLE_EQ(info.fps, 25.0);
        return;
    }
    try {
        probe_trim_video(file);
        FAIL() << "no error";
    } catch (const MediaError& error) {
        EXPECT_STREQ(error.what(), "The file has no video stream.");
    }
}

// In the cover art case the file does contain a stream of the video kind, marked attached_pic and
// one frame long. Looking for just any video stream would accept it, yet the message must be the
// same as for plain sound.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimProbes,
    ::testing::Values(ProbeCase{"video_with_sound",
                                {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=1", "-f", "lavfi", "-i",
                                 "sine=d=1", "-pix_fmt", "yuv420p", "-shortest"},
                                "clip.mp4",
                                96},
                      ProbeCase{"sound_only", {"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac"}, "song.m4a", 0},
                      ProbeCase{"sound_with_cover_art",
                                {"-f", "lavfi", "-i", "sine=d=1", "-f", "lavfi", "-i", "color=c=red:s=64x64:d=0.04",
                                 "-map", "0:a", "-map", "1:v", "-c:a", "libmp3lame", "-c:v", "mjpeg", "-disposition:v",
                                 "attached_pic"},
                                "cover.mp3",
                                0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Trimming, RefusesANonMediaFileAtProbe)
{
    const fs::path notes = root() / "notes.txt";
    test::write_text(notes, "not a video at all");
    // Only the type of the error is checked here, as the file cannot be read as media at all and
    // this is not the missing stream case.
    EXPECT_THROW(probe_trim_video(notes), MediaError);
}

struct EndingCase {
    const char* name;
    bool trim;
    const char* script_ending;
    bool stop;
    const char* message;
    const char* left_out;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class UnfinishedWrites : public Trimming, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(UnfinishedWrites, LeaveNoPartialFile)
{
    const EndingCase& c = GetParam();
    const fs::path video = root() / "videos" / "clip.mp4";
    test::write_text(video, "a video");
    stand_in_ffmpeg(c.script_ending);
    if (c.stop) {
        // The script prints this text after it has started the output file, so the stop comes at
        // the moment when there is something to clear up.
        stop_at = "frame=";
    }
    try {
        if (c.trim) {
            trim_clip({video, 25.0, 10, 20}, context());
        } else {
            export_frame(video, 25.0, 10, context());
        }
        FAIL() << "no error";
    } catch (const MediaError& error) {
        EXPECT_STREQ(error.what(), c.message);
    }
    EXPECT_FALSE(fs::exists(video.parent_path() / c.left_out));
    EXPECT_EQ(test::read_text(video), "a video");
}

// In the stopped cases exec replaces the shell with sleep, so ending the process ends the wait as
// well. Without exec the shell could die while sleep lived on for up to 30 seconds.
INSTANTIATE_TEST_SUITE_P(Cases, UnfinishedWrites,
                         ::testing::Values(EndingCase{"stopped_trim", true, "exec sleep 30", true, "Process cancelled.",
                                                      "clip_trimmed.mp4"},
                                           EndingCase{"failed_trim", true, "exit 1", false,
                                                      "Command failed with exit code 1.", "clip_trimmed.mp4"},
                                           EndingCase{"stopped_export", false, "exec sleep 30", true,
                                                      "Process cancelled.", "clip_export_frame.jpg"},
                                           EndingCase{"failed_export", false, "exit 1", false,
                                                      "Command failed with exit code 1.", "clip_export_frame.jpg"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Preview frames.
struct FitCase {
    const char* name;
    QSize frame;
    QSize box;
    QSize fitted;
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class FrameSizes : public ::testing::TestWithParam<FitCase> {};

TEST_P(FrameSizes, FitTheBoxWithEvenSides)
{
    EXPECT_EQ(fit_frame_size(GetParam().frame, GetParam().box), GetParam().fitted);
}

// The smaller scale wins and the sides are rounded down to even numbers: 1920 * 500 / 1080 is
// 888.9 and gives 888, 1080 * 500 / 1920 is 281.25 and gives 280. A side never falls below 2, even
// when the box is smaller. An unknown frame size is taken as 16:9, so a width of 160 gives a
// height of 90.
INSTANTIATE_TEST_SUITE_P(Cases, FrameSizes,
                         ::testing::Values(FitCase{"wide", {1920, 1080}, {900, 500}, {888, 500}},
                                           FitCase{"tall", {1080, 1920}, {900, 500}, {280, 500}},
                                           FitCase{"small_box_enlarges_nothing_below_two", {640, 480}, {1, 1}, {2, 2}},
                                           FitCase{"unknown_size_counts_as_16_9", {0, 0}, {160, 160}, {160, 90}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The mean red value of a picture.
double mean_red(const QImage& image)
{
    double sum = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            sum += qRed(image.pixel(x, y));
        }
    }
    // A null picture gives -1, which no real picture can have, and the division by zero pixels is
    // avoided.
    return image.isNull() ? -1 : sum / (image.width() * image.height());
}

class PreviewFrameReading : public test::TempRootTest {
protected:
    // 30 frames at 10 fps whose grey level rises by 8 a frame, key frames
    // every 12 frames: each frame says which one it is.
    void SetUp() override
    {
        test::TempRootTest::SetUp();
        video = root() / "ramp.mp4";
        // The brightness is 16 + 7 * N, so the last frame has 16 + 7 * 29 = 219 and stays below
        // 235, the top of the video range. Stretched to 0 to 255, one frame makes a step of about
        // 8.
        run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i",
                                 "nullsrc=s=64x48:r=10,format=yuv420p,geq=lum=16+N*7:cb=128:cr=128", "-frames:v", 30,
                                 "-c:v", "libx264", "-g", 12, "-crf", 10, video}));
    }

    // The red value frame N shows (the grey level, full range).
    static double grey_of(long long frame) { return 7.0 * frame * 255.0 / 219.0; }

    fs::path video;
};

TEST_F(PreviewFrameReading, AWindowStartsAtItsFrame)
{
    // Frame 17 lies between the key frames 12 and 24, so the reader has to decode its way there
    // and drop the frames before it. A window that began at the key frame would show frame 12.
    const std::vector<QImage> frames = read_frame_window(video, 10.0, 17, 3, {32, 24});
    ASSERT_EQ(frames.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i].size(), QSize(32, 24));
        // Neighbouring frames differ by about 8.2, and the tolerance of 3 is less than half of
        // that, so a picture that is one frame off cannot pass.
        EXPECT_NEAR(mean_red(frames[i]), grey_of(17 + i), 3.0) << "frame " << 17 + i;
    }
    // Past the end of the video there is less.
    EXPECT_EQ(read_frame_window(video, 10.0, 27, 6, {32, 24}).size(), 3u);
}

TEST_F(PreviewFrameReading, OnlyTheLatestRequestIsDeliveredAndItsNeighboursAreKept)
{
    // The callback may run on another thread than the test, so both sides touch the list only
    // while they hold this mutex.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<long long, double>> delivered;
    // Declared after the mutex, the condition variable and the list, and therefore destroyed
    // before them. The callback refers to all three, so they must outlive this object.
    PreviewFrames frames([&](unsigned, long long frame, const QImage& image) {
        std::lock_guard lock(mutex);
        delivered.emplace_back(frame, mean_red(image));
        arrived.notify_all();
    });
    // The third argument is the index of the last frame, 29, and not the number of frames.
    frames.open(video, 10.0, 29, {32, 24});
    // The return value is empty when the frame is not kept yet. The picture then comes later
    // through the callback.
    EXPECT_FALSE(frames.request(5));
    EXPECT_FALSE(frames.request(20));  // 5 is stale now
    {
        std::unique_lock lock(mutex);
        // The condition is checked again on each wake-up, and the limit of 30 seconds turns a lost
        // delivery into a failure instead of a hang.
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return !delivered.empty(); }));
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0].first, 20);
        EXPECT_NEAR(delivered[0].second, grey_of(20), 3.0);
    }
    // The run that brought it goes on with its neighbours (frames 18 to 29);
    // once they are in, a step either way is there at once.
    const auto waited = std::chrono::steady_clock::now();
    // Frames 18 to 29 make 12. The callback does not report neighbours, so the test has to ask for
    // the count. If they never come, the loop ends after 30 seconds and the checks below fail.
    while (frames.kept_frames() < 12 && std::chrono::steady_clock::now() - waited < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // These steps must be answered by the call itself, with the picture as its return value.
    for (long long step : {21, 19, 22}) {
        const auto image = frames.request(step);
        ASSERT_TRUE(image) << "frame " << step;
        EXPECT_NEAR(mean_red(*image), grey_of(step), 3.0) << "frame " << step;
    }
    // Opening drops the kept frames even for the same video and size, so pictures of an earlier
    // file can never be shown for a new one.
    frames.open(video, 10.0, 29, {32, 24});
    EXPECT_EQ(frames.kept_frames(), 0);
    EXPECT_FALSE(frames.request(21));
}

// On a clip longer than the frames kept around the position, the first and
// the last frame (and the two before it) are fetched once the neighbours are
// in, so that "<<" and ">>" show their frame at once.
TEST_F(PreviewFrameReading, BothEndsAreKeptForJumps)
{
    // A separate file, since the fixture's ramp of 30 frames is too short to have ends outside the
    // kept range.
    const fs::path long_video = root() / "long ramp.mp4";
    // 400 frames whose grey level rises by 7 a frame and starts over every
    // 30 frames; key frames every 200 frames, far from the last one.
    run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i",
                             "nullsrc=s=64x48:r=10,format=yuv420p,geq=lum=16+mod(N\\,30)*7:cb=128:cr=128", "-frames:v",
                             400, "-c:v", "libx264", "-g", 200, "-crf", 10, long_video}));
    // The callback does nothing, because this test looks only at what is kept.
    PreviewFrames frames([](unsigned, long long, const QImage&) {});
    frames.open(long_video, 10.0, 399, {32, 24});
    EXPECT_FALSE(frames.request(150));
    // Frames 52 to 246 around the position, then frame 0 and frames 397 to 399.
    const auto waited = std::chrono::steady_clock::now();
    // 52 to 246 are 195 frames, frame 0 adds one and 397 to 399 add three, which makes 199.
    // Jumping sooner could ask for an end that has not been fetched yet.
    while (frames.kept_frames() < 199 && std::chrono::steady_clock::now() - waited < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (long long jump : {399, 398, 0}) {
        const auto image = frames.request(jump);
        ASSERT_TRUE(image) << "frame " << jump;
        // The brightness starts over every 30 frames, so frame 399 looks like frame 9 and frame
        // 398 like frame 8. Frames 398 and 399 can still be told apart.
        EXPECT_NEAR(mean_red(*image), grey_of(jump % 30), 3.0) << "frame " << jump;
    }
}

}  // namespace
}  // namespace qmr
