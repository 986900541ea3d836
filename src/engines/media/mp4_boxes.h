#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmr {

// One track of an MP4 file as its boxes describe it.
struct Mp4Track {
    std::string handler;  // "vide", "soun", ...
    int width = 0;        // of the first sample description; 0 for a track without pictures
    int height = 0;
    std::uint64_t samples = 0;
};

// What an MP4 (ISO base media, QuickTime) file says of itself in its boxes,
// read in a few small reads instead of starting ffprobe: the movie's length
// as ffprobe gives it for such a file, its tracks, and every byte outside
// the media data (where its metadata lives).
struct Mp4Movie {
    double duration = 0;  // seconds, as ffprobe's "format=duration" reads
    std::vector<Mp4Track> tracks;
    std::string header_bytes;

    // Whether `text` stands anywhere outside the media data: in a tag, a
    // description, a box of its own. Without it no tag of the file holds it.
    bool mentions(std::string_view text) const { return header_bytes.find(text) != std::string::npos; }
    const Mp4Track* first_track(std::string_view handler) const;
};

// The movie of `file`, or none when the file is not an MP4 that this reads
// whole: no movie box or movie header, a fragmented file, a box that runs
// past the file's end, no media data, a header larger than 64 MB. The
// caller asks ffprobe then.
std::optional<Mp4Movie> read_mp4_movie(const std::filesystem::path& file);

// The length ffprobe gives a movie of `duration` units of `timescale` per
// second: rounded to whole microseconds and printed with six decimals. None
// for a length ffprobe could not hold.
std::optional<double> mp4_seconds(std::uint64_t duration, std::uint32_t timescale);

}  // namespace qmr
