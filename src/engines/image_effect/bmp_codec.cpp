// Uncompressed 24-bit BMP files for the image engine. Their rows are padded
// to four bytes exactly as a Format_RGB888 QImage's are, so pixels go
// between file and picture in one read or write with the blue and red
// samples swapped in place.

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <QFile>
#include <QIODevice>

#include "core/base/platform.h"
#include "engines/image_effect/image_codecs.h"
#include "engines/image_effect/parallel.h"

namespace qmr::codecs {

namespace {

constexpr int FILE_HEADER = 14;
constexpr int INFO_HEADER = 40;

// Reads four bytes low byte first, whatever the byte order or alignment of the machine: hex 36 00
// 00 00 gives 54. The casts come before the shifts because a top byte of 128 or more would not fit
// a signed int once shifted by 24.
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

// Swaps the first and third sample of every pixel of a row.
void swap_red_blue(unsigned char* row, int width)
{
    for (int x = 0; x < width; ++x, row += 3) {
        std::swap(row[0], row[2]);
    }
}

// Bytes in one padded row, rounded up to a multiple of four: width 5 gives 15 + 3 = 18, masked to
// 16, while width 4 gives 15, masked to 12.
std::size_t row_size(int width) { return (static_cast<std::size_t>(width) * 3 + 3) & ~static_cast<std::size_t>(3); }

}  // namespace

// An empty result means the file is not one for this reader; exceptions are for files that cannot
// be opened, hold too many pixels or end too early. All header checks come before the picture is
// allocated, so a false size in the header costs no memory.
std::optional<QImage> decode_bmp_rgb(const std::filesystem::path& path, std::int64_t max_pixels)
{
    QFile file(QString::fromStdString(platform::utf8_of(path)));
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(file.errorString().toStdString());
    }
    unsigned char head[FILE_HEADER + INFO_HEADER];
    // A file under 54 bytes also ends here, as an empty result and not as an error.
    if (file.read(reinterpret_cast<char*>(head), sizeof head) != static_cast<qint64>(sizeof head) || head[0] != 'B' ||
        head[1] != 'M') {
        return std::nullopt;
    }
    const unsigned char* info = head + FILE_HEADER;
    const std::uint32_t pixel_offset = u32_at(head + 10);
    const std::uint32_t info_size = u32_at(info);
    const auto width = static_cast<std::int32_t>(u32_at(info + 4));
    // Read as signed because the sign carries the row order: positive is bottom row first,
    // negative is top row first.
    const auto height = static_cast<std::int32_t>(u32_at(info + 8));
    const int planes = info[12] | info[13] << 8;
    const int bits = info[14] | info[15] << 8;
    const std::uint32_t compression = u32_at(info + 16);
    // Only the plain kind is read here; every other kind goes to Qt.
    if (info_size < INFO_HEADER || planes != 1 || bits != 24 || compression != 0 || width <= 0 || height == 0 ||
        height == INT32_MIN) {
        return std::nullopt;
    }
    // Widened before the sign is turned. The lowest 32-bit value was refused above, since its
    // 2147483648 rows would not fit the int that QImage takes.
    const std::int64_t rows = height < 0 ? -static_cast<std::int64_t>(height) : height;
    // The product needs 64 bits: 70000 by 70000 is 4.9 billion pixels.
    if (static_cast<std::int64_t>(width) * rows > max_pixels) {
        throw TooLarge{width, rows};
    }
    const std::size_t stride = row_size(width);
    if (pixel_offset < FILE_HEADER + info_size ||
        static_cast<std::uint64_t>(file.size()) < pixel_offset + stride * static_cast<std::uint64_t>(rows)) {
        throw std::runtime_error("the BMP file is shorter than its pixels");
    }
    QImage image(width, static_cast<int>(rows), QImage::Format_RGB888);
    if (image.isNull()) {
        throw std::bad_alloc();
    }
    // The single read below is only right when rows in memory are spaced exactly as in the file.
    if (static_cast<std::size_t>(image.bytesPerLine()) != stride) {
        return std::nullopt;
    }
    // One read of all rows into the picture, then rows put top-down and
    // samples into RGB order.
    if (!file.seek(pixel_offset) || file.read(reinterpret_cast<char*>(image.bits()),
                                              static_cast<qint64>(stride * static_cast<std::size_t>(rows))) !=
                                        static_cast<qint64>(stride * static_cast<std::size_t>(rows))) {
        throw std::runtime_error("the BMP file could not be read to its end");
    }
    const int h = image.height();
    const bool bottom_up = height > 0;
    // Each index of a bottom-up picture owns two rows, y and h - 1 - y, so the pieces never touch
    // the same row and need no lock. With h = 5 the range is 0 to 2, and row 2 is its own mirror.
    // Top-down rows stay in place, so all h are visited.
    pixels::in_parallel(bottom_up ? (h + 1) / 2 : h, [&](int begin, int end) {
        std::vector<unsigned char> spare(stride);
        for (int y = begin; y < end; ++y) {
            unsigned char* top = image.scanLine(y);
            if (bottom_up) {
                unsigned char* bottom = image.scanLine(h - 1 - y);
                // The middle row of an odd height must skip this branch: a second sample swap
                // would undo the first.
                if (bottom != top) {
                    std::memcpy(spare.data(), top, stride);
                    std::memcpy(top, bottom, stride);
                    std::memcpy(bottom, spare.data(), stride);
                    swap_red_blue(bottom, width);
                }
            }
            swap_red_blue(top, width);
        }
    });
    return image;
}

// Expects three 8-bit samples per pixel in RGB order, with scan lines of at least the padded row
// size. A failure throws and leaves in the device what was already written.
void write_bmp_rgb(const QImage& image, QIODevice& out)
{
    const int width = image.width();
    const int height = image.height();
    const std::size_t stride = row_size(width);
    const std::uint64_t pixel_bytes = stride * static_cast<std::uint64_t>(height);
    // The header stores the file size in 32 bits, so a larger total is refused before anything is
    // written.
    if (FILE_HEADER + INFO_HEADER + pixel_bytes > 0xFFFFFFFFull) {
        throw std::runtime_error("the picture is too large for a BMP file");
    }
    // Zeroed as a whole, so the fields not set below, compression among them, read as 0.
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
    // A negative density would turn into a huge unsigned number, so it is stored as 0.
    put_u32(info + 24, static_cast<std::uint32_t>(std::max(0, image.dotsPerMeterX())));
    put_u32(info + 28, static_cast<std::uint32_t>(std::max(0, image.dotsPerMeterY())));
    if (out.write(reinterpret_cast<const char*>(head), sizeof head) != static_cast<qint64>(sizeof head)) {
        throw std::runtime_error(out.errorString().toStdString());
    }
    // Blocks of rows, bottom row first, each swapped into BGR order on all
    // cores, then written.
    constexpr int BLOCK_ROWS = 256;
    // One buffer serves every block, which bounds the extra memory to 256 rows however tall the
    // picture is.
    std::vector<unsigned char> block(stride * BLOCK_ROWS);
    for (int done = 0; done < height; done += BLOCK_ROWS) {
        // A height of 600 gives blocks of 256, 256 and 88 rows.
        const int count = std::min(BLOCK_ROWS, height - done);
        pixels::for_rows(count, [&](int i) {
            unsigned char* target = block.data() + stride * static_cast<std::size_t>(i);
            // With height 600 and done = 256, the first row of the block is picture row 343.
            std::memcpy(target, image.constScanLine(height - 1 - done - i), stride);
            // The copy brought along the padding of the scan line, whose content is not defined by
            // the pixels; zeros keep the output repeatable.
            std::memset(target + static_cast<std::size_t>(width) * 3, 0, stride - static_cast<std::size_t>(width) * 3);
            swap_red_blue(target, width);
        });
        const auto bytes = static_cast<qint64>(stride * static_cast<std::size_t>(count));
        if (out.write(reinterpret_cast<const char*>(block.data()), bytes) != bytes) {
            throw std::runtime_error(out.errorString().toStdString());
        }
    }
}

}  // namespace qmr::codecs
