// Encode Merge runs with real ffmpeg on small clips made here: odd sizes and
// frame rates, with and without audio, one with a variable frame rate.

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/platform.h"
#include "core/base/values.h"
#include "core/config/json_io.h"
#include "engines/encode_merge/encode_merge.h"
#include "engines/encode_merge/merge_graphs.h"
#include "engines/media/process.h"
#include "progress_steps.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// Both sides are even because the merge refuses odd ones, and the rate is low on purpose for the
// fade tests: one frame lasts 1/12 s = 0.083333 s, which is longer than the shortest fade of 50
// ms. The timeline checks use the same frame length as their tolerance.
constexpr int WIDTH = 96;
constexpr int HEIGHT = 64;
constexpr int FPS = 12;

// How a source clip is made.
struct ClipSpec {
    std::string size = "97x61";  // odd sizes need 4:4:4 H.264
    int rate = 30;
    double seconds = 1.0;
    int audio_rate = 0;  // 0: no audio stream
    // When set, seconds is still the length of the clip, but it holds a third fewer frames than
    // seconds times rate; clip() spreads them unevenly.
    bool variable_rate = false;
};

// What ffprobe reports about a finished file, reduced to what the timeline and music checks
// compare. A stream type that is absent leaves its fields at zero.
struct StreamFacts {
    int video_frames = 0;
    double video_seconds = 0.0;
    double audio_seconds = 0.0;
    int audio_streams = 0;
};

// Walks over the streams and sorts them by codec_type. Each video stream overwrites the video
// fields, so with two of them the last one counts; audio streams are counted as well, so that a
// test can demand exactly one.
StreamFacts stream_facts(const fs::path& video)
{
    const Json probe = ffprobe_json(video, "stream=codec_type,nb_frames,duration");
    StreamFacts facts;
    for (const Json& stream : probe["streams"]) {
        // ffprobe hands out durations as text. A stream without one, or with text that is no
        // number, counts as 0 s and so fails a length check instead of ending the test with an
        // exception.
        const double seconds = real_number_text(stream.value("duration", std::string("0"))).value_or(0.0);
        if (stream["codec_type"] == "video") {
            facts.video_frames = std::stoi(stream.value("nb_frames", std::string("0")));
            facts.video_seconds = seconds;
        } else if (stream["codec_type"] == "audio") {
            ++facts.audio_streams;
            facts.audio_seconds = seconds;
        }
    }
    return facts;
}

// The shared ground of the media tests. A test makes clips with clip(), takes a ready job from
// job(), changes what it is about and calls run(); context() catches every log line and progress
// report, and the checks afterwards read those lists and probe the result. Source clips, logos,
// scenario runs, music and results all lie below the temporary root, in folders of their own,
// except that results land beside the source clips.
class EncodeMerge : public test::TempRootTest {
protected:
    void SetUp() override
    {
        // The base goes first, since both folders below are built on root().
        test::TempRootTest::SetUp();
        fs::create_directories(source());
        fs::create_directories(overlays());
    }

    // The built-in kit's logo, for the runs that brand.
    void make_logo()
    {
        // One frame of a plain colour is enough for a logo. The rgba format gives the PNG an alpha
        // channel, as a real overlay has.
        run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "color=c=orange:s=100x40,format=rgba",
                                 "-frames:v", "1", overlays() / "larkmoor.png"}));
    }

    fs::path source() const { return root() / "clips"; }
    fs::path overlays() const { return root() / "overlays"; }
    // SetUp makes no folder here. Tests about scenario metadata write their files below it; the
    // others pass the path on without putting anything there.
    fs::path runs() const { return root() / "runs"; }

    // Builds one ffmpeg command step by step and returns the path of the new clip. The order of
    // the pieces matters: ffmpeg applies options to the next file named, so the inputs come first,
    // then the length and codec options, then the output path. Without a folder the clip goes to
    // source(), where the merge looks for its inputs.
    fs::path clip(const std::string& name, const ClipSpec& spec = {}, const fs::path& folder = {})
    {
        const fs::path path = (folder.empty() ? source() : folder) / name;
        fs::create_directories(path.parent_path());
        std::vector<Arg> args{"-y",
                              "-v",
                              "error",
                              "-f",
                              "lavfi",
                              "-i",
                              "testsrc=size=" + spec.size + ":rate=" + std::to_string(spec.rate)};
        // The sine has no duration of its own and would run for ever; -t or -shortest below ends
        // it together with the picture.
        if (spec.audio_rate) {
            args.insert(args.end(), {"-f", "lavfi", "-i", "sine=sample_rate=" + std::to_string(spec.audio_rate)});
        }
        if (spec.variable_rate) {
            // The first half at the full rate, the second at a third of it.
            const int half = static_cast<int>(spec.seconds * spec.rate / 2);
            const std::string r = std::to_string(spec.rate);
            // Continues the example: frame 18 is at 0.75 s, and from there frames are 3/24 s
            // apart. The limit is 1.5 * 24 * 2 / 3 = 24 frames, so six slow ones fill the other
            // 0.75 s. The single quotes keep the commas of the expression from splitting the
            // filter chain, /TB turns seconds into timestamp units, and vfr keeps ffmpeg from
            // filling the gaps with repeated frames.
            args.insert(args.end(),
                        {"-vf",
                         "setpts='if(lt(N," + std::to_string(half) + "),N/" + r + "," + std::to_string(half) + "/" + r +
                             "+(N-" + std::to_string(half) + ")*3/" + r + ")/TB'",
                         "-frames:v", static_cast<int>(spec.seconds * spec.rate * 2 / 3), "-fps_mode", "vfr"});
        } else {
            // testsrc is endless too, so a clip of constant rate needs this limit. It stands after
            // the inputs and therefore cuts the output, picture and sound alike.
            args.insert(args.end(), {"-t", spec.seconds});
        }
        const auto x = spec.size.find('x');
        // "97x61" splits into 97 and 61; one odd side is enough to need 4:4:4. In 4:2:0 the colour
        // planes have half the width and height, which x264 does not accept for odd sizes.
        const bool odd = std::stoi(spec.size.substr(0, x)) % 2 || std::stoi(spec.size.substr(x + 1)) % 2;
        args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", odd ? "yuv444p" : "yuv420p", "-shortest", path});
        run_process(ffmpeg_args(args));
        return path;
    }

    // Makes an audio file from a lavfi source. No -t is added, so source_filter must carry its own
    // duration or ffmpeg would not come to an end. The extension of name picks the container and
    // codec. The files lie outside source(), away from the clips to be merged.
    fs::path music(const std::string& name, const std::string& source_filter, bool cover_art = false)
    {
        const fs::path path = root() / "music" / name;
        fs::create_directories(path.parent_path());
        std::vector<Arg> args{"-y", "-v", "error", "-f", "lavfi", "-i", source_filter};
        if (cover_art) {
            const fs::path cover = root() / "music" / "cover.png";
            run_process(ffmpeg_args(
                {"-y", "-v", "error", "-f", "lavfi", "-i", "color=c=blue:s=32x32", "-frames:v", "1", cover}));
            // With two inputs the streams are picked by hand: sound from the first, picture from
            // the second. The attached_pic mark makes the PNG a cover, which ffprobe still lists
            // as a video stream; that is what makes such a file a special case for the merge.
            args.insert(args.end(),
                        {"-i", cover, "-map", "0:a", "-map", "1:v", "-c:v", "png", "-disposition:v", "attached_pic"});
        }
        args.push_back(path);
        run_process(ffmpeg_args(args));
        return path;
    }

    // A job with silent output, no branding and a crossfade of 3 frames, which is 0.25 s at 12
    // fps. The rate is copied from the fps member at this moment, so a test that wants another
    // rate sets the member before it calls this.
    MergeJob job(const std::string& title = "Test merge")
    {
        MergeJob job;
        job.source_folder = source();
        job.title = title;
        job.width = WIDTH;
        job.height = HEIGHT;
        job.fps = fps;
        job.cross_x = 3;
        job.brand = BRAND_NONE;
        job.overlays_dir = overlays();
        job.scenario_runs_dir = runs();
        return job;
    }

    MergeResult run(const MergeJob& job) { return run_encode_merge(job, context()); }

    // The callbacks capture the fixture, and encodes that run side by side may report at the same
    // time, so each takes the mutex before it touches the shared lists.
    JobContext context()
    {
        return JobContext{cancel,
                          [this](const std::string& line) {
                              std::lock_guard lock(mutex);
                              logged.push_back(line);
                              // Cancelling from inside the log call stops a run at a known point
                              // of its work, with no timing involved. The whole line must match.
                              // Nothing in the fixture clears the flag again, so the cancelled run
                              // has to be the last one of its test.
                              if (!cancel_on.empty() && line == cancel_on) {
                                  cancel.set();
                              }
                          },
                          [this](int value, const std::string& text) {
                              std::lock_guard lock(mutex);
                              bar.add(value, text);
                              // bar keeps every report, while progress keeps just the ends of
                              // steps. The number of reports in between varies with the speed of
                              // the machine, and exact comparisons would fail at random if they
                              // were included.
                              if (!is_running_text(text)) {
                                  progress.push_back(std::to_string(value) + " " + text);
                              }
                          }};
    }

    // Compares whole lines, unlike logged_part. Both read the list without the mutex, so they
    // belong after a run has returned.
    bool logged_line(const std::string& line) const
    {
        return std::find(logged.begin(), logged.end(), line) != logged.end();
    }
    bool logged_part(const std::string& part) const
    {
        return std::any_of(logged.begin(), logged.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }

    // Worked out anew at each call from today's date, the two size constants and the fps member.
    // It names the folder of a job only while that job keeps the fixture's size and rate.
    fs::path encoded() const
    {
        return encoded_folder(source(), platform::local_time_text("%Y-%m-%d"), WIDTH, HEIGHT, fps);
    }

    // The result's video is the timeline: every clip's length after the
    // normalising encode, less one fade per join; within one frame.
    void expect_timeline(const fs::path& result, const std::vector<double>& seconds, int cross_x)
    {
        // Example for clips of 1.5 s and 2.0 s with cross_x 3 at 12 fps: 3.5 s less one fade of
        // 0.25 s is 3.25 s, or 39 frames.
        double expected = 0;
        for (double s : seconds) {
            expected += s;
        }
        // One clip has no join and loses nothing. The list must not be empty, because size() is
        // unsigned and size() - 1 would wrap round to a huge number.
        expected -= (seconds.size() - 1) * crossfade_seconds(cross_x, fps);
        const double frame = 1.0 / fps;
        const StreamFacts facts = stream_facts(result);
        // The length is checked twice, by counting frames and by the duration in the container, as
        // either could be right while the other is off. The tiny extra tolerance absorbs
        // floating-point error when the difference is exactly one frame.
        EXPECT_NEAR(facts.video_frames * frame, expected, frame + 1e-6) << facts.video_frames << " frames";
        EXPECT_NEAR(facts.video_seconds, expected, frame + 1e-6);
    }

    // A member and not just the constant, so that a test can run at another rate; job(), encoded()
    // and expect_timeline() all read it.
    int fps = FPS;
    CancelFlag cancel;
    // The log line at which the run is cancelled; empty means that no line cancels.
    std::string cancel_on;
    std::mutex mutex;
    // The texts of the reports made while an ffmpeg runs; how many come
    // depends on how fast it goes.
    static bool is_running_text(const std::string& text)
    {
        // The ends of the steps begin with "Encoded " and "Merged " and so do not match these
        // prefixes.
        return text.rfind("Encoding ", 0) == 0 || text.rfind("Merging ", 0) == 0 || text == "Writing the video" ||
               text == "Adding audio";
    }

    // Grows over all runs of a test. A test that runs more than once clears it before it looks for
    // a line that an earlier run could have logged.
    std::vector<std::string> logged;
    std::vector<std::string> progress;  // the ends of the steps
    test::ProgressLog bar;              // every report
};

TEST_F(EncodeMerge, OneClipIsReencodedWithoutCrossfade)
{
    clip("only.mp4", {.size = "97x61", .rate = 30, .seconds = 1.5, .audio_rate = 44100});
    const MergeResult result = run(job("  One  clip "));
    // The title is trimmed at both ends, and each inner space becomes an underscore, so two spaces
    // in a row give two underscores.
    EXPECT_EQ(result.path, source() / "One__clip.mp4");
    EXPECT_EQ(result.verified.width, WIDTH);
    EXPECT_EQ(result.verified.height, HEIGHT);
    EXPECT_NEAR(result.verified.fps, FPS, 0.05);
    EXPECT_FALSE(result.verified.has_audio);
    // A single clip has nothing to be joined with, so no merge step is logged; the source's 44.1
    // kHz sound is dropped all the same.
    EXPECT_FALSE(logged_part("Merging"));
    EXPECT_TRUE(logged_line("Brand None selected: merging encoded clips as-is."));
    EXPECT_TRUE(logged_line("Found 1 mp4 file(s)."));
    EXPECT_TRUE(fs::is_regular_file(encoded() / "only.mp4"));
    expect_timeline(result.path, {1.5}, 3);
    // The encodes share the first half of the bar: one clip goes straight to 50, two clips go to
    // 25 and 50. Verification starts at 95.
    EXPECT_EQ(progress, (std::vector<std::string>{"50 Encoded 1/1", "95 Verifying final output", "100 Merged None"}));
}

// The fade and the offset are the texts expected in ffmpeg's filter graph, with six decimals.
struct FadeCase {
    const char* name;
    int fps;
    const char* fade;
    const char* offset;
};

// googletest finds this function by the type of its argument and prints the case's name in failure
// messages, where it would otherwise dump raw bytes. The other case types below have one for the
// same reason.
void PrintTo(const FadeCase& c, std::ostream* os) { *os << c.name; }

class ShortestFade : public EncodeMerge, public testing::WithParamInterface<FadeCase> {};

// cross_x 0 still fades for 50 ms; below 20 fps that is less than a frame,
// with which ffmpeg's crossfade drops every clip after the first, so the fade
// lasts one frame there.
TEST_P(ShortestFade, JoinsBothClips)
{
    // Has to come before job(), which copies the rate.
    fps = GetParam().fps;
    // b.mp4 is made first and is the longer clip, so the expected offset, counted from a first
    // clip of 1.0 s, also shows that A.mp4 leads the merge whatever the order of creation.
    clip("b.mp4", {.size = "80x60", .rate = 24, .seconds = 1.5});
    clip("A.mp4", {.size = "64x64", .rate = 15, .seconds = 1.0, .audio_rate = 8000});
    MergeJob merge = job();
    merge.cross_x = 0;
    const MergeResult result = run(merge);
    EXPECT_TRUE(logged_line("Merging 2 encoded files (None)"));
    // The offset is the first clip's length less the fade. At 24 fps a frame lasts 0.041667 s, so
    // 50 ms stands and the offset is 0.95; at 12 fps the fade grows to one frame, 0.083333 s, and
    // the offset is 0.916667.
    EXPECT_TRUE(logged_part(std::string("xfade=transition=fade:duration=") + GetParam().fade +
                            ":offset=" + GetParam().offset + "[x1]"));
    expect_timeline(result.path, {1.0, 1.5}, 0);
    EXPECT_EQ(progress, (std::vector<std::string>{"25 Encoded 1/2", "50 Encoded 2/2", "95 Verifying final output",
                                                  "100 Merged None"}));
}

// The last argument turns each case's name into the end of the test's name. googletest takes only
// letters, digits and underscores there, and the names within a suite must differ.
INSTANTIATE_TEST_SUITE_P(Rates, ShortestFade,
                         testing::Values(FadeCase{"fps_24_fades_50_ms", 24, "0.050000", "0.950000"},
                                         FadeCase{"fps_12_fades_one_frame", 12, "0.083333", "0.916667"}),
                         [](const testing::TestParamInfo<FadeCase>& info) { return std::string(info.param.name); });

// inputs is the number of files that go into the join, which is where the modes differ.
struct IntroCase {
    const char* name;
    const char* mode;
    int inputs;
};

void PrintTo(const IntroCase& c, std::ostream* os) { *os << c.name; }

class IntroModes : public EncodeMerge, public testing::WithParamInterface<IntroCase> {};

TEST_P(IntroModes, BrandTheFirstClipAndMergeItsInputs)
{
    clip("clip_01.mp4", {.size = "97x61", .rate = 30, .seconds = 1.0});
    clip("clip_02.mp4", {.size = "120x90", .rate = 25, .seconds = 1.5, .audio_rate = 22050});
    clip("clip_03.mp4", {.size = "64x48", .rate = 12, .seconds = 1.0});
    make_logo();
    MergeJob merge = job("Tom's day: Part 2");
    merge.brand = "larkmoor";
    merge.brand_intro_mode = GetParam().mode;
    const MergeResult result = run(merge);
    // The colon is left out of the file name, while the apostrophe stays.
    EXPECT_EQ(result.path, source() / "Tom's_day_Part_2.mp4");
    EXPECT_TRUE(logged_line("Adding larkmoor overlay/title to first clip"));
    EXPECT_TRUE(logged_line("Merging " + std::to_string(GetParam().inputs) + " encoded files (larkmoor)"));
    // The branded clip is a file of its own beside the plain one, so the plain first clip is still
    // there to follow it in the duplicating mode.
    EXPECT_TRUE(fs::is_regular_file(encoded() / "_logo_title_larkmoor_clip_01.mp4"));
    std::vector<double> seconds{1.0, 1.5, 1.0};
    // Four inputs: 1 + 1 + 1.5 + 1 = 4.5 s less three fades of 0.25 s is 3.75 s. Three inputs: 3.5
    // s less two fades is 3.0 s.
    if (GetParam().inputs == 4) {
        seconds.insert(seconds.begin(), 1.0);  // branded, then the plain first clip
    }
    expect_timeline(result.path, seconds, 3);
    EXPECT_EQ(progress.back(), "100 Merged larkmoor");
}

// A mode the merge does not know behaves like the overlay on the first clip and is no error.
INSTANTIATE_TEST_SUITE_P(Modes, IntroModes,
                         testing::Values(IntroCase{"duplicate_first", INTRO_DUPLICATE_FIRST, 4},
                                         IntroCase{"overlay_on_first", INTRO_OVERLAY_ON_FIRST, 3},
                                         IntroCase{"unknown_mode_overlays", "Sideways", 3}),
                         [](const testing::TestParamInfo<IntroCase>& info) { return std::string(info.param.name); });

TEST_F(EncodeMerge, TheBarMovesInsideEachStepsShare)
{
    // Small clips encode so quickly that few reports would arrive; together with larger and longer
    // clips and a higher rate this gives each long step something to report.
    test::ffmpeg_reporting_often();
    clip("a.mp4", {.size = "640x480", .rate = 30, .seconds = 3.0});
    clip("b.mp4", {.size = "640x480", .rate = 30, .seconds = 3.0});
    make_logo();
    fps = 30;
    MergeJob merge = job("Moving bar");
    merge.width = 640;
    merge.height = 480;
    merge.fps = fps;
    merge.brand = "larkmoor";
    // With more than one encode at a time the reports of a.mp4 and b.mp4 would mix, and neither
    // would keep to its own quarter of the bar.
    merge.parallel_encodes = 1;
    merge.audio_path = music("tone.m4a", "sine=frequency=330:sample_rate=44100:duration=4").string();
    run(merge);
    const std::vector<test::ProgressReport> reports = bar.reports();
    test::expect_forward_and_plain(reports);
    // One encode at a time, each with its half of the encodes' share; then
    // the join of the branded clip and the second one, then the music.
    EXPECT_GT(test::reports_inside(reports, "Encoding a.mp4", 0, 25), 0);
    EXPECT_GT(test::reports_inside(reports, "Encoding b.mp4", 25, 50), 0);
    EXPECT_GT(test::reports_inside(reports, "Merging 2 encoded files", 50, 85), 0);
    // Called without an expectation on the count, since zero reports are fine here.
    test::reports_inside(reports, "Adding audio", 85, 95);  // copies the video: often too quick to report
    EXPECT_EQ(progress, (std::vector<std::string>{"25 Encoded 1/2", "50 Encoded 2/2", "95 Verifying final output",
                                                  "100 Merged larkmoor"}));
}

TEST_F(EncodeMerge, TruncateCutsFramesFromEveryClip)
{
    clip("a.mp4", {.size = "80x60", .rate = 24, .seconds = 1.5});
    clip("b.mp4", {.size = "80x60", .rate = 24, .seconds = 2.0});
    MergeJob merge = job();
    merge.truncate = 6;  // a quarter second at 24 fps
    merge.cross_x = -4;  // counts as 0
    const MergeResult result = run(merge);
    // The trim stands before scaling and so counts frames of the source: 6 frames at 24 fps are
    // 0.25 s, where 6 frames at the output's 12 fps would be 0.5 s. setpts restarts the time at
    // zero, or the clip would begin with a gap.
    EXPECT_TRUE(logged_part("trim=start_frame=6,setpts=PTS-STARTPTS,scale="));
    // 1.25 + 1.75 s less the shortest fade of one frame, 0.083333 s, is about 2.9167 s, or 35
    // frames.
    expect_timeline(result.path, {1.25, 1.75}, 0);
}

TEST_F(EncodeMerge, MissingLogoOnlyWarns)
{
    clip("a.mp4");
    clip("b.mp4");
    MergeJob merge = job();
    merge.brand = "larkmoor";
    const MergeResult result = run(merge);
    // The run goes on without an intro, yet the merge line still names the brand that was chosen.
    EXPECT_TRUE(logged_line("WARN: overlay not found for larkmoor: " +
                            platform::display_path(overlays() / "larkmoor.png") + ". Merging without intro overlay."));
    EXPECT_TRUE(logged_line("Merging 2 encoded files (larkmoor)"));
    expect_timeline(result.path, {1.0, 1.0}, 3);
}

// A kit made in Settings brands the intro with its own logo (or the
// generic one); "None" and a kit without any logo give no intro.
TEST_F(EncodeMerge, EachKitBrandsWithItsOwnLogo)
{
    // With no logo on disk merge_logo has nothing to return, while expected_merge_logo still gives
    // the path where the kit's own logo would lie. That path is what a warning can show to the
    // user.
    EXPECT_EQ(merge_logo("larkmoor", overlays()), std::nullopt);
    EXPECT_EQ(merge_logo("Acme", overlays()), std::nullopt);
    EXPECT_EQ(expected_merge_logo("larkmoor", overlays()), overlays() / "larkmoor.png");
    EXPECT_EQ(expected_merge_logo("Acme", overlays()), overlays() / "Acme_overlogo.png");
    for (const char* name : {"larkmoor.png", "overlogo.png"}) {
        // Empty files are enough here, since these checks are about which path is chosen and no
        // ffmpeg reads them.
        test::write_text(overlays() / name, "");
    }
    const std::pair<const char*, std::optional<fs::path>> cases[] = {
        {"None", std::nullopt},
        {"larkmoor", overlays() / "larkmoor.png"},
        {"Zed", overlays() / "overlogo.png"},  // a kit with a watermark only
    };
    for (const auto& [brand, logo] : cases) {
        EXPECT_EQ(merge_logo(brand, overlays()), logo) << brand;
    }
    // The empty files must go before the run below, and without the generic logo the Acme kit has
    // to be branded by its own file.
    fs::remove(overlays() / "larkmoor.png");
    fs::remove(overlays() / "overlogo.png");

    run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "color=c=blue:s=60x30,format=rgba", "-frames:v",
                             "1", overlays() / "Acme_overlogo.png"}));
    clip("a.mp4");
    clip("b.mp4");
    MergeJob merge = job();
    merge.brand = "Acme";
    const MergeResult result = run(merge);
    EXPECT_TRUE(logged_line("Adding Acme overlay/title to first clip"));
    EXPECT_FALSE(logged_part("overlay not found"));
    expect_timeline(result.path, {1.0, 1.0}, 3);
}

// Sources of every kind give the same timeline: audio at different rates or
// none (the encode drops it) and a variable frame rate.
TEST_F(EncodeMerge, MixedSourcesKeepTheTimeline)
{
    clip("1_audio_44k.mp4", {.size = "80x60", .rate = 24, .seconds = 1.0, .audio_rate = 44100});
    clip("2_audio_8k.mp4", {.size = "97x61", .rate = 25, .seconds = 1.5, .audio_rate = 8000});
    clip("3_silent.mp4", {.size = "64x48", .rate = 15, .seconds = 1.0});
    clip("4_variable.mp4", {.size = "80x60", .rate = 24, .seconds = 1.5, .variable_rate = true});
    // The four clips add up to 5.0 s; less three fades of 0.25 s that makes 4.25 s, or 51 frames.
    const MergeResult result = run(job());
    // The variable-rate clip lasts 0.75 s at the full rate plus 0.75 s at a third of it.
    expect_timeline(result.path, {1.0, 1.5, 1.0, 1.5}, 3);
    EXPECT_FALSE(result.verified.has_audio);
}

// source is the lavfi description of the sound, with its length in it; file is the name whose
// extension decides the format.
struct MusicCase {
    const char* name;
    const char* source;
    const char* file;
    bool cover_art;
};

void PrintTo(const MusicCase& c, std::ostream* os) { *os << c.name; }

class Music : public EncodeMerge, public testing::WithParamInterface<MusicCase> {};

TEST_P(Music, LiesUnderTheWholeVideo)
{
    // The first clip has sound of its own, so the single audio stream expected below must be the
    // music and not an addition to the clip's sound.
    clip("a.mp4", {.size = "80x60", .rate = 24, .seconds = 1.5, .audio_rate = 44100});
    clip("b.mp4", {.size = "97x61", .rate = 30, .seconds = 2.0});
    MergeJob merge = job("With music");
    // The blanks around the path are deliberate: the merge has to trim them before it looks for
    // the file.
    merge.audio_path = "  " + music(GetParam().file, GetParam().source, GetParam().cover_art).string() + " ";
    const MergeResult result = run(merge);
    EXPECT_TRUE(result.verified.has_audio);
    EXPECT_TRUE(logged_line("Adding audio"));
    // With music, the silent merge is first written under this name and then joined with the
    // sound; it must be gone once the run is over.
    EXPECT_FALSE(fs::exists(source() / "With_music.noaudio.mp4"));
    // This check guards against cover art as well: a picture carried over as a second video stream
    // would replace the video facts and upset the length.
    expect_timeline(result.path, {1.5, 2.0}, 3);
    const StreamFacts facts = stream_facts(result.path);
    EXPECT_EQ(facts.audio_streams, 1);
    // The video lasts 3.25 s, and the sound must end with it whether the file holds 0.7 s, 2 s or
    // 9 s. The tolerance leaves room for audio that is stored in whole packets.
    EXPECT_NEAR(facts.audio_seconds, facts.video_seconds, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Music,
    testing::Values(
        MusicCase{"shorter_mono_22k", "sine=frequency=440:sample_rate=22050:duration=0.7", "short.wav", false},
        MusicCase{"longer_stereo_48k", "sine=frequency=300:sample_rate=48000:duration=9,aformat=channel_layouts=stereo",
                  "long.m4a", false},
        MusicCase{"with_cover_art", "sine=sample_rate=44100:duration=2", "cover.mp3", true}),
    [](const testing::TestParamInfo<MusicCase>& info) { return std::string(info.param.name); });

// The normalising encodes run side by side; the files are the same bytes as
// when they run one after the other.
TEST_F(EncodeMerge, ParallelEncodesGiveTheSameBytes)
{
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
        clip(name, {.size = "80x60", .rate = 24, .seconds = 1.0});
    }
    const fs::path copy = root() / "copy";
    // Copied before the first run, so the second folder holds the three clips and neither a result
    // nor an encoded folder. With folders of their own the two runs cannot touch each other's
    // files.
    fs::copy(source(), copy);
    MergeJob serial = job();
    serial.parallel_encodes = 1;
    MergeJob parallel = job();
    parallel.source_folder = copy;
    parallel.parallel_encodes = 3;
    const MergeResult one = run(serial);
    const MergeResult three = run(parallel);
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
        EXPECT_EQ(
            test::read_text(encoded() / name),
            test::read_text(encoded_folder(copy, platform::local_time_text("%Y-%m-%d"), WIDTH, HEIGHT, FPS) / name))
            << name;
    }
    // The joined videos are compared too: clips that finish in another order must not change the
    // order or the content of the merge.
    EXPECT_EQ(test::read_text(one.path), test::read_text(three.path));
}

// The parameter is the number of encodes at a time, so that clean-up is tested with and without
// parallel work.
class Cancel : public EncodeMerge, public testing::WithParamInterface<int> {};

TEST_P(Cancel, DuringTheThirdClipRemovesWhatTheRunMade)
{
    for (const char* name : {"clip_01.mp4", "clip_02.mp4", "clip_03.mp4", "clip_04.mp4"}) {
        clip(name, {.size = "160x120", .rate = 30, .seconds = 2.0});
    }
    const auto before = test::read_text(source() / "clip_01.mp4");
    MergeJob merge = job();
    merge.parallel_encodes = GetParam();
    // By the time the third clip is announced at least one earlier clip has been encoded, so there
    // are finished files to remove as well as unfinished ones.
    cancel_on = "Encoding clip_03.mp4";
    try {
        run(merge);
        FAIL() << "the run was not stopped";
    } catch (const MediaError& error) {
        EXPECT_STREQ(error.what(), "Process cancelled.");
    }
    EXPECT_FALSE(fs::exists(encoded()));
    EXPECT_FALSE(fs::exists(source() / "Test_merge.mp4"));
    EXPECT_EQ(test::read_text(source() / "clip_01.mp4"), before);
    // Listing the whole folder also finds leftovers whose names the test does not know, such as
    // half-written files. The listing comes in no fixed order, hence the sort.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(source())) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"clip_01.mp4", "clip_02.mp4", "clip_03.mp4", "clip_04.mp4"}));
}

TEST_P(Cancel, KeepsAFolderThatHoldsOtherFiles)
{
    clip("a.mp4");
    clip("b.mp4");
    // The folder exists before the run and holds a file the run did not make. Clean-up must
    // therefore remove its own files one by one and leave the folder standing.
    fs::create_directories(encoded());
    test::write_text(encoded() / "notes.txt", "mine");
    MergeJob merge = job();
    merge.parallel_encodes = GetParam();
    // The join starts after all encodes are done, so both normalised clips are complete at this
    // point and still have to go.
    cancel_on = "Merging 2 encoded files (None)";
    EXPECT_THROW(run(merge), MediaError);
    EXPECT_TRUE(fs::exists(encoded() / "notes.txt"));
    EXPECT_FALSE(fs::exists(encoded() / "a.mp4"));
    EXPECT_FALSE(fs::exists(encoded() / "b.mp4"));
    EXPECT_FALSE(fs::exists(source() / "Test_merge.mp4"));
}

INSTANTIATE_TEST_SUITE_P(Encodes, Cancel, testing::Values(1, 2), [](const testing::TestParamInfo<int>& info) {
    return std::to_string(info.param) + "_at_once";
});

TEST_F(EncodeMerge, AFailedEncodeStopsTheOthersAndKeepsWhatWasDone)
{
    clip("a.mp4");
    // Plain text with an mp4 extension is picked up as a clip and then fails in ffmpeg, while
    // another encode may be running beside it.
    test::write_text(source() / "b.mp4", "not a video");
    clip("c.mp4");
    clip("d.mp4");
    MergeJob merge = job();
    merge.parallel_encodes = 2;
    EXPECT_THROW(run(merge), MediaError);
    EXPECT_TRUE(fs::exists(encoded()));  // no clean-up after a failure
    EXPECT_FALSE(fs::exists(source() / "Test_merge.mp4"));
}

TEST_F(EncodeMerge, NeverWritesOverASourceClip)
{
    clip("My_Title.mp4");
    clip("other.mp4");
    const std::string before = test::read_text(source() / "My_Title.mp4");
    try {
        // The space becomes an underscore, so the result would be My_Title.mp4, which is one of
        // the clips to be merged.
        run(job("My Title"));
        FAIL() << "the source clip would have been overwritten";
    } catch (const MediaError& error) {
        EXPECT_STREQ(error.what(),
                     "The title \"My Title\" would overwrite the source clip My_Title.mp4. Choose another title.");
    }
    EXPECT_EQ(test::read_text(source() / "My_Title.mp4"), before);
    EXPECT_FALSE(fs::exists(encoded()));  // refused before any media work

    // The silent merge's name is guarded too when music is added.
    fs::rename(source() / "My_Title.mp4", source() / "Song.noaudio.mp4");
    MergeJob with_music = job("Song");
    with_music.audio_path = music("m.wav", "sine=duration=1").string();
    EXPECT_THROW(run(with_music), MediaError);
    EXPECT_EQ(test::read_text(source() / "Song.noaudio.mp4"), before);
}

// A result lies in the folder it was merged from; a later run leaves it out
// instead of merging the whole earlier video into the new one.
TEST_F(EncodeMerge, EarlierResultsAreNotMergedAgain)
{
    clip("a.mp4");
    clip("b.mp4");
    MergeJob with_music = job("First run");
    with_music.audio_path = music("m.wav", "sine=duration=3").string();
    // One earlier result with music and one without, as they are finished by different steps and
    // both must carry the mark that a later run looks for.
    const MergeResult first = run(with_music);
    const MergeResult plain = run(job("Plain run"));
    // Written again in fragments (its tags kept), it is no longer a file
    // whose header says it all: ffprobe still finds the tag.
    run_process(ffmpeg_args({"-y", "-v", "error", "-i", plain.path, "-c", "copy", "-movflags",
                             "frag_keyframe+empty_moov", plain.path.parent_path() / "Fragments.mp4"}));
    // Otherwise the "Found 2" line of an earlier run would satisfy the check below.
    logged.clear();
    const MergeResult second = run(job("Second run"));
    EXPECT_TRUE(logged_line("Skipping First_run.mp4: it is the result of an earlier merge."));
    EXPECT_TRUE(logged_line("Skipping Plain_run.mp4: it is the result of an earlier merge."));
    EXPECT_TRUE(logged_line("Skipping Fragments.mp4: it is the result of an earlier merge."));
    // The folder now holds five mp4 files: two clips and three earlier results.
    EXPECT_TRUE(logged_line("Found 2 mp4 file(s)."));
    expect_timeline(second.path, {1.0, 1.0}, 3);
    EXPECT_TRUE(fs::exists(first.path));
    EXPECT_TRUE(fs::exists(plain.path));
    // The same title again replaces its own earlier result.
    logged.clear();
    const MergeResult again = run(job("Second run"));
    // Second_run.mp4 is there by now as well. It is left out of the inputs too, so writing over it
    // destroys no source of this merge.
    EXPECT_TRUE(logged_line("Found 2 mp4 file(s)."));
    expect_timeline(again.path, {1.0, 1.0}, 3);
}

TEST(EncodedNames, AreUniqueInAnyLetterCase)
{
    // Names are given out in order and compared without regard to case, since some file systems
    // treat clip.mp4 and CLIP.mp4 as one file. The third finds clip and clip (2) taken and gets
    // (3) in its own letter case; the fourth is itself called clip (2), which is taken, so it gets
    // a further (2).
    const std::vector<fs::path> names =
        encoded_names({"/a/clip.mp4", "/b/clip.mp4", "/c/CLIP.mp4", "/d/clip (2).mp4", "/e/other.mp4"}, "/out");
    EXPECT_EQ(names, (std::vector<fs::path>{"/out/clip.mp4", "/out/clip (2).mp4", "/out/CLIP (3).mp4",
                                            "/out/clip (2) (2).mp4", "/out/other.mp4"}));
}

// ffmpeg's crossfade waits for ever for a clip that ends within its fade;
// a clip with no frame left at the output rate is no clip at all.
TEST_F(EncodeMerge, OneFrameClipsNeverHoldTheMergeUp)
{
    clip("a.mp4", {.size = "80x60", .rate = 24, .seconds = 1.0});
    clip("b.mp4", {.size = "80x60", .rate = FPS, .seconds = 0.05});  // one frame at the output rate
    // Its one frame lasts 1/30 s, less than half of an output frame of 1/12 s, and the change of
    // rate rounds it away.
    clip("c.mp4", {.size = "80x60", .rate = 30, .seconds = 0.02});   // one frame, gone at 12 fps
    clip("d.mp4", {.size = "80x60", .rate = 24, .seconds = 1.0});
    const MergeResult result = run(job());
    EXPECT_TRUE(logged_line("Skipping c.mp4: no frame of it is left at 12 FPS."));
    EXPECT_TRUE(logged_line("Merging 3 encoded files (None)"));
    EXPECT_FALSE(fs::exists(encoded() / "c.mp4"));
    EXPECT_TRUE(logged_part("Clip 2 (b.mp4"));
    // The one frame lasts 1/12 s (the container may round it up).
    EXPECT_TRUE(logged_part("is shorter than the 0.250000 s crossfade: fading over 0.08"));
    // 1 s, the frame, 1 s, less the 0.25 s fade into the last clip; the
    // one-frame fade costs nothing.
    EXPECT_NEAR(stream_facts(result.path).video_seconds, 1.75, 2.0 / FPS);
}

TEST_F(EncodeMerge, TheTitleIsMadeWhileTheOtherClipsEncode)
{
    clip("clip_01.mp4", {.size = "80x60", .rate = 24, .seconds = 1.0});
    clip("clip_02.mp4", {.size = "320x240", .rate = 30, .seconds = 20.0});  // long enough to still be encoding
    clip("clip_03.mp4", {.size = "80x60", .rate = 24, .seconds = 1.0});
    make_logo();
    MergeJob merge = job();
    merge.brand = "larkmoor";
    // With one encode at a time the clips follow each other, so the order of the log lines shows
    // what the title work overlapped with.
    merge.parallel_encodes = 1;
    const MergeResult result = run(merge);
    const auto at = [this](const std::string& line) {
        // A line that was not logged gives the end of the list, so a missing title line ranks last
        // and fails the comparison below.
        return std::find(logged.begin(), logged.end(), line) - logged.begin();
    };
    // The title needs just the first clip. If it waited for all encodes, its line would come after
    // the one for clip_03.mp4.
    EXPECT_LT(at("Adding larkmoor overlay/title to first clip"), at("Encoding clip_03.mp4"));
    expect_timeline(result.path, {1.0, 20.0, 1.0}, 3);
}

TEST_F(EncodeMerge, TheTitleGoesOnTheFirstClipThatKeepsAFrame)
{
    clip("a.mp4", {.size = "80x60", .rate = 30, .seconds = 0.02});  // one frame, gone at 12 fps
    clip("b.mp4", {.size = "80x60", .rate = 24, .seconds = 1.0});
    clip("c.mp4", {.size = "80x60", .rate = 24, .seconds = 1.0});
    make_logo();
    MergeJob merge = job();
    merge.brand = "larkmoor";
    const MergeResult result = run(merge);
    EXPECT_TRUE(logged_line("Skipping a.mp4: no frame of it is left at 12 FPS."));
    // The first clip is chosen after the empty ones are dropped. Branding a.mp4 would have put the
    // title on a clip without frames.
    EXPECT_TRUE(fs::is_regular_file(encoded() / "_logo_title_larkmoor_b.mp4"));
    EXPECT_FALSE(fs::exists(encoded() / "_logo_title_larkmoor_a.mp4"));
    EXPECT_TRUE(logged_line("Merging 2 encoded files (larkmoor)"));
    expect_timeline(result.path, {1.0, 1.0}, 3);
}

// Cutting more frames than any clip has leaves nothing to merge: the run
// says so and leaves no clip without frames behind.
TEST_F(EncodeMerge, NothingLeftAfterTruncatingFailsWithoutEmptyClips)
{
    clip("a.mp4", {.size = "80x60", .rate = 24, .seconds = 1.0});
    clip("b.mp4", {.size = "80x60", .rate = 24, .seconds = 1.0});
    MergeJob merge = job();
    // Far more than the 24 frames each clip has.
    merge.truncate = 1000;
    try {
        run(merge);
        FAIL() << "merged nothing";
    } catch (const MediaError& error) {
        EXPECT_STREQ(error.what(), "No frame is left of any clip at 12 FPS.");
    }
    std::error_code error;
    // Either outcome is fine, an empty folder or none. The overload with an error code returns
    // false for a missing folder instead of throwing, and the second half then decides.
    EXPECT_TRUE(fs::is_empty(encoded(), error) || !fs::exists(encoded())) << encoded();
    EXPECT_FALSE(fs::exists(source() / "Test_merge.mp4"));
}

// A stop removes what the stopped run wrote; the normalised clips and the
// result of the earlier run stay as they were.
TEST_F(EncodeMerge, AStopKeepsTheEarlierRunsFiles)
{
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
        clip(name, {.size = "160x120", .rate = 30, .seconds = 1.0});
    }
    const MergeResult first = run(job());
    std::vector<std::pair<fs::path, std::string>> kept;
    for (const fs::path& file : {encoded() / "a.mp4", encoded() / "b.mp4", encoded() / "c.mp4", first.path}) {
        // The bytes are kept and not just the names, so a file that was cut short or written anew
        // with other content is noticed.
        kept.emplace_back(file, test::read_text(file));
    }
    MergeJob merge = job();
    merge.parallel_encodes = 1;
    // With one encode at a time a.mp4 has been encoded again by now, b.mp4 is starting and c.mp4
    // is untouched, so the stop meets files in all three states.
    cancel_on = "Encoding b.mp4";
    EXPECT_THROW(run(merge), MediaError);
    for (const auto& [file, bytes] : kept) {
        EXPECT_EQ(test::read_text(file), bytes) << file;
    }
    for (const fs::path& folder : {source(), encoded()}) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            // A .part file would be output that was still being written when the stop came.
            EXPECT_NE(entry.path().extension(), ".part") << entry.path();
        }
    }
}

// The size stands last and has defaults, so that most rows can leave it out.
struct RefusalCase {
    const char* name;
    std::string folder;  // below the root; "" for none
    std::string title;
    std::string audio;  // below the root
    const char* message;
    int width = WIDTH;
    int height = HEIGHT;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusals : public EncodeMerge, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, ComeBeforeAnyMediaWork)
{
    clip("a.mp4");
    // All the bad inputs are made for every case, and each case then points its job at the one it
    // is about.
    test::write_text(root() / "empty" / "notes.txt", "no clips here");
    test::write_text(root() / "picture.png", "not audio");
    // A real picture that ffprobe can read but that has no audio stream, in contrast to
    // picture.png, which holds plain text.
    run_process(ffmpeg_args(
        {"-y", "-v", "error", "-f", "lavfi", "-i", "color=s=32x32", "-frames:v", "1", root() / "still.png"}));
    MergeJob merge = job(GetParam().title);
    // An empty name must stay an empty path: root() / "" would be the root folder, which exists.
    // The same goes for the audio path, where empty means no music.
    merge.source_folder = GetParam().folder.empty() ? fs::path() : root() / GetParam().folder;
    merge.audio_path = GetParam().audio.empty() ? "" : (root() / GetParam().audio).string();
    merge.width = GetParam().width;
    merge.height = GetParam().height;
    try {
        run(merge);
        FAIL() << "accepted";
    } catch (const MediaError& error) {
        EXPECT_STREQ(error.what(), GetParam().message);
    }
    EXPECT_FALSE(fs::exists(encoded()));
}

// The limits are met closely. " ab " has four characters but two after trimming; the title beyond
// ASCII is four bytes but two letters, so letters are counted and not bytes; 201 letters are one
// over the limit; 16386 is the next even number above 16384, so it passes the check for odd sizes
// and fails on the maximum.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    testing::Values(
        RefusalCase{"no_folder", "", "Title", "", "Select a valid source folder."},
        RefusalCase{"missing_folder", "nowhere", "Title", "", "Select a valid source folder."},
        RefusalCase{"file_as_folder", "picture.png", "Title", "", "Select a valid source folder."},
        RefusalCase{"short_title", "clips", " ab ", "", "Title must be at least 3 characters."},
        RefusalCase{"two_letters_beyond_ascii", "clips", "\xC3\xA9\xC3\xA9", "",
                    "Title must be at least 3 characters."},
        RefusalCase{"title_too_long_for_a_file_name", "clips", std::string(201, 'T'), "",
                    "Title is too long for a file name: shorten it to at most 200 letters (fewer for letters beyond "
                    "A to Z)."},
        RefusalCase{"no_clips", "empty", "Title", "", "No mp4 files found in source folder."},
        RefusalCase{"missing_audio", "clips", "Title", "none.wav",
                    "Select a valid audio file or clear the Audio file field."},
        RefusalCase{"audio_without_sound", "clips", "Title", "still.png",
                    "Select a valid audio file or clear the Audio file field."},
        RefusalCase{"odd_width", "clips", "Title", "",
                    "The width 97 is odd: H.264 video in 4:2:0 colour needs an even width and height.", 97, 64},
        RefusalCase{"odd_height", "clips", "Title", "",
                    "The height 361 is odd: H.264 video in 4:2:0 colour needs an even width and height.", 640, 361},
        RefusalCase{"too_wide", "clips", "Title", "",
                    "The width 16386 is too large: H.264 video takes at most 16384 pixels a side.", 16386, 64}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// The size, rate and sound that are asked for, and the differences that must be reported; empty
// problems mean that the video passes.
struct VerifyCase {
    const char* name;
    int width;
    int height;
    int fps;
    bool audio;
    const char* problems;
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class Verification : public EncodeMerge, public testing::WithParamInterface<VerifyCase> {};

TEST_P(Verification, NamesEveryDifference)
{
    // The one video all cases are held against: 96x64, 12 fps, 1 s, no sound.
    const fs::path video = root() / "made.mp4";
    run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=12", "-t", "1",
                             "-pix_fmt", "yuv420p", video}));
    const VerifyCase& c = GetParam();
    if (!*c.problems) {
        const VerifiedVideo found = verify_final_output(video, c.width, c.height, c.fps, c.audio, context().log);
        EXPECT_EQ(found.width, 96);
        EXPECT_TRUE(logged_line("Verified final output: made.mp4 (96x64, 12.000 FPS, 1.00s, no audio)"));
        return;
    }
    try {
        verify_final_output(video, c.width, c.height, c.fps, c.audio, context().log);
        FAIL() << "verified";
    } catch (const MediaError& error) {
        // All differences come in one message, joined by semicolons, so the check must not stop at
        // the first one it finds.
        EXPECT_EQ(std::string(error.what()),
                  std::string("Final output verification failed for made.mp4: ") + c.problems);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Verification,
    testing::Values(VerifyCase{"matching", 96, 64, 12, false, ""},
                    VerifyCase{"wrong_fps", 96, 64, 24, false, "expected 24 FPS, found 12.000 FPS"},
                    VerifyCase{"wrong_size_and_audio", 100, 64, 12, true,
                               "expected 100x64, found 96x64; expected an audio stream, found no audio stream"}),
    [](const testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.name); });

TEST_F(EncodeMerge, VerificationOfAMissingOrEmptyFile)
{
    const fs::path missing = root() / "missing.mp4";
    // The inner catch checks the text and throws the error on, so the outer macro can check the
    // type and also fail when nothing is thrown.
    EXPECT_THROW(
        {
            try {
                verify_final_output(missing, 96, 64, 12, false, {});
            } catch (const MediaError& error) {
                EXPECT_EQ(std::string(error.what()),
                          "Final output was not created: " + platform::display_path(missing));
                throw;
            }
        },
        MediaError);
    test::write_text(root() / "empty.mp4", "");
    try {
        verify_final_output(root() / "empty.mp4", 96, 64, 12, false, {});
        FAIL();
    } catch (const MediaError& error) {
        EXPECT_EQ(std::string(error.what()), "Final output is empty: " + platform::display_path(root() / "empty.mp4"));
    }
}

// Scenario run metadata, written by hand: which listed segments a joined
// chain video stands for.
struct PreferenceCase {
    const char* name;
    std::vector<std::string> documents;  // {S} the source folder, {J} the joined video
    bool joined_exists;
    std::vector<std::string> expected;
    int skipped;  // -1: no log line
};

void PrintTo(const PreferenceCase& c, std::ostream* os) { *os << c.name; }

class Preference : public EncodeMerge, public testing::WithParamInterface<PreferenceCase> {};

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. from must not be empty: an empty text is found everywhere and the loop would
// not end.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// flag goes into the document as raw JSON without quotes, which lets a case pass true, 1, null or
// a quoted text. The default {J} is filled in later by replaced().
std::string event(const std::string& primary, const std::string& flag, const std::string& joined = "{J}")
{
    return R"({"event_id": "e", "primary_video_path": ")" + primary + R"(", "joined_output_path": ")" + joined +
           R"(", "represented_by_joined_output": )" + flag + "}";
}

// Wraps the events in the layout the merge reads: a run object with an events list. Entries are
// pasted as they are, so a case can also slip in one that is no event.
std::string metadata(const std::vector<std::string>& events)
{
    std::string text = R"({"run": {"run_id": "r", "events": [)";
    for (std::size_t i = 0; i < events.size(); ++i) {
        text += (i ? ", " : "") + events[i];
    }
    return text + "]}}";
}

TEST_P(Preference, ReplacesRepresentedSegmentsByTheirJoinedVideo)
{
    std::vector<fs::path> clips;
    for (const char* name : {"seg_a.mp4", "Seg_b.mp4", "other.mp4"}) {
        clips.push_back(source() / name);
        // Text is enough for content, as this test picks files and encodes nothing.
        test::write_text(clips.back(), "clip");
    }
    const fs::path joined = root() / "output" / "joined" / "run_chain_1_joined.mp4";
    if (GetParam().joined_exists) {
        test::write_text(joined, "joined");
    }
    int index = 0;
    for (const std::string& document : GetParam().documents) {
        // Each document gets a run folder of its own and lies one level deeper, so the search has
        // to go down through subfolders.
        test::write_text(runs() / ("run_" + std::to_string(index++)) / "deeper" / "metadata.json",
                         replaced(replaced(document, "{S}", source().string()), "{J}", joined.string()));
    }
    const std::vector<fs::path> result =
        scenario_preferred_files(clips, runs(), [this](const std::string& line) { logged.push_back(line); });
    std::vector<std::string> names;
    for (const fs::path& path : result) {
        names.push_back(path.filename().string());
    }
    // Order counts here. After a replacement the list is sorted by file name regardless of case:
    // other, run_chain, Seg_b. Sorted by full path, the joined video would come last, as it lies
    // in another folder.
    EXPECT_EQ(names, GetParam().expected);
    if (GetParam().skipped < 0) {
        EXPECT_TRUE(logged.empty());
    } else {
        EXPECT_EQ(logged, std::vector<std::string>{"Scenario metadata: preferred joined chain videos and skipped " +
                                                   std::to_string(GetParam().skipped) + " represented segment(s)."});
    }
}

// In the order in which the clips are handed over, which is not sorted: without a replacement the
// list must come back as it was.
const std::vector<std::string> UNCHANGED{"seg_a.mp4", "Seg_b.mp4", "other.mp4"};

// Two segments of one chain give a single joined video and count as 2 skipped. A flag of 1 or
// "yes" counts as true, an empty text or null as false. In the last case the unreadable documents
// and the entry that is no event are passed over, and seg_a.mp4, named by two documents, counts
// once.
INSTANTIATE_TEST_SUITE_P(
    Cases, Preference,
    testing::Values(
        PreferenceCase{"no_metadata", {}, true, UNCHANGED, -1},
        PreferenceCase{"two_segments_represented",
                       {metadata({event("{S}/seg_a.mp4", "true"), event("{S}/Seg_b.mp4", "true"),
                                  event("{S}/other.mp4", "false")})},
                       true,
                       {"other.mp4", "run_chain_1_joined.mp4"},
                       2},
        PreferenceCase{"joined_video_missing", {metadata({event("{S}/seg_a.mp4", "true")})}, false, UNCHANGED, -1},
        PreferenceCase{"segment_not_listed", {metadata({event("{S}/elsewhere.mp4", "true")})}, true, UNCHANGED, -1},
        PreferenceCase{
            "truthy_and_falsy_flags",
            {metadata({event("{S}/seg_a.mp4", "1"), event("{S}/Seg_b.mp4", "\"\""), event("{S}/other.mp4", "null")})},
            true,
            {"other.mp4", "run_chain_1_joined.mp4", "Seg_b.mp4"},
            1},
        PreferenceCase{"unusual_path_forms_match",
                       {metadata({event("{S}/./deeper/../seg_a.mp4", "\"yes\"")})},
                       true,
                       {"other.mp4", "run_chain_1_joined.mp4", "Seg_b.mp4"},
                       1},
        PreferenceCase{"broken_files_are_skipped",
                       {"{not json", "[1, 2]", R"({"run": {"events": {"not": "a list"}}})", R"({"run": 5})",
                        metadata({R"("not an event")", event("{S}/seg_a.mp4", "true")}),
                        metadata({event("{S}/seg_a.mp4", "true")})},
                       true,
                       {"other.mp4", "run_chain_1_joined.mp4", "Seg_b.mp4"},
                       1}),
    [](const testing::TestParamInfo<PreferenceCase>& info) { return std::string(info.param.name); });

TEST_F(EncodeMerge, ScenarioFolderIsMergedFromItsJoinedVideos)
{
    clip("seg_1.mp4", {.size = "80x60", .rate = 24, .seconds = 1.0});
    clip("seg_2.mp4", {.size = "80x60", .rate = 24, .seconds = 1.0});
    // The joined video lies outside the source folder, so the merge can reach it through the
    // metadata alone.
    const fs::path joined =
        clip("run_chain_1_joined.mp4", {.size = "80x60", .rate = 24, .seconds = 2.0}, root() / "output" / "joined");
    test::write_text(runs() / "2024-01-01_run" / "metadata.json",
                     metadata({event((source() / "seg_1.mp4").string(), "true", joined.string()),
                               event((source() / "seg_2.mp4").string(), "true", joined.string())}));
    MergeJob merge = job();
    const MergeResult result = run(merge);
    // Counted after the replacement: the folder holds two segments, and the one joined video
    // stands in for both.
    EXPECT_TRUE(logged_line("Found 1 mp4 file(s)."));
    EXPECT_TRUE(logged_line("Scenario metadata: preferred joined chain videos and skipped 2 represented segment(s)."));
    EXPECT_TRUE(fs::exists(encoded() / "run_chain_1_joined.mp4"));
    EXPECT_FALSE(fs::exists(encoded() / "seg_1.mp4"));
    expect_timeline(result.path, {2.0}, 3);
}

// A source clip and a scenario's joined video may share a file name; each
// gets a normalised file of its own.
TEST_F(EncodeMerge, ClipsOfOneNameFromTwoFoldersStayTwoClips)
{
    clip("chain.mp4", {.size = "80x60", .rate = 24, .seconds = 1.0});
    clip("seg_1.mp4", {.size = "80x60", .rate = 24, .seconds = 1.0});
    const fs::path joined = clip("chain.mp4", {.size = "64x48", .rate = 24, .seconds = 2.0}, root() / "joined");
    test::write_text(runs() / "run" / "metadata.json",
                     metadata({event((source() / "seg_1.mp4").string(), "true", joined.string())}));
    MergeJob merge = job();
    // Both clips called chain.mp4 can be encoding at the same moment, so a shared output name
    // would make them write over each other.
    merge.parallel_encodes = 2;
    const MergeResult result = run(merge);
    EXPECT_TRUE(logged_line("Found 2 mp4 file(s)."));
    EXPECT_TRUE(fs::is_regular_file(encoded() / "chain.mp4"));
    EXPECT_TRUE(fs::is_regular_file(encoded() / "chain (2).mp4"));
    // The different lengths show that both clips are in the result: 1.0 + 2.0 s less 0.25 s is
    // 2.75 s, while one clip used twice would give 1.75 s or 3.75 s.
    expect_timeline(result.path, {1.0, 2.0}, 3);
}

// Values are taken leniently: a number written as text is read as a number, and text that is no
// number (cross_x) or a missing key (height) gives the default. The title keeps its blanks at this
// stage; trimming is left to the run.
TEST(MergeJobs, ComeFromTheSectionWithItsDefaults)
{
    Json section = Json::object();
    section["source_folder"] = "/tmp/x";
    section["title"] = "  T  ";
    section["width"] = "640";
    section["fps"] = 30;
    section["cross_x"] = "x";
    const MergeJob job = merge_job_from_section(section);
    EXPECT_EQ(job.source_folder, fs::path("/tmp/x"));
    EXPECT_EQ(job.title, "  T  ");
    EXPECT_EQ(job.width, 640);
    EXPECT_EQ(job.height, 1536);
    EXPECT_EQ(job.fps, 30);
    EXPECT_EQ(job.cross_x, 10);
    EXPECT_EQ(job.brand, "larkmoor");  // the key is missing
    EXPECT_EQ(job.brand_intro_mode, INTRO_OVERLAY_ON_FIRST);
}

}  // namespace
}  // namespace qmr
