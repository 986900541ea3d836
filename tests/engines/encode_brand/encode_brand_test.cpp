/*
 * Checks the branding engine from its parts to whole runs: the ffmpeg filter graphs, the choice of
 * kit files, the reading of a PNG's size, and run_brand_pipeline on generated clips. A run with a
 * logo cuts an intro from the clip's start, lays the logo on it, then joins intro and clip and
 * adds the watermark; without a logo only the last step remains. The result goes into a Branded
 * folder beside the source. The Branding fixture makes the Acme kit and the clips and records log
 * lines and progress. Log lines also serve to stop a run at a chosen step, and finished files are
 * judged by length, size, brightness and loudness.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/json_io.h"
#include "core/config/paths.h"
#include "engines/encode_brand/brand_kits.h"
#include "engines/encode_brand/encode_brand.h"
#include "engines/media/process.h"
#include "progress_steps.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// The inputs field is the number of picture files the graph needs besides the video. It has to
// agree with labels such as [1:v] and [2:v], as ffmpeg numbers its inputs in the order given.
struct GraphCase {
    const char* name;
    FilterGraph graph;
    std::string expected;
    std::size_t inputs;
};

void PrintTo(const GraphCase& c, std::ostream* os) { *os << c.name; }

class Graphs : public ::testing::TestWithParam<GraphCase> {};

TEST_P(Graphs, MatchTheBrandLayout)
{
    // The text also fixes the input numbers. watermark_filter is told the index of its first
    // picture, so 2 gives [2:v], and 1 with two pictures gives [1:v] and [2:v].
    EXPECT_EQ(GetParam().graph.graph, GetParam().expected);
    EXPECT_EQ(GetParam().graph.inputs.size(), GetParam().inputs);
}

// Keeps the colours and multiplies the picture's own alpha by 0.2, so transparent parts stay
// transparent and solid ones become faint. The expression needs an alpha plane, hence format=rgba
// ahead of it in the expected graphs.
const std::string FAINT = ",geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='0.2*alpha(X,Y)'";

// The logo takes three quarters of the width, 1920 x 0.75 = 1440, so its height is 720 and its
// corner (1920 - 1440) / 2 = 240, (1080 - 720) / 2 = 180. In 3D each half of 960 gets a copy, the
// second 960 further right: 120 and 1080. The watermark takes at most 15 % of the width, 288, and
// sits ten pixels from the right and bottom: 1920 - 288 - 10 = 1622. A narrower one is not
// enlarged. For the tall logo (10 - 757) / 2 = -373.5 becomes -373; rounding down would give -374.
INSTANTIATE_TEST_SUITE_P(
    WorkedExample, Graphs,
    ::testing::Values(
        GraphCase{"logo_2d", logo_filter(1920, 1080, "logo.png", {1000, 500}, false),
                  "[1:v]scale=1440:720[logo];[0:v][logo]overlay=240:180:format=auto[outv]", 1},
        GraphCase{"logo_3d", logo_filter(1920, 1080, "logo.png", {1000, 500}, true),
                  "[1:v]scale=720:360[l1];[2:v]scale=720:360[l2];[0:v][l1]overlay=120:360:format=auto[tmp];"
                  "[tmp][l2]overlay=1080:360:format=auto[outv]",
                  2},
        GraphCase{
            "watermark_2d", watermark_filter(1920, 1080, "wm.png", {400, 100}, 2, false),
            ("[2:v]format=rgba,scale=288:72" + FAINT + "[wm];[base][wm]overlay=1622:998:shortest=1[outv]").c_str(), 1},
        GraphCase{"watermark_3d", watermark_filter(1920, 1080, "wm.png", {400, 100}, 1, true),
                  ("[1:v]format=rgba,scale=144:36" + FAINT + "[w1];[2:v]format=rgba,scale=144:36" + FAINT +
                   "[w2];[base][w1]overlay=806:1034:shortest=1[tmpwm];[tmpwm][w2]overlay=1766:1034:shortest=1[outv]")
                      .c_str(),
                  2},
        GraphCase{
            "small_watermark_keeps_its_width", watermark_filter(1920, 1080, "wm.png", {100, 20}, 1, false),
            ("[1:v]format=rgba,scale=100:20" + FAINT + "[wm];[base][wm]overlay=1810:1050:shortest=1[outv]").c_str(), 1},
        GraphCase{"tall_logo_truncates_toward_zero", logo_filter(100, 10, "logo.png", {10, 101}, false),
                  "[1:v]scale=75:757[logo];[0:v][logo]overlay=12:-373:format=auto[outv]", 1}),
    [](const auto& info) { return std::string(info.param.name); });

class Kits : public test::TempRootTest {
protected:
    fs::path overlays() const { return root() / "overlays"; }
    void touch(const std::string& name) { test::write_text(overlays() / name, "png"); }
};

TEST_F(Kits, ListingHoldsTheBuiltInKitAndEachNameOnce)
{
    fs::create_directories(overlays());
    EXPECT_EQ(brand_names(overlays()), std::vector<std::string>{"larkmoor"});
    // A missing folder is treated like an empty one, and the built-in kit is listed although no
    // file of it exists.
    EXPECT_EQ(brand_names(root() / "missing"), std::vector<std::string>{"larkmoor"});
    // Acme has a logo and a watermark but must appear once, while a watermark alone is enough to
    // make zeta a kit. notes.txt adds nothing.
    for (const char* name : {"Acme_overlogo.png", "Acme_watermark.png", "zeta_watermark.png", "Beta_overlogo.png",
                             "9lives_overlogo.png", "overlogo.png", "notes.txt", "_overlogo.png"}) {
        touch(name);
    }
    EXPECT_EQ(brand_names(overlays()), (std::vector<std::string>{"", "9lives", "Acme", "Beta", "larkmoor", "zeta"}));
}

TEST_F(Kits, BrandingFallsBackToGenericFilesShowingDoesNot)
{
    touch("zeta_watermark.png");
    touch("larkmoor.png");
    auto branding = brand_files_for_branding("zeta", overlays());
    // An empty logo means that neither the kit nor the generic files have one; that is a result
    // here, not an error.
    EXPECT_FALSE(branding.logo);
    EXPECT_EQ(branding.watermark, overlays() / "zeta_watermark.png");
    touch("overlogo.png");
    touch("watermark.png");
    branding = brand_files_for_branding("zeta", overlays());
    // The fallback works file by file: the logo is the generic one, while zeta's own watermark
    // still goes first.
    EXPECT_EQ(branding.logo, overlays() / "overlogo.png");
    EXPECT_EQ(branding.watermark, overlays() / "zeta_watermark.png");
    // Showing tells what the kit itself holds, so the generic logo stays out of it.
    const auto showing = brand_files_for_showing("zeta", overlays());
    EXPECT_FALSE(showing.logo);
    EXPECT_EQ(showing.watermark, overlays() / "zeta_watermark.png");
    // The built-in kit is a single file named after it, and the generic watermark.png, present by
    // now, does not fill the gap.
    for (const auto& files :
         {brand_files_for_branding("larkmoor", overlays()), brand_files_for_showing("larkmoor", overlays())}) {
        EXPECT_EQ(files.logo, overlays() / "larkmoor.png");
        EXPECT_FALSE(files.watermark);  // the built-in kit never has one
    }
}

TEST_F(Kits, PictureSizeComesFromThePngHeader)
{
    const fs::path logo = root() / "logo.png";
    // Width and height differ, so reading the two header fields in the wrong order would show.
    run_process(ffmpeg_args(
        {"-y", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=123x45,format=rgba", "-frames:v", 1, logo}));
    const PixelSize size = png_size(logo);
    EXPECT_EQ(size.width, 123);
    EXPECT_EQ(size.height, 45);
    // The name ends in .png but the content does not start with the PNG signature, so the check
    // has to look at the content. A missing file ends in the same type of exception.
    test::write_text(root() / "fake.png", "GIF89a not a png at all");
    EXPECT_THROW(png_size(root() / "fake.png"), std::runtime_error);
    EXPECT_THROW(png_size(root() / "missing.png"), std::runtime_error);
}

// Real branding runs on small generated clips.
class Branding : public test::TempRootTest {
protected:
    // The base class goes first because overlays() is built on its root(). On a 320 x 240 frame
    // the 200 x 80 logo becomes 240 x 96 and the 100 x 20 watermark 48 x 9.
    void SetUp() override
    {
        test::TempRootTest::SetUp();
        fs::create_directories(overlays());
        make_picture("color=c=red:s=200x80", overlays() / "Acme_overlogo.png");
        make_picture("color=c=white:s=100x20", overlays() / "Acme_watermark.png");
    }
    fs::path overlays() const { return root() / "overlays"; }
    // The added format=rgba gives the picture an alpha channel, and a single frame is enough for a
    // PNG.
    void make_picture(const std::string& source, const fs::path& out)
    {
        run_process(
            ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", source + ",format=rgba", "-frames:v", 1, out}));
    }
    // Puts the clip into clips under the temporary root, so a run writes its result to
    // clips/Branded. The video argument is a lavfi source, with or without options of its own.
    fs::path make_clip(const std::string& name, double seconds, bool audio, const std::string& video = "testsrc",
                       const std::string& size = "320x240", int rate = 10)
    {
        const fs::path clip = root() / "clips" / name;
        fs::create_directories(clip.parent_path());
        // A filter's first option follows '=' and later ones ':'. So testsrc becomes
        // testsrc=size=320x240, while color=c=black becomes color=c=black:size=320x240.
        const std::string source = video + (video.find('=') == std::string::npos ? "=" : ":") + "size=" + size +
                                   ":rate=" + std::to_string(rate);
        std::vector<Arg> args{"-y", "-v", "error", "-f", "lavfi", "-i", source};
        if (audio) {
            args.insert(args.end(), {"-f", "lavfi", "-i", "sine=sample_rate=8000"});
        }
        // Odd sizes need 4:4:4; 4:2:0 cannot hold them.
        const bool even = size == "320x240";
        // The test sources have no end of their own, so -t sets the length. The flag is true for
        // the default size alone, so a 640x480 clip is made in 4:4:4 as well.
        args.insert(args.end(), {"-t", seconds, "-pix_fmt", even ? "yuv420p" : "yuv444p", clip});
        run_process(ffmpeg_args(args));
        return clip;
    }
    // Acme is the kit that SetUp fills. Tests that pass another brand make its files themselves.
    BrandJob job(const fs::path& video, bool logo, bool watermark, bool is_3d = false, std::string brand = "Acme")
    {
        return BrandJob{video, std::move(brand), logo, watermark, is_3d, overlays()};
    }
    // Runs the pipeline with the fixture's cancel flag. The bar takes each report, while the
    // progress list leaves out those that depend on ffmpeg's pace and can therefore be compared
    // exactly.
    fs::path brand(const BrandJob& request)
    {
        const JobContext context{cancel, [this](const std::string& line) { logged.push_back(line); },
                                 [this](int value, const std::string& text) {
                                     bar.add(value, text);
                                     if (!is_running_text(text)) {
                                         progress.push_back(std::to_string(value) + " " + text);
                                     }
                                 }};
        return run_brand_pipeline(request, context);
    }
    bool logged_line(const std::string& text) const
    {
        return std::find(logged.begin(), logged.end(), text) != logged.end();
    }
    // The mean of the grey values in a box of the frame at `seconds`.
    double mean_grey(const fs::path& video, double seconds, int x, int y, int w, int h)
    {
        const fs::path raw = root() / "box.raw";
        // With -ss before -i ffmpeg seeks first and then decodes a single frame. The gray format
        // has one byte per pixel, so a box of 40 x 5 gives 200 bytes.
        run_process(ffmpeg_args(
            {"-y", "-v", "error", "-ss", seconds, "-i", video, "-frames:v", 1, "-vf",
             "crop=" + std::to_string(w) + ":" + std::to_string(h) + ":" + std::to_string(x) + ":" + std::to_string(y),
             "-f", "rawvideo", "-pix_fmt", "gray", raw}));
        const std::string bytes = test::read_text(raw);
        double sum = 0;
        // The type has to be unsigned: as signed values, greys above 127 would count as negative.
        for (unsigned char c : bytes) {
            sum += c;
        }
        // A seek past the end yields no frame. The -1 lies below any real mean, so that case
        // cannot pass for black.
        return bytes.empty() ? -1 : sum / bytes.size();
    }

    // The length of the file's first stream of the kind ("video", "audio").
    double stream_seconds(const fs::path& video, const std::string& kind)
    {
        const Json probe = ffprobe_json(video, "stream=codec_type,duration");
        for (const Json& stream : probe["streams"]) {
            if (stream["codec_type"] == kind) {
                // ffprobe gives the duration as text. A stream without one counts as 0 and a kind
                // that is absent as -1, so the two can be told apart.
                return std::stod(stream.value("duration", std::string("0")));
            }
        }
        return -1;
    }

    // The loudest sample of the first `seconds` of the file's sound, in dB.
    double loudest(const fs::path& video, double seconds)
    {
        // volumedetect writes its figures to stderr at info level, so this call goes without the
        // -v error of the others.
        const ProcessResult result = run_process(
            ffmpeg_args({"-t", seconds, "-i", video, "-map", "0:a", "-af", "volumedetect", "-f", "null", "-"}));
        const auto at = result.stderr_text.find("max_volume: ");
        if (at == std::string::npos) {
            // 0 dB is full scale, so a file whose level was not found does not pass for silent.
            return 0;
        }
        // 12 is the length of "max_volume: ", and the number runs up to the next blank:
        // "max_volume: -18.1 dB" gives -18.1.
        const std::string value = result.stderr_text.substr(at + 12, result.stderr_text.find(' ', at + 12) - at - 12);
        return value == "-inf" ? -1000 : std::stod(value);
    }

    std::vector<std::string> part_files(const fs::path& folder)
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() == ".part") {
                found.push_back(entry.path().filename().string());
            }
        }
        return found;
    }

    // The texts of the reports made while a step's ffmpeg runs; how many
    // come depends on how fast it goes.
    static bool is_running_text(const std::string& text)
    {
        // These texts have to match the pipeline's reports word for word. One that differed would
        // land in the progress list and make its content depend on the speed of the machine.
        return text == "Extracting intro" || text == "Adding intro logo" || text == "Concatenating and watermarking";
    }

    // Nothing here clears the flag once it is set, so a run that is meant to finish has to come
    // before the one that is stopped.
    CancelFlag cancel;
    std::vector<std::string> logged;
    std::vector<std::string> progress;  // the ends of the steps
    test::ProgressLog bar;              // every report
};

struct ModeCase {
    const char* name;
    bool logo;
    bool watermark;
    bool is_3d;
    double duration;  // 2 s clip, plus the intro when there is a logo
    std::vector<std::string> progress;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class BrandingModes : public Branding, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(BrandingModes, WriteTheBrandedCopyBesideTheSource)
{
    const ModeCase& mode = GetParam();
    const fs::path clip = make_clip("my clip.mov", 2.0, true);
    const fs::path output = brand(job(clip, mode.logo, mode.watermark, mode.is_3d));
    // A .mov source gives an .mp4 result, and the blank in the name is kept.
    EXPECT_EQ(output, root() / "clips" / "Branded" / "my clip.mp4");
    const VideoInfo info = get_video_info(output);
    EXPECT_NEAR(info.duration, mode.duration, 0.35);
    EXPECT_EQ(info.width, 320);
    EXPECT_TRUE(info.has_audio);
    // The bare intro is a working file and has to go. The intro with the logo stays beside the
    // result, and is there only if a logo was asked for.
    EXPECT_FALSE(fs::exists(output.parent_path() / "intro_temp.mp4"));
    EXPECT_EQ(fs::exists(output.parent_path() / "00_intro_with_logo.mp4"), mode.logo);
    EXPECT_EQ(progress, mode.progress);
    EXPECT_TRUE(logged_line("Concatenating and watermarking"));
}

// With a logo the whole 2 s clip serves as its own intro: 2 + 2 = 4 s. Without one the intro steps
// are skipped, and their 25 and 50 with them. The last step runs even when neither picture is
// wanted.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrandingModes,
    ::testing::Values(
        ModeCase{"logo_only", true, false, false, 4.0, {"25 Intro extracted", "50 Logo added", "100 Brand complete"}},
        ModeCase{"watermark_only", false, true, false, 2.0, {"100 Brand complete"}},
        ModeCase{"both", true, true, false, 4.0, {"25 Intro extracted", "50 Logo added", "100 Brand complete"}},
        ModeCase{"neither", false, false, false, 2.0, {"100 Brand complete"}},
        ModeCase{"both_3d", true, true, true, 4.0, {"25 Intro extracted", "50 Logo added", "100 Brand complete"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A step's report text and the stretch of the bar, in percent, in which it has to move.
struct Share {
    const char* text;
    int from;
    int to;
};

struct BarCase {
    const char* name;
    bool logo;
    bool watermark;
    std::vector<Share> shares;  // in order, each moving while its ffmpeg runs
};

void PrintTo(const BarCase& c, std::ostream* os) { *os << c.name; }

class MovingBar : public Branding, public ::testing::WithParamInterface<BarCase> {};

TEST_P(MovingBar, MovesInsideEachStepsShare)
{
    test::ffmpeg_reporting_often();
    // Larger frames at 30 a second keep ffmpeg busy longer than the default clip does, which gives
    // a step time to report while it runs.
    const fs::path clip = make_clip("long take.mp4", 4.0, true, "testsrc2", "640x480", 30);
    brand(job(clip, GetParam().logo, GetParam().watermark));
    const std::vector<test::ProgressReport> reports = bar.reports();
    test::expect_forward_and_plain(reports);
    for (const Share& share : GetParam().shares) {
        // One report inside the stretch is enough, as their number depends on the machine.
        EXPECT_GT(test::reports_inside(reports, share.text, share.from, share.to), 0) << share.text;
    }
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().value, 100);
}

// Without a logo the joining step has the whole bar; with one it gets the second half, after a
// quarter for each intro step.
INSTANTIATE_TEST_SUITE_P(
    Cases, MovingBar,
    ::testing::Values(BarCase{"intro_then_the_whole_video",
                              true,
                              true,
                              {{"Extracting intro", 0, 25},
                               {"Adding intro logo", 25, 50},
                               {"Concatenating and watermarking", 50, 100}}},
                      BarCase{"the_whole_video_only", false, true, {{"Concatenating and watermarking", 0, 100}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Branding, TheWatermarkStaysToTheLastFrame)
{
    // A black 6 s source: the faint white watermark is the only light in its box.
    const fs::path clip = make_clip("dark.mp4", 6.0, false, "color=c=black");
    const fs::path output = brand(job(clip, true, true));
    const VideoInfo info = get_video_info(output);
    // The intro is 4 s here, not the clip's full 6: 4 + 6 = 10. So 9.5 s in the result is 5.5 s in
    // the source, the time used for the comparison below.
    EXPECT_NEAR(info.duration, 10.0, 0.35);
    EXPECT_FALSE(info.has_audio);
    // 320 x 240 frame: watermark 48 x 9 at 262, 221.
    const double inside = mean_grey(output, 9.5, 266, 223, 40, 5);
    const double outside = mean_grey(output, 9.5, 100, 100, 40, 5);
    // The box lies a few pixels inside the watermark, so blurred edges do not count. White at a
    // fifth of its strength on black is about 0.2 x 255 = 51, well between the limits of 20 and
    // 120.
    const double source = mean_grey(clip, 5.5, 266, 223, 40, 5);
    EXPECT_GT(inside, outside + 20) << "inside " << inside << " outside " << outside;
    EXPECT_GT(inside, source + 20);
    EXPECT_LT(inside, 120);  // faint, not solid white
}

TEST_F(Branding, BuiltInKitWarnsThatItHasNoWatermark)
{
    make_picture("color=c=green:s=100x40", overlays() / "larkmoor.png");
    const fs::path output = brand(job(make_clip("a.mp4", 1.0, false), true, true, false, "larkmoor"));
    EXPECT_TRUE(fs::exists(output));
    // A missing watermark costs only a warning, unlike a missing logo, which ends the run in the
    // next test.
    EXPECT_TRUE(logged_line("WARN: no watermark found for larkmoor; continuing without watermark."));
}

TEST_F(Branding, AWatermarkOnlyKitUsesTheGenericLogo)
{
    make_picture("color=c=white:s=100x20", overlays() / "zeta_watermark.png");
    const fs::path clip = make_clip("a.mp4", 1.0, false);
    try {
        brand(job(clip, true, true, false, "zeta"));
        FAIL() << "no error";
    } catch (const MediaError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "No logo found for zeta in " + overlays().string() + ". Add it from Settings.");
    }
    make_picture("color=c=blue:s=100x40", overlays() / "overlogo.png");
    // The same job now passes, because branding turns to overlogo.png when the kit has no logo of
    // its own.
    EXPECT_TRUE(fs::exists(brand(job(clip, true, true, false, "zeta"))));
    // With the logo switched off a missing logo is no error.
    fs::remove(overlays() / "overlogo.png");
    EXPECT_TRUE(fs::exists(brand(job(clip, false, true, false, "zeta"))));
}

TEST_F(Branding, NamesAndPathsWithSpecialCharactersWork)
{
    // Quotes, brackets and the semicolon have a meaning in filter graphs, so the name must not be
    // read as part of one. \xC3\xA9 is one accented letter in UTF-8, and the blank after it ends
    // the hex escape.
    const fs::path weird = make_clip("it's \"quoted\" caf\xC3\xA9 [1];x.mp4", 1.0, true);
    fs::create_directories(root() / "kit 'x'");
    fs::copy_file(overlays() / "Acme_overlogo.png", root() / "kit 'x'" / "Acme_overlogo.png");
    fs::copy_file(overlays() / "Acme_watermark.png", root() / "kit 'x'" / "Acme_watermark.png");
    BrandJob request = job(weird, true, true);
    // The kit's folder has a blank and quotes in its name as well, since the logo and the
    // watermark are opened from there.
    request.overlays_dir = root() / "kit 'x'";
    const fs::path output = brand(request);
    EXPECT_EQ(output.filename().string(), "it's \"quoted\" caf\xC3\xA9 [1];x.mp4");
    EXPECT_TRUE(fs::exists(output));
}

TEST_F(Branding, AMissingVideoIsRefused)
{
    // An empty path and a file that does not exist get the same message.
    for (const fs::path& video : {fs::path(), root() / "nothing.mp4"}) {
        try {
            brand(job(video, true, true));
            FAIL() << "no error";
        } catch (const MediaError& error) {
            EXPECT_STREQ(error.what(), "Select a valid video.");
        }
    }
}

TEST_F(Branding, AStopDuringTheLongStepRemovesEverythingTheRunMade)
{
    // With 30 s of video the last step is far from done when the stop arrives. Both intro steps
    // are over by then, so there are files to remove.
    const fs::path clip = make_clip("long.mp4", 30.0, true);
    const JobContext context{cancel,
                             [this](const std::string& line) {
                                 logged.push_back(line);
                                 if (line == "Concatenating and watermarking") {
                                     cancel.set();
                                 }
                             },
                             [](int, const std::string&) {}};
    try {
        run_brand_pipeline(job(clip, true, true), context);
        FAIL() << "no error";
    } catch (const MediaError& error) {
        EXPECT_STREQ(error.what(), "Process cancelled.");
    }
    const fs::path folder = root() / "clips" / "Branded";
    EXPECT_TRUE(fs::is_directory(folder));
    // The message is built only if the check fails, which means there is an entry to name; on an
    // empty folder the iterator could not be dereferenced.
    EXPECT_TRUE(fs::is_empty(folder)) << "left: " << fs::directory_iterator(folder)->path();
}

struct SoundCase {
    const char* name;
    bool logo;
    double delay;  // where the source's sound starts in the result
};

void PrintTo(const SoundCase& c, std::ostream* os) { *os << c.name; }

class Sound : public Branding, public ::testing::WithParamInterface<SoundCase> {};

// The intro is the first seconds again; the sound starts with the source's
// own picture after it, with silence under the intro.
TEST_P(Sound, StaysWithItsPicture)
{
    // The clip is short enough to serve as its own intro, so the sound is expected 3 s into a
    // result of 3 + 3 = 6 s.
    const fs::path clip = make_clip("talk.mp4", 3.0, true);
    const fs::path output = brand(job(clip, GetParam().logo, true));
    const double video = stream_seconds(output, "video");
    EXPECT_NEAR(video, 3.0 + GetParam().delay, 0.35);
    // Sound as long as the picture shows that the silence is really in the track; without it the
    // sound would end 3 s early.
    EXPECT_NEAR(stream_seconds(output, "audio"), video, 0.35);
    if (GetParam().delay > 0) {
        // The check ends 0.2 s before the intro does, as encoding can smear the start of the tone
        // a little.
        EXPECT_LT(loudest(output, GetParam().delay - 0.2), -60);
    }
    // ffmpeg's sine source has an eighth of full amplitude, about -18 dB, so -30 leaves room for
    // what encoding changes.
    EXPECT_GT(loudest(output, video), -30);
}

INSTANTIATE_TEST_SUITE_P(Cases, Sound,
                         ::testing::Values(SoundCase{"after_the_intro", true, 3.0},
                                           SoundCase{"without_intro_from_the_start", false, 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Branding, AStopKeepsTheEarlierRunsResult)
{
    const fs::path clip = make_clip("clip.mp4", 2.0, true);
    // This run has to finish before the stopping context is used, as both share the fixture's
    // flag.
    const fs::path output = brand(job(clip, true, true));
    const fs::path intro = output.parent_path() / "00_intro_with_logo.mp4";
    const std::string result_bytes = test::read_text(output);
    const std::string intro_bytes = test::read_text(intro);
    const JobContext context{cancel,
                             [this](const std::string& line) {
                                 if (line == "Concatenating and watermarking") {
                                     cancel.set();
                                 }
                             },
                             [](int, const std::string&) {}};
    EXPECT_THROW(run_brand_pipeline(job(clip, true, true), context), MediaError);
    // The bytes must be the same, so the stopped run may not have replaced or shortened the
    // finished files. That no .part file is left shows that its own output is gone too.
    EXPECT_EQ(test::read_text(output), result_bytes);
    EXPECT_EQ(test::read_text(intro), intro_bytes);
    EXPECT_TRUE(part_files(output.parent_path()).empty());
}

// Two videos of one folder branded at once: each run writes files of its own.
TEST_F(Branding, TwoRunsInOneFolderBothFinish)
{
    const std::vector<fs::path> clips{make_clip("a.mp4", 3.0, true), make_clip("b.mp4", 3.0, false)};
    // One slot per thread, sized before the threads start, so they can write without a lock.
    std::vector<std::string> failures(clips.size());
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < clips.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        runs.emplace_back([&, i] {
            CancelFlag own;
            try {
                // Each run gets its own flag and callbacks that do nothing; through brand() both
                // threads would push into the same lists.
                run_brand_pipeline(job(clips[i], true, true),
                                   {own, [](const std::string&) {}, [](int, const std::string&) {}});
            } catch (const std::exception& error) {
                failures[i] = error.what();
            }
        });
    }
    for (std::thread& run : runs) {
        // The results are read only after both threads have ended, and a thread object destroyed
        // without a join would end the program.
        run.join();
    }
    EXPECT_EQ(failures, std::vector<std::string>(clips.size()));
    const fs::path folder = root() / "clips" / "Branded";
    for (const char* name : {"a.mp4", "b.mp4"}) {
        EXPECT_NEAR(get_video_info(folder / name).duration, 6.0, 0.35) << name;
    }
    // Both runs make an intro under this one name, so a single file is left for the two of them.
    EXPECT_TRUE(fs::is_regular_file(folder / "00_intro_with_logo.mp4"));
    EXPECT_FALSE(fs::exists(folder / "intro_temp.mp4"));
    EXPECT_TRUE(part_files(folder).empty());
}

// A source named like one of the run's own files keeps its result.
class WorkingFileNames : public Branding, public ::testing::WithParamInterface<const char*> {};

TEST_P(WorkingFileNames, DoNotTakeTheResult)
{
    const fs::path clip = make_clip(GetParam(), 2.0, false);
    const fs::path output = brand(job(clip, true, true));
    EXPECT_EQ(output, root() / "clips" / "Branded" / GetParam());
    // 4 s is the 2 s intro and the 2 s clip together. An intro left under this name would be only
    // 2 s long.
    EXPECT_NEAR(get_video_info(output).duration, 4.0, 0.35);
}

INSTANTIATE_TEST_SUITE_P(Names, WorkingFileNames, ::testing::Values("intro_temp.mp4", "00_intro_with_logo.mp4"),
                         [](const auto& info) {
                             std::string name = info.param;
                             // Test names may hold only letters, digits and underscores, so the
                             // file name is cut at the dot.
                             return name.substr(0, name.find('.'));
                         });

// H.264 in 4:2:0 takes only even sides: an odd side gets one pixel more.
TEST_F(Branding, AnOddSizeBecomesEven)
{
    // The sides have to become even with and without an intro, as the two ways run different
    // steps. The second turn writes over the clip and the result of the first.
    for (const bool logo : {true, false}) {
        const fs::path output = brand(job(make_clip("odd.mp4", 1.0, true, "testsrc", "321x241"), logo, true));
        const VideoInfo info = get_video_info(output);
        EXPECT_EQ(info.width, 322);
        EXPECT_EQ(info.height, 242);
        EXPECT_NEAR(info.duration, logo ? 2.0 : 1.0, 0.35);
    }
}

}  // namespace
}  // namespace qmr
