#pragma once

// The pure parts of Encode Merge: names, filter graphs and the text rules of
// ffmpeg's filter graphs. No file or process is touched here.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engines/encode_brand/brand_kits.h"

#include "core/base/text.h"

namespace qmr {

// Whitespace as people see it: the ASCII blanks and line ends and the
// Unicode space characters.
std::string trim_whitespace(std::string_view text);

// How many characters (not bytes) a UTF-8 text holds.
std::size_t character_count(std::string_view text);

// A text made fit for a file name: trimmed, each whitespace character
// replaced by "_", the characters \ / : * ? " < > | removed; "merged" when
// nothing is left.
std::string safe_name(std::string_view text);

// The normalising encode's video filter: drop `truncate` frames, cover the
// frame, crop its centre, convert the frame rate.
std::string encode_filter(int width, int height, int fps, int truncate);

// A text as one option value of a filter in a filter graph: escaped for the
// option parser (\ ' :) and then quoted for the graph parser, so that the
// value reaches the filter exactly as given, whatever it holds.
std::string filter_graph_value(std::string_view text);

// A title as drawtext's text: its own backslashes and "%" escaped so that
// text expansion prints them, then made a filter graph value.
std::string drawtext_text_value(std::string_view title);

// Where the branded first clip's logo and title go.
struct TitleLayout {
    int logo_width = 0;   // TW
    int logo_height = 0;  // TH
    int logo_x = 0;       // LX
    int logo_y = 0;       // LY
    int title_y = 0;      // TY
    int font_size = 0;    // FS
};

// The logo three quarters of the shorter side wide, centred with its centre
// at 60 % of the height; the title's top at 20 % of the height.
TitleLayout title_layout(int width, int height, PixelSize logo);

// The branded first clip's graph: input 0 the clip, input 1 the logo; the
// title in #E8E0E0 with a black shadow, drawn with `font`; output "[outv]".
std::string title_graph(const TitleLayout& layout, std::string_view title, const std::filesystem::path& font);

// Crossfade length in seconds: cross_x frames at fps, at least 0.05 s and at
// least one frame.
double crossfade_seconds(int cross_x, int fps);

// The crossfade chain over clips of the given durations; each fade starts
// `fade` seconds before the end of what is joined so far. A fade never lasts
// longer than the clip it fades into, nor than what is joined before it:
// ffmpeg's crossfade waits for frames that never come when a clip ends
// within its fade.
struct CrossfadeGraph {
    std::string graph;
    std::string output_label;  // "[x{n-1}]"
    double duration = 0.0;     // the length of the joined video
    // The joins (k = 1..n-1) whose fade was made shorter, and its length.
    std::vector<std::pair<std::size_t, double>> shortened;
};
CrossfadeGraph crossfade_graph(const std::vector<double>& durations, double fade);

// The music graph: input 1's first audio stream looped without end, cut to
// the video's length, at 80 % volume, faded in and out over 5 s.
std::string audio_graph(double video_seconds);

}  // namespace qmr
