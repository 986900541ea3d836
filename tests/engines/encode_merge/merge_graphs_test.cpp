// The pure parts of Encode Merge: names, graph texts and the escaping of
// values inside filter graphs; titles are also drawn into real frames.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/platform.h"
#include "engines/encode_merge/merge_graphs.h"
#include "engines/media/process.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// Compares what the merge helpers return with exact expected strings and numbers, mostly in tables
// whose case name becomes part of the test name. Quoting is checked first on single values, then
// inside whole graphs, and at the end by letting ffmpeg draw titles and comparing the pixels.
// TextCase serves four suites; the last of them leaves the expected text empty, because its
// reference is a second rendering. The rendering tests write their files under the fixture's
// root().
struct TextCase {
    const char* name;
    std::string input;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be shown as raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// The result becomes part of the test name, so names must be unique within a table and use only
// ASCII letters, digits and underscores.
std::string case_name(const testing::TestParamInfo<TextCase>& info) { return info.param.name; }

class SafeNames : public testing::TestWithParam<TextCase> {};

TEST_P(SafeNames, KeepOnlyWhatAFileNameCanHold) { EXPECT_EQ(safe_name(GetParam().input), GetParam().expected); }

// Whitespace at the ends is dropped, while each inner whitespace character becomes one underscore,
// so two spaces give two. Forbidden characters vanish without a substitute, and a name with
// nothing left falls back to "merged". The Unicode case has a no-break space in front, an em space
// in the middle and an ideographic space at the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafeNames,
    testing::Values(TextCase{"outer_spaces_trimmed_inner_replaced_one_for_one", "  two  words  ", "two__words"},
                    TextCase{"forbidden_characters_removed", "a\\b/c:d*e?f\"g<h>i|j", "abcdefghij"},
                    TextCase{"only_forbidden_gives_merged", "<>:?*", "merged"},
                    TextCase{"empty_gives_merged", "   ", "merged"},
                    TextCase{"tabs_and_line_ends_are_whitespace", "a\tb\nc", "a_b_c"},
                    TextCase{"unicode_spaces_count", "\xC2\xA0x\xE2\x80\x83y\xE3\x80\x80", "x_y"},
                    TextCase{"letters_beyond_ascii_kept", "Zo\xC3\xAB caf\xC3\xA9", "Zo\xC3\xAB_caf\xC3\xA9"},
                    TextCase{"apostrophe_and_brackets_kept", "Tom's [day]", "Tom's_[day]"}),
    case_name);

class GraphValues : public testing::TestWithParam<TextCase> {};

// The value is read twice: the graph parser strips the quotes, then the filter's option parser
// handles backslash, colon and apostrophe.
TEST_P(GraphValues, QuoteForBothParsers) { EXPECT_EQ(filter_graph_value(GetParam().input), GetParam().expected); }

// An apostrophe cannot stand inside single quotes, so the quote is closed, an escaped apostrophe
// added and the quote reopened. Tom's becomes 'Tom\'\''s'; the graph parser turns that into Tom\'s
// and the option parser into Tom's. Brackets, commas and semicolons matter to the graph parser
// alone, so the quotes are enough for them.
INSTANTIATE_TEST_SUITE_P(
    Cases, GraphValues,
    testing::Values(TextCase{"plain", "plain text", "'plain text'"},
                    TextCase{"windows_font_path", "C:/Windows/Fonts/times.ttf", "'C\\:/Windows/Fonts/times.ttf'"},
                    TextCase{"apostrophe", "Tom's", "'Tom\\'\\''s'"}, TextCase{"backslash", "a\\b", "'a\\\\b'"},
                    TextCase{"graph_separators_stay_inside_quotes", "[x],y;z=1", "'[x],y;z=1'"},
                    TextCase{"empty", "", "''"}),
    case_name);

class DrawtextTexts : public testing::TestWithParam<TextCase> {};

// The text option of drawtext has a third reader, the expansion of %{...}, so percent signs and
// backslashes need one more level than in filter_graph_value.
TEST_P(DrawtextTexts, EscapeExpansionToo) { EXPECT_EQ(drawtext_text_value(GetParam().input), GetParam().expected); }

// A single backslash ends up as four: the option parser halves them to two and the expansion to
// one. For 100% the value '100\\%' reaches the expansion as 100\%, which draws a plain percent
// sign.
INSTANTIATE_TEST_SUITE_P(Cases, DrawtextTexts,
                         testing::Values(TextCase{"percent", "100%", "'100\\\\%'"},
                                         TextCase{"expansion_function", "%{pts}", "'\\\\%{pts}'"},
                                         TextCase{"backslash", "a\\b", "'a\\\\\\\\b'"},
                                         TextCase{"colon", "Part 2: Rain", "'Part 2\\: Rain'"}),
                         case_name);

TEST(EncodeFilter, ScalesToCoverCropsAndConvertsTheRate)
{
    // "increase" makes both sides at least as large as the target, so the crop always has enough
    // pixels. A 1920x1080 picture becomes 1536 high and about 2731 wide before its sides are cut.
    // With 0 frames to skip there is no trim at all.
    EXPECT_EQ(encode_filter(1536, 1536, 24, 0),
              "scale=1536:1536:force_original_aspect_ratio=increase,crop=1536:1536,fps=24");
    // Skipping 5 drops frames 0 to 4. Trim leaves the old timestamps in place, so setpts has to
    // move the first kept frame back to zero.
    EXPECT_EQ(encode_filter(1280, 720, 30, 5),
              "trim=start_frame=5,setpts=PTS-STARTPTS,"
              "scale=1280:720:force_original_aspect_ratio=increase,crop=1280:720,fps=30");
}

struct LayoutCase {
    const char* name;
    int width;
    int height;
    PixelSize logo;
    TitleLayout expected;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class TitleLayouts : public testing::TestWithParam<LayoutCase> {};

TEST_P(TitleLayouts, PlaceLogoAndTitle)
{
    // The fields are compared one by one, so a failure tells which of them is off.
    const TitleLayout got = title_layout(GetParam().width, GetParam().height, GetParam().logo);
    const TitleLayout& want = GetParam().expected;
    EXPECT_EQ(got.logo_width, want.logo_width);
    EXPECT_EQ(got.logo_height, want.logo_height);
    EXPECT_EQ(got.logo_x, want.logo_x);
    EXPECT_EQ(got.logo_y, want.logo_y);
    EXPECT_EQ(got.title_y, want.title_y);
    EXPECT_EQ(got.font_size, want.font_size);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TitleLayouts,
    testing::Values(LayoutCase{"worked_example", 1536, 1536, {1000, 400}, {1152, 460, 192, 691, 307, 61}},
                    // The shorter side sets the logo's width; small frames keep a 30 px title.
                    LayoutCase{"landscape", 1280, 720, {1000, 400}, {540, 216, 370, 324, 144, 51}},
                    LayoutCase{"portrait_small", 96, 160, {1000, 400}, {72, 28, 12, 82, 32, 30}}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(TitleGraph, IsTheSpecifiedGraphWithQuotedValues)
{
    const TitleLayout layout = title_layout(1536, 1536, {1000, 400});
    // Input 0 is the background and input 1 the logo. The scaled logo is laid over the background
    // first, and the title is drawn on the result. The x position stays an expression because the
    // width of the text is known only to drawtext.
    EXPECT_EQ(title_graph(layout, "Tom's day", "C:/Windows/Fonts/times.ttf"),
              "[1:v]scale=1152:460[logo];[0:v][logo]overlay=192:691:format=auto[v1];"
              "[v1]drawtext=fontfile='C\\:/Windows/Fonts/times.ttf':text='Tom\\'\\''s day':fontcolor=#E8E0E0:"
              "fontsize=61:x=(w-text_w)/2:y=307:shadowcolor=black:shadowx=3:shadowy=3[outv]");
}

// Durations are in seconds but cross_x is in frames, which crossfade_seconds converts with fps.
// The last field is the length of the joined result.
struct CrossfadeCase {
    const char* name;
    std::vector<double> durations;
    int cross_x;
    int fps;
    std::string graph;
    double duration;
};

void PrintTo(const CrossfadeCase& c, std::ostream* os) { *os << c.name; }

class Crossfades : public testing::TestWithParam<CrossfadeCase> {};

TEST_P(Crossfades, StartEachFadeBeforeTheEndOfWhatIsJoined)
{
    const CrossfadeGraph chain =
        crossfade_graph(GetParam().durations, crossfade_seconds(GetParam().cross_x, GetParam().fps));
    EXPECT_EQ(chain.graph, GetParam().graph);
    // Joining n clips takes n - 1 fades, and each one feeds its label into the next, so three
    // clips end in [x2].
    EXPECT_EQ(chain.output_label, "[x" + std::to_string(GetParam().durations.size() - 1) + "]");
    EXPECT_NEAR(chain.duration, GetParam().duration, 1e-9);
}

// Each offset is the length joined so far minus the fade. With 10 / 24 = 0.416667 the first fade
// starts at 5 - 0.416667 = 4.583333; the joined length is then 9.583333, so the second starts at
// 9.166667. Each fade is limited on its own: in the one-frame case the first shrinks to 1/12 s,
// while the next keeps its full 0.25 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, Crossfades,
    testing::Values(CrossfadeCase{"worked_example",
                                  {5, 5, 5},
                                  10,
                                  24,
                                  "[0:v][1:v]xfade=transition=fade:duration=0.416667:offset=4.583333[x1];"
                                  "[x1][2:v]xfade=transition=fade:duration=0.416667:offset=9.166667[x2]",
                                  15 - 2 * 10.0 / 24},
                    CrossfadeCase{"cross_x_zero_still_fades_50_ms",
                                  {1, 1.5},
                                  0,
                                  24,
                                  "[0:v][1:v]xfade=transition=fade:duration=0.050000:offset=0.950000[x1]",
                                  2.45},
                    CrossfadeCase{"first_clip_shorter_than_the_fade_fades_over_its_length",
                                  {0.2, 2},
                                  12,
                                  24,
                                  "[0:v][1:v]xfade=transition=fade:duration=0.200000:offset=0.000000[x1]",
                                  2},
                    // A fade longer than the clip it fades into waits for
                    // frames that never come.
                    CrossfadeCase{"one_frame_clip_gets_a_one_frame_fade",
                                  {2, 1.0 / 12, 2},
                                  3,
                                  12,
                                  "[0:v][1:v]xfade=transition=fade:duration=0.083333:offset=1.916667[x1];"
                                  "[x1][2:v]xfade=transition=fade:duration=0.250000:offset=1.750000[x2]",
                                  3.75}),
    [](const testing::TestParamInfo<CrossfadeCase>& info) { return std::string(info.param.name); });

TEST(Crossfades, LengthIsFramesAtTheRateAndAtLeast50MsAndOneFrame)
{
    // One frame at 24 fps lasts about 42 ms, so the 50 ms minimum decides here.
    EXPECT_DOUBLE_EQ(crossfade_seconds(0, 24), 0.05);
    EXPECT_DOUBLE_EQ(crossfade_seconds(1, 60), 0.05);
    EXPECT_DOUBLE_EQ(crossfade_seconds(12, 24), 0.5);
    EXPECT_DOUBLE_EQ(crossfade_seconds(3, 0), 3.0);  // a rate of 0 counts as 1
    // Never shorter than a frame: a shorter fade drops the clips after it.
    EXPECT_DOUBLE_EQ(crossfade_seconds(0, 12), 1.0 / 12);
    EXPECT_DOUBLE_EQ(crossfade_seconds(0, 1), 1.0);
}

TEST(AudioGraph, LoopsTrimsAndFades)
{
    // The loop is endless, so atrim must come after it to give the sound an end. The fade-out
    // starts five seconds before that end, 12.5 - 5 = 7.5.
    EXPECT_EQ(audio_graph(12.5),
              "[1:a]aloop=loop=-1:size=2e+09,atrim=0:12.500000,volume=0.8,"
              "afade=t=in:st=0:d=5,afade=t=out:st=7.500000:d=5[audio]");
    // 3 - 5 would be negative, so the start of the fade-out is held at 0 and both fades run over
    // the same three seconds.
    EXPECT_EQ(audio_graph(3),
              "[1:a]aloop=loop=-1:size=2e+09,atrim=0:3.000000,volume=0.8,"
              "afade=t=in:st=0:d=5,afade=t=out:st=0.000000:d=5[audio]");
}

TEST(TextRules, TrimAndCountCharacters)
{
    EXPECT_EQ(trim_whitespace("\xC2\xA0 Zo\xC3\xAB \t"), "Zo\xC3\xAB");
    // Characters are counted, not bytes: these three letters take four bytes in UTF-8.
    EXPECT_EQ(character_count("Zo\xC3\xAB"), 3u);
    EXPECT_EQ(character_count("\xCE\x91\xCE\xB2"), 2u);  // two Greek letters, four bytes
    // The literal is split because a hex escape takes every hex digit that follows, so the "a"
    // would otherwise become part of it.
    EXPECT_EQ(character_count("\xFF"
                              "a"),
              2u);  // a stray byte is one character
}

TEST(SerifFont, IsFoundThroughFontconfig)
{
    const auto font = platform::serif_font_file();
    // Fatal on purpose, since the path is dereferenced right below. The test needs one of the two
    // font families installed.
    ASSERT_TRUE(font.has_value());
    EXPECT_TRUE(fs::is_regular_file(*font));
    const std::string name = font->filename().string();
    // rfind with position 0 is a prefix test, so any style of either family passes.
    EXPECT_TRUE(name.rfind("LiberationSerif", 0) == 0 || name.rfind("DejaVuSerif", 0) == 0) << name;
}

// Each title drawn by the branded clip's graph must give exactly the frame
// that drawtext gives for the same text read from a file without any
// expansion: the title appears as typed.
class TitleFrames : public test::TempRootTest, public testing::WithParamInterface<TextCase> {
protected:
    // Shared by the background source, the layout and the size check: one rgb24 frame has 480 *
    // 160 * 3 = 230400 bytes.
    static constexpr int WIDTH = 480;
    static constexpr int HEIGHT = 160;

    // Renders the first frame and returns its bytes. Raw video has neither header nor compression,
    // so equal strings mean equal pixels. The input order has to match the graph, with the
    // background as 0 and the logo as 1, and the graph must end in [outv].
    std::string render(const std::string& graph, const std::string& name)
    {
        const fs::path frame = root() / (name + ".rgb");
        run_process(ffmpeg_args({"-y",
                                 "-v",
                                 "error",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "color=c=gray:s=" + std::to_string(WIDTH) + "x" + std::to_string(HEIGHT) + ":d=0.2",
                                 "-i",
                                 logo(),
                                 "-filter_complex",
                                 graph,
                                 "-map",
                                 "[outv]",
                                 "-frames:v",
                                 "1",
                                 "-f",
                                 "rawvideo",
                                 "-pix_fmt",
                                 "rgb24",
                                 frame}));
        return test::read_text(frame);
    }
    fs::path logo()
    {
        const fs::path path = root() / "logo.png";
        // Made on first use and then shared by all renderings of a test. Its 100x40 size must
        // agree with the one passed to title_layout.
        if (!fs::exists(path)) {
            run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=100x40,format=rgba",
                                     "-frames:v", "1", path}));
        }
        return path;
    }
};

TEST_P(TitleFrames, ShowTheTitleAsTyped)
{
    const auto font = platform::serif_font_file();
    ASSERT_TRUE(font.has_value());
    const std::string& title = GetParam().input;
    const TitleLayout layout = title_layout(WIDTH, HEIGHT, {100, 40});
    const std::string graph = title_graph(layout, title, *font);

    const fs::path text_file = root() / "title.txt";
    test::write_text(text_file, title);
    std::string reference = graph;
    // Must reproduce the option exactly as title_graph wrote it, or the search below finds nothing
    // and the test stops.
    const std::string text_option = ":text=" + drawtext_text_value(title);
    const auto at = reference.find(text_option);
    ASSERT_NE(at, std::string::npos);
    // Only the source of the text changes; font, size, position and shadow stay the same, so a
    // difference in pixels can come only from the escaping. A path is not expanded, hence the
    // plain filter_graph_value.
    reference.replace(at, text_option.size(),
                      ":textfile=" + filter_graph_value(platform::utf8_of(text_file)) + ":expansion=none");

    const std::string drawn = render(graph, "drawn");
    // Without this check two empty outputs would count as equal.
    ASSERT_EQ(drawn.size(), std::size_t{WIDTH * HEIGHT * 3});
    // Compared inside EXPECT_TRUE so that a failure prints the title and not two whole frames of
    // binary data.
    EXPECT_TRUE(drawn == render(reference, "reference")) << "the title was not drawn as typed: " << title;
    // Guards against a match between two frames that both lack the title.
    EXPECT_FALSE(drawn == render(title_graph(layout, "", *font), "blank")) << "no title drawn";
}

// The cases aim at places where one level of escaping could swallow or end another, such as a
// backslash right before the closing quote.
INSTANTIATE_TEST_SUITE_P(
    Titles, TitleFrames,
    testing::Values(TextCase{"apostrophe", "Tom's day", ""}, TextCase{"colon", "Part 2: Rain", ""},
                    TextCase{"apostrophe_and_colon", "Tom's day: Part 2", ""}, TextCase{"percent", "100% rain", ""},
                    TextCase{"expansion_text", "%{pts} %{n}", ""}, TextCase{"backslashes", "a\\b \\' \\\\", ""},
                    TextCase{"trailing_backslash", "end\\", ""}, TextCase{"double_quotes", "say \"hi\"", ""},
                    TextCase{"separators", "a,b;c", ""}, TextCase{"brackets_and_equals", "[draft] x=1", ""},
                    TextCase{"letters_beyond_ascii",
                             "Zo\xC3\xAB caf\xC3\xA9 \xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1", ""},
                    TextCase{"everything", "It's 50%: [a,b;c=d] \"\\\"", ""}),
    case_name);

}  // namespace
}  // namespace qmr
