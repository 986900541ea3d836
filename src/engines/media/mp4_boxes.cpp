#include "engines/media/mp4_boxes.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

#include "core/base/text.h"
#include "core/base/values.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

// Everything of a file but its media data is read; a header this large is
// not one this reads (ffprobe is asked instead).
constexpr std::uint64_t MP4_HEADER_LIMIT = 64ull * 1024 * 1024;
constexpr std::uint64_t MICROSECONDS = 1000000;
// A longer movie has no length in ffprobe's microseconds.
constexpr std::uint64_t MOST_WHOLE_SECONDS =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / MICROSECONDS / 2;

// A piece of a box's body; every read checks that it stays inside.
struct Bytes {
    const unsigned char* data = nullptr;
    std::size_t size = 0;

    bool has(std::size_t at, std::size_t count) const { return at <= size && count <= size - at; }
    std::uint64_t number(std::size_t at, std::size_t count) const
    {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            value = value << 8 | data[at + i];
        }
        return value;
    }
};

Bytes bytes_of(const std::string& text) { return {reinterpret_cast<const unsigned char*>(text.data()), text.size()}; }

std::string box_type(const unsigned char* at) { return std::string(reinterpret_cast<const char*>(at), 4); }

// Calls `each(type, body)` for the boxes that fill `parent`, in order; false
// when one does not fit (a damaged file) or `each` says so.
template <typename Each>
bool for_each_box(Bytes parent, Each&& each)
{
    std::size_t at = 0;
    while (at < parent.size) {
        if (!parent.has(at, 8)) {
            return false;
        }
        std::uint64_t size = parent.number(at, 4);
        std::size_t header = 8;
        if (size == 1) {
            if (!parent.has(at, 16)) {
                return false;
            }
            size = parent.number(at + 8, 8);
            header = 16;
        } else if (size == 0) {
            size = parent.size - at;  // to the end of its parent
        }
        if (size < header || size > parent.size - at) {
            return false;
        }
        const Bytes body{parent.data + at + header, static_cast<std::size_t>(size) - header};
        if (!each(box_type(parent.data + at + 4), body)) {
            return false;
        }
        at += static_cast<std::size_t>(size);
    }
    return true;
}

// The one box of `type` in `parent`; an empty body when there is none.
std::optional<Bytes> child_box(Bytes parent, const char* type)
{
    std::optional<Bytes> found;
    const bool whole = for_each_box(parent, [&](const std::string& name, Bytes body) {
        if (name == type && !found) {
            found = body;
        }
        return true;
    });
    return whole ? found : std::nullopt;
}

// A track: its handler, the size of its first sample description (for
// pictures) and its sample count. None when its boxes are not whole.
std::optional<Mp4Track> read_track(Bytes trak)
{
    const auto media = child_box(trak, "mdia");
    const auto handler = media ? child_box(*media, "hdlr") : std::nullopt;
    const auto info = media ? child_box(*media, "minf") : std::nullopt;
    const auto table = info ? child_box(*info, "stbl") : std::nullopt;
    if (!handler || !table || !handler->has(8, 4)) {
        return std::nullopt;
    }
    Mp4Track track;
    track.handler = box_type(handler->data + 8);
    const auto sizes = child_box(*table, "stsz");
    const auto compact = child_box(*table, "stz2");
    if (sizes && sizes->has(8, 4)) {
        track.samples = sizes->number(8, 4);
    } else if (compact && compact->has(8, 4)) {
        track.samples = compact->number(8, 4);
    } else {
        return std::nullopt;
    }
    // A picture's sample entry: size, format, 6 reserved bytes, the data
    // reference, 16 bytes of reserved and pre-defined, width, height.
    const auto descriptions = child_box(*table, "stsd");
    if (track.handler == "vide" && descriptions && descriptions->has(8, 4) && descriptions->number(4, 4) > 0 &&
        descriptions->has(8 + 32, 4)) {
        track.width = static_cast<int>(descriptions->number(8 + 32, 2));
        track.height = static_cast<int>(descriptions->number(8 + 34, 2));
    }
    return track;
}

// The movie box: its header's length and every track. False for a movie this
// does not read (fragments, a compressed header, a damaged box).
bool read_movie_box(Bytes moov, Mp4Movie& movie)
{
    bool has_header = false;
    const bool whole = for_each_box(moov, [&](const std::string& type, Bytes body) {
        if (type == "mvex" || type == "cmov") {
            return false;  // fragments follow, or the header is compressed
        }
        if (type == "mvhd") {
            if (has_header || !body.has(0, 4)) {
                return false;
            }
            const bool wide = body.number(0, 1) == 1;
            const std::size_t at = wide ? 4 + 16 : 4 + 8;
            if (!body.has(at, wide ? 12 : 8)) {
                return false;
            }
            const auto timescale = static_cast<std::uint32_t>(body.number(at, 4));
            const std::uint64_t duration = body.number(at + 4, wide ? 8 : 4);
            const std::uint64_t unknown = wide ? std::numeric_limits<std::uint64_t>::max() : 0xFFFFFFFFull;
            const auto seconds = duration == unknown ? std::nullopt : mp4_seconds(duration, timescale);
            if (!seconds || *seconds <= 0) {
                return false;
            }
            movie.duration = *seconds;
            has_header = true;
        } else if (type == "trak") {
            const auto track = read_track(body);
            if (!track) {
                return false;
            }
            movie.tracks.push_back(*track);
        }
        return true;
    });
    return whole && has_header;
}

bool read_exactly(std::ifstream& in, std::uint64_t at, std::size_t count, std::string& into)
{
    into.resize(count);
    in.seekg(static_cast<std::streamoff>(at));
    return count == 0 || static_cast<bool>(in.read(into.data(), static_cast<std::streamsize>(count)));
}

}  // namespace

const Mp4Track* Mp4Movie::first_track(std::string_view handler) const
{
    for (const Mp4Track& track : tracks) {
        if (track.handler == handler) {
            return &track;
        }
    }
    return nullptr;
}

std::optional<double> mp4_seconds(std::uint64_t duration, std::uint32_t timescale)
{
    if (timescale == 0 || duration / timescale > MOST_WHOLE_SECONDS) {
        return std::nullopt;
    }
    // Rounded to the nearest microsecond, halves away from zero.
    const std::uint64_t whole = duration / timescale;
    const std::uint64_t rest = duration % timescale;
    const std::uint64_t micro = whole * MICROSECONDS + (rest * MICROSECONDS + timescale / 2) / timescale;
    // ffprobe prints the microseconds as seconds with six decimals; reading
    // that text back gives the same number as reading ffprobe's.
    return real_number_text(fixed_text(static_cast<double>(micro) * (1.0 / static_cast<double>(MICROSECONDS)), 6));
}

std::optional<Mp4Movie> read_mp4_movie(const fs::path& file)
{
    std::error_code error;
    const std::uint64_t size = fs::file_size(file, error);
    std::ifstream in(file, std::ios::binary);
    if (error || !in) {
        return std::nullopt;
    }
    Mp4Movie movie;
    bool has_movie = false;
    bool has_media = false;
    std::uint64_t at = 0;
    std::string piece;
    while (at < size) {
        if (size - at < 8 || !read_exactly(in, at, 8, piece)) {
            return std::nullopt;
        }
        const Bytes head = bytes_of(piece);
        const std::string type = box_type(head.data + 4);
        std::uint64_t box = head.number(0, 4);
        std::uint64_t header = 8;
        if (box == 1) {
            if (size - at < 16 || !read_exactly(in, at + 8, 8, piece)) {
                return std::nullopt;
            }
            box = bytes_of(piece).number(0, 8);
            header = 16;
        } else if (box == 0) {
            box = size - at;
        }
        if (box < header || box > size - at) {
            return std::nullopt;  // cut short, or not an MP4 at all
        }
        if (type == "moof" || type == "mfra" || type == "sidx" || type == "styp") {
            return std::nullopt;  // a fragmented file: its length is not in its header
        }
        has_media = has_media || type == "mdat";
        if (type != "mdat" && type != "free" && type != "skip" && type != "wide") {
            const std::uint64_t body = box - header;
            if (movie.header_bytes.size() + body > MP4_HEADER_LIMIT ||
                !read_exactly(in, at + header, static_cast<std::size_t>(body), piece)) {
                return std::nullopt;
            }
            if (type == "moov") {
                if (has_movie || !read_movie_box(bytes_of(piece), movie)) {
                    return std::nullopt;
                }
                has_movie = true;
            }
            movie.header_bytes += piece;
        }
        at += box;
    }
    // A file cut off where its media data should begin is no whole movie.
    if (!has_movie || !has_media) {
        return std::nullopt;
    }
    return movie;
}

}  // namespace qmr
