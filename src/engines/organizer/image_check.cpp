// Whether a file named as a picture is a whole one, found cheaply: the header
// through the image library, then the format's own lengths and end marks
// from a few small reads, never the pixels.

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include <QImageReader>

#include "engines/base/qt_paths.h"
#include "engines/organizer/organizer.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

constexpr const char* NOT_A_PICTURE = "Not a picture that can be read.";
constexpr const char* CUT_SHORT = "The picture is cut short: the file ends before its data does.";
constexpr const char* NO_PNG_END = "The picture is damaged: its data has no end mark.";
constexpr const char* NO_JPEG_END = "The picture is cut short: it has no end mark.";

// A JPEG may carry a few bytes after its end mark (padding, a camera's
// trailer); the mark is looked for in this many last bytes.
constexpr std::streamoff JPEG_TAIL_BYTES = 64 * 1024;
// More chunks than this is no picture anyone made.
constexpr std::uint64_t PNG_MAX_CHUNKS = 1u << 22;

// Reads without a buffer: each read takes only the bytes asked for, however
// far apart they are.
class FileProbe {
public:
    explicit FileProbe(const fs::path& path)
    {
        in_.rdbuf()->pubsetbuf(nullptr, 0);
        in_.open(path, std::ios::binary);
        std::error_code error;
        size_ = static_cast<std::streamoff>(fs::file_size(path, error));
        if (error) {
            size_ = -1;
        }
    }
    bool open() const { return in_.is_open() && size_ >= 0; }
    std::streamoff size() const { return size_; }
    bool read(std::streamoff at, char* bytes, std::streamsize count)
    {
        in_.clear();
        in_.seekg(at);
        in_.read(bytes, count);
        return in_.gcount() == count;
    }

private:
    std::ifstream in_;
    std::streamoff size_ = -1;
};

std::uint32_t big_endian_32(const char* bytes)
{
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

std::uint32_t little_endian_32(const char* bytes)
{
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return (std::uint32_t(b[3]) << 24) | (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[1]) << 8) | b[0];
}

// The IEND chunk as a whole picture ends: no data, its fixed check sum.
constexpr char PNG_END[] = "\0\0\0\0IEND\xAE\x42\x60\x82";
constexpr std::streamoff PNG_END_BYTES = 12;

// A file that ends in IEND is whole (a file cut short cannot); any other is
// walked chunk by chunk from the signature to IEND, each length within the
// file, which tells a picture with bytes after its end from a damaged one.
std::string png_problem(FileProbe& file)
{
    char tail[PNG_END_BYTES];
    if (file.size() >= 8 + PNG_END_BYTES && file.read(file.size() - PNG_END_BYTES, tail, PNG_END_BYTES) &&
        std::string_view(tail, PNG_END_BYTES) == std::string_view(PNG_END, PNG_END_BYTES)) {
        return {};
    }
    std::streamoff at = 8;
    for (std::uint64_t chunk = 0; chunk < PNG_MAX_CHUNKS; ++chunk) {
        char header[8];
        if (at + 8 > file.size() || !file.read(at, header, 8)) {
            return CUT_SHORT;
        }
        const std::streamoff end = at + 12 + static_cast<std::streamoff>(big_endian_32(header));
        if (end > file.size()) {
            return CUT_SHORT;
        }
        if (std::string_view(header + 4, 4) == "IEND") {
            return {};
        }
        at = end;
    }
    return NO_PNG_END;
}

std::string jpeg_problem(FileProbe& file)
{
    char last[2];
    if (file.size() >= 4 && file.read(file.size() - 2, last, 2) && last[0] == '\xFF' && last[1] == '\xD9') {
        return {};  // the usual case: the end mark is the last thing
    }
    const std::streamoff tail = std::min(file.size(), JPEG_TAIL_BYTES);
    std::string bytes(static_cast<std::size_t>(tail), '\0');
    if (tail < 4 || !file.read(file.size() - tail, bytes.data(), tail)) {
        return CUT_SHORT;
    }
    return bytes.rfind("\xFF\xD9") == std::string::npos ? NO_JPEG_END : std::string();
}

// RIFF's stated length covers the whole file.
std::string webp_problem(FileProbe& file)
{
    char header[8];
    if (!file.read(0, header, 8)) {
        return CUT_SHORT;
    }
    return 8 + static_cast<std::streamoff>(little_endian_32(header + 4)) > file.size() ? CUT_SHORT : std::string();
}

// An uncompressed BMP's rows end within the file.
std::string bmp_problem(FileProbe& file, int width, int height)
{
    char header[34];
    if (!file.read(0, header, sizeof header)) {
        return CUT_SHORT;
    }
    if (little_endian_32(header + 14) < 40) {
        return {};  // an old header without the fields read below
    }
    const std::uint32_t compression = little_endian_32(header + 30);
    if (compression != 0 && compression != 3) {
        return {};  // packed rows have no length of their own to check
    }
    const int bits = static_cast<unsigned char>(header[28]) | (static_cast<unsigned char>(header[29]) << 8);
    const std::streamoff row = ((static_cast<std::streamoff>(bits) * width + 31) / 32) * 4;
    const std::streamoff end = static_cast<std::streamoff>(little_endian_32(header + 10)) + row * height;
    return end > file.size() ? CUT_SHORT : std::string();
}

}  // namespace

ImageCheck check_image(const fs::path& path)
{
    ImageCheck check;
    QImageReader reader(qt_path(path));
    // What the bytes are decides, not the name: a PNG named .jpg is an image,
    // text named .png is not.
    reader.setDecideFormatFromContent(true);
    const QSize size = reader.canRead() ? reader.size() : QSize();
    if (!size.isValid() || size.isEmpty()) {
        check.problem = NOT_A_PICTURE;
        return check;
    }
    const QByteArray format = reader.format();
    FileProbe file(path);
    if (!file.open()) {
        check.problem = NOT_A_PICTURE;
        return check;
    }
    if (format == "png") {
        check.problem = png_problem(file);
    } else if (format == "jpeg" || format == "jpg") {
        check.problem = jpeg_problem(file);
    } else if (format == "webp") {
        check.problem = webp_problem(file);
    } else if (format == "bmp") {
        check.problem = bmp_problem(file, size.width(), size.height());
    }
    check.readable = check.problem.empty();
    if (check.readable) {
        check.width = size.width();
        check.height = size.height();
    }
    return check;
}

}  // namespace qmr
