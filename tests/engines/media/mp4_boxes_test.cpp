/*
 * Compares read_mp4_movie with ffprobe on files that ffmpeg writes during the test, then feeds it
 * files that are cut, damaged or of another kind. The fixture owns a temporary folder and hands
 * out paths in it: a file is made by a command, its bytes are read back, altered and written under
 * a new name, and the reader is run on the result. The comparison is one parameterised test, run
 * for a list of ffmpeg commands. The rounding of lengths is checked apart from files, with plain
 * numbers. Working ffmpeg and ffprobe programs are needed.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include "core/config/json_io.h"
#include "engines/media/mp4_boxes.h"
#include "engines/media/process.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

constexpr const char* TAG = "Made for the box reader test";

// Files written by the real ffmpeg, made once for the whole program.
class Mp4Files : public ::testing::Test {
protected:
    // GoogleTest calls this once for each suite, so Mp4Files and the suite derived from it each
    // get a fresh folder through the same static pointer. That works because suites run one after
    // the other.
    static void SetUpTestSuite() { dir_ = std::make_unique<QTemporaryDir>(); }
    // Destroying the QTemporaryDir deletes the folder with its files, which therefore must not be
    // used beyond their suite.
    static void TearDownTestSuite() { dir_.reset(); }

    static fs::path folder() { return fs::path(dir_->path().toStdString()); }

    // The name is the key: when the file is there already, it is returned and args are ignored, so
    // within a suite one name must stand for one command. The caller leaves out the output path,
    // which is added last, where ffmpeg expects it.
    static fs::path made(const std::string& name, std::vector<Arg> args)
    {
        const fs::path file = folder() / name;
        if (!fs::exists(file)) {
            args.insert(args.begin(), {"-y", "-v", "error"});
            args.push_back(file);
            run_process(ffmpeg_args(args));
        }
        return file;
    }

    static fs::path with_bytes(const std::string& name, const std::string& bytes)
    {
        const fs::path file = folder() / name;
        // The stream is a temporary that closes at the end of this statement, so the bytes are on
        // file before a reader opens it. An existing file of that name is replaced, and binary
        // mode with a std::string keeps zero bytes.
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }

    static std::string bytes_of(const fs::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    static std::unique_ptr<QTemporaryDir> dir_;
};

std::unique_ptr<QTemporaryDir> Mp4Files::dir_;

struct WrittenCase {
    const char* name;
    std::vector<Arg> args;  // the file's name is added
};

// GoogleTest finds this by the argument's type and shows the name in its messages in place of the
// struct's raw bytes.
void PrintTo(const WrittenCase& c, std::ostream* os) { *os << c.name; }

class WrittenFiles : public Mp4Files, public ::testing::WithParamInterface<WrittenCase> {};

// What the boxes say is what ffprobe says: the same length to the last bit,
// the same kinds of stream in the same order, the picture's size, the tag.
TEST_P(WrittenFiles, ReadAsFfprobeReadsThem)
{
    const fs::path file = made(GetParam().name, GetParam().args);
    const auto movie = read_mp4_movie(file);
    ASSERT_TRUE(movie.has_value());
    const VideoInfo info = get_video_info(file);
    // Compared without a tolerance: the reader has to round exactly as ffprobe prints, which the
    // Mp4Seconds test covers with single numbers.
    EXPECT_EQ(movie->duration, info.duration);
    const Json probe = ffprobe_json(file, "stream=codec_type,width,height:format_tags=comment");
    std::vector<std::string> kinds;
    for (const Json& stream : probe["streams"]) {
        // ffprobe's words are turned into MP4 handler codes. Whatever is not video counts as
        // sound, which is enough because the cases write just these two kinds of stream.
        kinds.push_back(stream["codec_type"].get<std::string>() == "video" ? "vide" : "soun");
    }
    std::vector<std::string> handlers;
    for (const Mp4Track& track : movie->tracks) {
        handlers.push_back(track.handler);
        EXPECT_GT(track.samples, 0u) << track.handler;
    }
    EXPECT_EQ(handlers, kinds);
    // A file with sound alone has no such track, and its size check is skipped.
    if (const Mp4Track* video = movie->first_track("vide")) {
        EXPECT_EQ(video->width, info.width);
        EXPECT_EQ(video->height, info.height);
    }
    const Json tags = probe["format"].value("tags", Json::object());
    // This works in both directions: the tag must be found in the file that carries it and must
    // not be found in the others.
    EXPECT_EQ(movie->mentions(TAG), tags.value("comment", "") == TAG);
}

const std::vector<Arg> SMALL_VIDEO{"-f", "lavfi", "-t", 1, "-i", "testsrc2=size=96x64:rate=30"};
const std::vector<Arg> X264{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};

std::vector<Arg> joined(std::initializer_list<std::vector<Arg>> parts)
{
    std::vector<Arg> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The cases vary the place of the header, the kinds of stream and the timescale. In
// longer_sound.mp4 the picture lasts 1 s and the sound 1.5 s, so a length taken from the picture
// alone would differ from ffprobe's.
INSTANTIATE_TEST_SUITE_P(
    Kinds, WrittenFiles,
    ::testing::Values(
        WrittenCase{"normalised.mp4",
                    joined({SMALL_VIDEO, {"-vf", "fps=24"}, X264, {"-movflags", "+faststart", "-an", "-f", "mp4"}})},
        WrittenCase{"header_at_the_end.mp4",
                    joined({{"-f", "lavfi", "-t", 0.7, "-i", "testsrc2=size=64x48:rate=30000/1001"}, X264})},
        WrittenCase{"tagged.mp4", joined({SMALL_VIDEO, X264, {"-metadata", std::string("comment=") + TAG}})},
        WrittenCase{"longer_sound.mp4",
                    joined({SMALL_VIDEO, {"-f", "lavfi", "-i", "sine=duration=1.5"}, X264, {"-c:a", "aac"}})},
        WrittenCase{"music.m4a", {"-f", "lavfi", "-i", "sine=duration=2.3:sample_rate=44100", "-c:a", "aac"}},
        WrittenCase{"one_frame.mp4", joined({SMALL_VIDEO, X264, {"-frames:v", 1}})},
        // 515/600 s: rounded down to 0.858333.
        WrittenCase{"odd_timescale.mov",
                    joined({{"-f", "lavfi", "-t", 0.9, "-i", "testsrc2=size=64x48:rate=7"},
                            {"-c:v", "mpeg4", "-movie_timescale", 600, "-video_track_timescale", 7}})},
        // 0.714285... s: ffprobe rounds it up to 0.714286.
        WrittenCase{"sevenths.mp4", joined({{"-f", "lavfi", "-t", 0.7, "-i", "testsrc2=size=64x48:rate=30000/1001"},
                                            X264,
                                            {"-movie_timescale", 7}})}),
    [](const ::testing::TestParamInfo<WrittenCase>& info) {
        std::string name = info.param.name;
        // Test names may not contain a dot, so "music.m4a" becomes "music". What stands before the
        // dot must therefore differ between the cases.
        return name.substr(0, name.find('.'));
    });

// A file the reader cannot take whole is left to ffprobe: none of these
// may be read as a movie.
TEST_F(Mp4Files, RefusesWhatItCannotReadWhole)
{
    // With +faststart the header stands before the media data, without it behind. Cutting the end
    // thus hits the media data in one file and the header in the other.
    const fs::path whole = made("whole.mp4", joined({SMALL_VIDEO, X264, {"-movflags", "+faststart"}}));
    const fs::path late = made("late.mp4", joined({SMALL_VIDEO, X264}));
    const std::string faststart = bytes_of(whole);
    const std::string header_last = bytes_of(late);
    const struct {
        const char* name;
        fs::path file;
    } cases[] = {
        {"a missing file", folder() / "missing.mp4"},
        {"an empty file", with_bytes("empty.mp4", "")},
        {"a text file", with_bytes("notes.mp4", "These are not the clips you are looking for.\n")},
        {"media data cut short", with_bytes("cut.mp4", faststart.substr(0, faststart.size() / 2))},
        {"the header cut off", with_bytes("cut_header.mp4", header_last.substr(0, header_last.size() - 40))},
        {"a header box cut short", with_bytes("cut_moov.mp4", faststart.substr(0, 200))},
        {"fragments", made("fragments.mp4", joined({SMALL_VIDEO, X264, {"-movflags", "frag_keyframe+empty_moov"}}))},
        {"Matroska named .mp4", made("matroska.mp4", joined({SMALL_VIDEO, X264, {"-f", "matroska"}}))},
        {"a picture", made("picture.mp4",
                           {"-f", "lavfi", "-i", "color=c=red:s=8x8", "-frames:v", 1, "-f", "image2", "-c:v", "png"})},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(read_mp4_movie(c.file).has_value()) << c.name;
    }
}

// A damaged header is read without a step outside the file's bytes (the
// sanitizer runs see any): every byte of the header in turn made 0xFF, or
// 0x00, and the file cut at every length, read to an answer.
TEST_F(Mp4Files, DamagedHeadersAreReadSafely)
{
    const std::string whole = bytes_of(made("small.mp4", joined({SMALL_VIDEO, X264, {"-movflags", "+faststart"}})));
    // The damage covers the first 4096 bytes, or the whole file if it is shorter; the header is
    // among them because +faststart puts it near the front.
    const std::size_t header = std::min<std::size_t>(whole.size(), 4096);
    const fs::path damaged = folder() / "damaged.mp4";
    int read = 0;
    for (std::size_t at = 0; at < header; ++at) {
        for (const char value : {'\xFF', '\x00'}) {
            std::string bytes = whole;
            bytes[at] = value;
            with_bytes(damaged.filename().string(), bytes);
            // A changed byte may leave the file readable or not, so neither answer is an error
            // here; the answers are merely counted.
            read += read_mp4_movie(damaged).has_value() ? 1 : 0;
        }
        with_bytes(damaged.filename().string(), whole.substr(0, at));
        // A cut at n keeps bytes 0 to n-1, so at least one byte is lost each time, and the cut at
        // 0 leaves an empty file.
        EXPECT_FALSE(read_mp4_movie(damaged).has_value()) << "cut at " << at;
    }
    // Most single bytes are in places the reader never looks at.
    EXPECT_GT(read, 0);
}

struct SecondsCase {
    std::uint64_t duration;
    std::uint32_t timescale;
    // Empty when no length can be given.
    std::optional<double> seconds;
};

TEST(Mp4Seconds, RoundToTheMicrosecondAsFfprobePrints)
{
    // 2/3 s is 666666.67 microseconds and becomes 0.666667, while 1/4000000 s is a quarter of a
    // microsecond and becomes 0. A day at 90000 ticks is 7776000000, more than 32 bits hold, hence
    // the ull. A timescale of zero and the largest 64-bit duration must give no value.
    const SecondsCase cases[] = {
        {3000, 1000, 3.0},      {1, 3, 0.333333},         {2, 3, 0.666667},
        {1, 2000000, 0.000001},  // half a microsecond rounds up
        {1, 4000000, 0.0},      {21084, 1000, 21.084},    {90000ull * 3600 * 24, 90000, 86400.0},
        {5, 0, std::nullopt},   {~0ull, 1, std::nullopt},
    };
    for (const SecondsCase& c : cases) {
        EXPECT_EQ(mp4_seconds(c.duration, c.timescale), c.seconds) << c.duration << "/" << c.timescale;
    }
}

}  // namespace
}  // namespace qmr
