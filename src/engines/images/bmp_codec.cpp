// Uncompressed 24-bit BMP files for the image engine. Their rows are padded
// to four bytes exactly as a Format_RGB888 QImage's are, so pixels go
// between file and picture in blocks, each row copied once with its blue and
// red samples swapped.

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <QFile>
#include <QIODevice>

#include "core/base/platform.h"
#include "engines/base/qt_paths.h"
#include "engines/images/image_codecs.h"
#include "engines/images/parallel.h"

namespace qmr::codecs {

namespace {

constexpr int FILE_HEADER = 14;
constexpr int INFO_HEADER = 40;

std::uint32_t u32_at(const unsigned char* at)
{
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void put_u32(unsigned char* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

void put_u16(unsigned char* at, std::uint16_t value)
{
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

// Copies a row with the first and third sample of every pixel swapped: BGR
// to RGB and back, in the one pass that moves the row anyway.
void copy_swapped(const unsigned char* from, unsigned char* to, int width)
{
    for (int x = 0; x < width; ++x, from += 3, to += 3) {
        to[0] = from[2];
        to[1] = from[1];
        to[2] = from[0];
    }
}

// Rows per block that goes between file and picture.
constexpr int BLOCK_ROWS = 256;

std::size_t row_size(int width) { return (static_cast<std::size_t>(width) * 3 + 3) & ~static_cast<std::size_t>(3); }

}  // namespace

std::optional<QImage> decode_bmp_rgb(const std::filesystem::path& path, std::int64_t max_pixels)
{
    QFile file(qt_path(path));
    // Unbuffered: the pixels go from the system straight into the picture.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        throw std::runtime_error(file.errorString().toStdString());
    }
    unsigned char head[FILE_HEADER + INFO_HEADER];
    if (file.read(reinterpret_cast<char*>(head), sizeof head) != static_cast<qint64>(sizeof head) || head[0] != 'B' ||
        head[1] != 'M') {
        return std::nullopt;
    }
    const unsigned char* info = head + FILE_HEADER;
    const std::uint32_t pixel_offset = u32_at(head + 10);
    const std::uint32_t info_size = u32_at(info);
    const auto width = static_cast<std::int32_t>(u32_at(info + 4));
    const auto height = static_cast<std::int32_t>(u32_at(info + 8));
    const int planes = info[12] | info[13] << 8;
    const int bits = info[14] | info[15] << 8;
    const std::uint32_t compression = u32_at(info + 16);
    // Only the plain kind is read here; every other kind goes to Qt.
    if (info_size < INFO_HEADER || planes != 1 || bits != 24 || compression != 0 || width <= 0 || height == 0 ||
        height == INT32_MIN) {
        return std::nullopt;
    }
    const std::int64_t rows = height < 0 ? -static_cast<std::int64_t>(height) : height;
    if (static_cast<std::int64_t>(width) * rows > max_pixels) {
        throw TooLarge{width, rows};
    }
    const std::size_t stride = row_size(width);
    if (pixel_offset < FILE_HEADER + info_size ||
        static_cast<std::uint64_t>(file.size()) < pixel_offset + stride * static_cast<std::uint64_t>(rows)) {
        throw std::runtime_error("the BMP file is shorter than its pixels");
    }
    QImage image = pixels::new_rgb_image(width, static_cast<int>(rows));
    if (image.isNull()) {
        throw std::bad_alloc();
    }
    if (static_cast<std::size_t>(image.bytesPerLine()) != stride) {
        return std::nullopt;
    }
    // Blocks of rows read as they lie in the file, each row then copied to
    // its place (bottom-up files start with the last row) in RGB order.
    if (!file.seek(pixel_offset)) {
        throw std::runtime_error("the BMP file could not be read to its end");
    }
    const int h = image.height();
    const bool bottom_up = height > 0;
    std::vector<unsigned char> block(stride * BLOCK_ROWS);
    for (int done = 0; done < h; done += BLOCK_ROWS) {
        const int count = std::min(BLOCK_ROWS, h - done);
        const auto bytes = static_cast<qint64>(stride * static_cast<std::size_t>(count));
        if (file.read(reinterpret_cast<char*>(block.data()), bytes) != bytes) {
            throw std::runtime_error("the BMP file could not be read to its end");
        }
        pixels::for_rows(count, [&](int i) {
            const int y = done + i;
            copy_swapped(block.data() + stride * static_cast<std::size_t>(i), image.scanLine(bottom_up ? h - 1 - y : y),
                         width);
        });
    }
    return image;
}

void write_bmp_rgb(const QImage& image, QIODevice& out)
{
    const int width = image.width();
    const int height = image.height();
    const std::size_t stride = row_size(width);
    const std::uint64_t pixel_bytes = stride * static_cast<std::uint64_t>(height);
    if (FILE_HEADER + INFO_HEADER + pixel_bytes > 0xFFFFFFFFull) {
        throw std::runtime_error("the picture is too large for a BMP file");
    }
    unsigned char head[FILE_HEADER + INFO_HEADER] = {};
    head[0] = 'B';
    head[1] = 'M';
    put_u32(head + 2, static_cast<std::uint32_t>(FILE_HEADER + INFO_HEADER + pixel_bytes));
    put_u32(head + 10, FILE_HEADER + INFO_HEADER);
    unsigned char* info = head + FILE_HEADER;
    put_u32(info, INFO_HEADER);
    put_u32(info + 4, static_cast<std::uint32_t>(width));
    put_u32(info + 8, static_cast<std::uint32_t>(height));  // positive: bottom-up
    put_u16(info + 12, 1);
    put_u16(info + 14, 24);
    put_u32(info + 20, static_cast<std::uint32_t>(pixel_bytes));
    put_u32(info + 24, static_cast<std::uint32_t>(std::max(0, image.dotsPerMeterX())));
    put_u32(info + 28, static_cast<std::uint32_t>(std::max(0, image.dotsPerMeterY())));
    if (out.write(reinterpret_cast<const char*>(head), sizeof head) != static_cast<qint64>(sizeof head)) {
        throw std::runtime_error(out.errorString().toStdString());
    }
    // Blocks of rows, bottom row first, each copied into BGR order on all
    // cores, then written.
    std::vector<unsigned char> block(stride * BLOCK_ROWS);
    for (int done = 0; done < height; done += BLOCK_ROWS) {
        const int count = std::min(BLOCK_ROWS, height - done);
        pixels::for_rows(count, [&](int i) {
            unsigned char* target = block.data() + stride * static_cast<std::size_t>(i);
            copy_swapped(image.constScanLine(height - 1 - done - i), target, width);
            std::memset(target + static_cast<std::size_t>(width) * 3, 0, stride - static_cast<std::size_t>(width) * 3);
        });
        const auto bytes = static_cast<qint64>(stride * static_cast<std::size_t>(count));
        if (out.write(reinterpret_cast<const char*>(block.data()), bytes) != bytes) {
            throw std::runtime_error(out.errorString().toStdString());
        }
    }
}

}  // namespace qmr::codecs
