/*
 * Builds the strings and numbers that describe ffmpeg's work for a merge; nothing here runs ffmpeg
 * or opens a file. Text is walked one UTF-8 character at a time for trimming, counting and file
 * names. Free text bound for a graph passes through a chain of escapes, innermost reader first,
 * because ffmpeg peels them off in the opposite order. The other functions turn sizes, frame
 * counts and durations into layouts and filter graphs. No state is kept between calls.
 */
#include "engines/encode_merge/merge_graphs.h"
#include "core/base/text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/base/platform.h"

namespace qmr {

namespace {

// One character of a UTF-8 text: its code point and its bytes. A byte that
// starts no valid sequence is a character of its own (code point -1).
struct Character {
    long code = -1;
    std::size_t size = 1;
};

// `at` must lie inside the text. The lead byte gives the length and the top bits, and each
// following byte adds six more: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9. The size is at
// least 1 even for a broken sequence, so loops that step by it always end.
Character character_at(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    if (first < 0x80) {
        return {first, 1};
    }
    std::size_t size = 0;
    long code = 0;
    if ((first & 0xE0) == 0xC0) {
        size = 2;
        code = first & 0x1F;
    } else if ((first & 0xF0) == 0xE0) {
        size = 3;
        code = first & 0x0F;
    } else if ((first & 0xF8) == 0xF0) {
        size = 4;
        code = first & 0x07;
    } else {
        return {};
    }
    // A sequence cut off by the end of the text counts as a single stray byte, which keeps the
    // loop below from reading past the end.
    if (at + size > text.size()) {
        return {};
    }
    for (std::size_t i = 1; i < size; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return {};
        }
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    return {code, size};
}

// The -1 of a stray byte matches no range, so such bytes are kept as ordinary characters.
bool is_whitespace(long code)
{
    return (code >= 0x09 && code <= 0x0D) || (code >= 0x1C && code <= 0x20) || code == 0x85 || code == 0xA0 ||
           code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 || code == 0x202F ||
           code == 0x205F || code == 0x3000;
}

std::string n(int value) { return std::to_string(value); }

int truncated(double value) { return static_cast<int>(std::trunc(value)); }

}  // namespace

std::string trim_whitespace(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen = false;
    for (std::size_t at = 0; at < text.size();) {
        const Character c = character_at(text, at);
        if (!is_whitespace(c.code)) {
            if (!seen) {
                begin = at;
                seen = true;
            }
            // Moves on with each non-blank character, so inner blanks stay and trailing ones fall
            // away: " a b " ends with begin 1 and end 4, giving "a b".
            end = at + c.size;
        }
        at += c.size;
    }
    return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::size_t character_count(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += character_at(text, at).size) {
        ++count;
    }
    return count;
}

std::string safe_name(std::string_view text)
{
    const std::string trimmed = trim_whitespace(text);
    std::string name;
    for (std::size_t at = 0; at < trimmed.size();) {
        const Character c = character_at(trimmed, at);
        if (is_whitespace(c.code)) {
            name += '_';
        } else if (c.size != 1 || std::string_view("\\/:*?\"<>|").find(trimmed[at]) == std::string_view::npos) {
            // The forbidden characters are all ASCII, so longer characters are kept without a
            // lookup.
            name.append(trimmed, at, c.size);
        }
        at += c.size;
    }
    return name.empty() ? "merged" : name;
}

std::string encode_filter(int width, int height, int fps, int truncate)
{
    std::string filter;
    // Trimming comes before the fps filter, so `truncate` counts frames of the source. Trimmed
    // frames keep their old timestamps; setpts makes them start at zero again.
    if (truncate > 0) {
        filter = "trim=start_frame=" + n(truncate) + ",setpts=PTS-STARTPTS,";
    }
    // A 1920x1080 clip for 1536x1536 is scaled to about 2731x1536, then cropped at the sides, so
    // there are no bars and no distortion.
    return filter + "scale=" + n(width) + ":" + n(height) + ":force_original_aspect_ratio=increase,crop=" + n(width) +
           ":" + n(height) + ",fps=" + n(fps);
}

// The graph parser reads the value first and the option parser second, so the quoting has to go on
// last. The title it's becomes it\'s and then 'it\'\''s'.
std::string filter_graph_value(std::string_view text)
{
    // The option parser reads a value up to the next unescaped ":" and takes
    // a backslash as "the next character as it is".
    std::string option;
    for (char c : text) {
        if (c == '\\' || c == '\'' || c == ':') {
            option += '\\';
        }
        option += c;
    }
    // The graph parser takes everything between single quotes as it is
    // (brackets, commas and semicolons included); a quote itself is written
    // by closing the quotes, an escaped quote, and opening them again.
    std::string quoted = "'";
    for (char c : option) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string drawtext_text_value(std::string_view title)
{
    // drawtext expands "%{...}" and takes a backslash as "the next character
    // as it is"; escaping both prints the title as typed.
    std::string text;
    for (char c : title) {
        if (c == '\\' || c == '%') {
            text += '\\';
        }
        text += c;
    }
    // The backslashes added above are themselves escaped here, so they survive until drawtext
    // reads them: 50% becomes 50\% and then '50\\%'.
    return filter_graph_value(text);
}

// `logo.width` must not be zero, as it divides. For 1536x1536 and a 1000x500 logo: logo 1152x576
// at (192, 633), title at 307, font size 61.
TitleLayout title_layout(int width, int height, PixelSize logo)
{
    TitleLayout layout;
    layout.logo_width = truncated(std::min(width, height) * 0.75);
    layout.logo_height =
        truncated(static_cast<double>(static_cast<long long>(layout.logo_width) * logo.height) / logo.width);
    layout.logo_x = truncated((width - layout.logo_width) / 2.0);
    layout.logo_y = truncated(height * 0.6 - layout.logo_height / 2.0);
    layout.title_y = truncated(height * 0.2);
    layout.font_size = std::max(30, truncated(width / 25.0));
    return layout;
}

// The font path needs the same escaping as the title, since the colon of a Windows drive would
// otherwise end the option.
std::string title_graph(const TitleLayout& layout, std::string_view title, const std::filesystem::path& font)
{
    return "[1:v]scale=" + n(layout.logo_width) + ":" + n(layout.logo_height) +
           "[logo];[0:v][logo]overlay=" + n(layout.logo_x) + ":" + n(layout.logo_y) +
           ":format=auto[v1];[v1]drawtext=fontfile=" + filter_graph_value(platform::utf8_of(font)) +
           ":text=" + drawtext_text_value(title) + ":fontcolor=#E8E0E0:fontsize=" + n(layout.font_size) +
           ":x=(w-text_w)/2:y=" + n(layout.title_y) + ":shadowcolor=black:shadowx=3:shadowy=3[outv]";
}

double crossfade_seconds(int cross_x, int fps)
{
    // ffmpeg's crossfade ends the joined video after the first clip when the
    // fade is shorter than one frame, as 50 ms is below 20 fps.
    const double rate = std::max(1, fps);
    // 10 frames at 24 fps give about 0.417 s; 0 frames give 0.05 s at 60 fps but 0.1 s at 10 fps.
    return std::max({0.05, cross_x / rate, 1.0 / rate});
}

// Each join overlaps the two sides by its fade, so clips of 5, 4 and 3 s with a 0.5 s fade start
// fading at 4.5 and 8 s and last 11 s. A single clip leaves the graph empty, with the input
// "[0:v]" as its label.
CrossfadeGraph crossfade_graph(const std::vector<double>& durations, double fade)
{
    CrossfadeGraph result;
    if (durations.empty()) {
        return result;
    }
    std::string current = "[0:v]";
    double elapsed = durations[0];
    for (std::size_t k = 1; k < durations.size(); ++k) {
        // With 5 s joined so far and a next clip of 0.2 s, a 0.5 s fade shrinks to 0.2 s and
        // starts at 4.8 s.
        const double join_fade = std::min({fade, durations[k], elapsed});
        if (join_fade < fade) {
            result.shortened.emplace_back(k, join_fade);
        }
        const double offset = std::max(0.0, elapsed - join_fade);
        const std::string label = "[x" + std::to_string(k) + "]";
        if (k > 1) {
            result.graph += ";";
        }
        result.graph += current + "[" + std::to_string(k) +
                        ":v]xfade=transition=fade:duration=" + six_decimals(join_fade) +
                        ":offset=" + six_decimals(offset) + label;
        current = label;
        elapsed = offset + durations[k];
    }
    result.output_label = current;
    result.duration = elapsed;
    return result;
}

// The endless loop needs atrim to stop it. A 60 s video fades out from 55 s; one shorter than 5 s
// starts its fade-out at 0, on top of the fade-in.
std::string audio_graph(double video_seconds)
{
    return "[1:a]aloop=loop=-1:size=2e+09,atrim=0:" + six_decimals(video_seconds) +
           ",volume=0.8,afade=t=in:st=0:d=5,afade=t=out:st=" + six_decimals(std::max(0.0, video_seconds - 5)) +
           ":d=5[audio]";
}

}  // namespace qmr
