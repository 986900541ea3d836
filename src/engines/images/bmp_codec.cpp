// BMP files for the image engine. Uncompressed 24-bit rows are padded to
// four bytes exactly as a Format_RGB888 QImage's are, so pixels go between
// file and picture in blocks, each row copied once with its blue and red
// samples swapped. Pixels made of colour masks (16 and 32 bits) are read
// here too, each channel scaled exactly to 8 bits.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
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

std::uint32_t le32_at(const unsigned char* at)
{
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void put_le32(unsigned char* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

void put_le16(unsigned char* at, std::uint16_t value)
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

namespace {

// The compression codes of the kinds read here.
constexpr std::uint32_t BI_RGB = 0;
constexpr std::uint32_t BI_BITFIELDS = 3;
constexpr std::uint32_t BI_ALPHABITFIELDS = 6;

// The longest info header (BITMAPV5HEADER) and the OS/2 one, whose
// compression codes mean other things.
constexpr int LONGEST_INFO_HEADER = 124;
constexpr std::uint32_t OS2_INFO_HEADER = 64;

// One channel of a masked pixel: where its bits lie and how many values they
// hold.
struct MaskChannel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint32_t largest = 0;  // 0 for an absent channel
};

MaskChannel mask_channel_of(std::uint32_t mask)
{
    MaskChannel channel;
    channel.mask = mask;
    if (mask == 0) {
        return channel;
    }
    while (((mask >> channel.shift) & 1u) == 0) {
        ++channel.shift;
    }
    channel.largest = mask >> channel.shift;
    return channel;
}

// The 8-bit value of a masked sample, value * 255 / largest rounded to the
// nearest: 31 of 5 bits gives 255, 1 of 1 bit gives 255, 1023 of 10 bits 255.
inline unsigned char scaled_sample(std::uint32_t pixel, const MaskChannel& channel)
{
    const std::uint64_t value = (pixel & channel.mask) >> channel.shift;
    return static_cast<unsigned char>((value * 255 + channel.largest / 2) / channel.largest);
}

bool contiguous_mask(std::uint32_t mask)
{
    const MaskChannel channel = mask_channel_of(mask);
    return (channel.largest & (channel.largest + 1)) == 0;
}

// Reads the pixels of a masked BMP (16 or 32 bits) row by row into `image`
// (RGB888, or RGBA8888 when the alpha mask holds a channel).
void read_masked_rows(QFile& file, QImage& image, bool bottom_up, int bits, const std::array<MaskChannel, 4>& masks)
{
    const int width = image.width();
    const int height = image.height();
    const std::size_t stride = (static_cast<std::size_t>(width) * bits + 31) / 32 * 4;
    const bool with_alpha = image.format() == QImage::Format_RGBA8888;
    const int step = with_alpha ? 4 : 3;
    std::vector<unsigned char> block(stride * BLOCK_ROWS);
    for (int done = 0; done < height; done += BLOCK_ROWS) {
        const int count = std::min(BLOCK_ROWS, height - done);
        const auto bytes = static_cast<qint64>(stride * static_cast<std::size_t>(count));
        if (file.read(reinterpret_cast<char*>(block.data()), bytes) != bytes) {
            throw std::runtime_error("the BMP file could not be read to its end");
        }
        pixels::for_rows(count, [&](int i) {
            const int y = done + i;
            const unsigned char* from = block.data() + stride * static_cast<std::size_t>(i);
            unsigned char* to = image.scanLine(bottom_up ? height - 1 - y : y);
            for (int x = 0; x < width; ++x, to += step) {
                const std::uint32_t pixel =
                    bits == 16 ? static_cast<std::uint32_t>(from[2 * x] | from[2 * x + 1] << 8) : le32_at(from + 4 * x);
                for (int c = 0; c < 3; ++c) {
                    to[c] = masks[c].largest ? scaled_sample(pixel, masks[c]) : 0;
                }
                if (with_alpha) {
                    to[3] = scaled_sample(pixel, masks[3]);
                }
            }
        });
    }
}

}  // namespace

std::optional<QImage> decode_bmp(const std::filesystem::path& path, std::int64_t max_pixels, PixelTarget target)
{
    QFile file(qt_path(path));
    // Unbuffered: the pixels go from the system straight into the picture.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        throw std::runtime_error(file.errorString().toStdString());
    }
    unsigned char head[FILE_HEADER + LONGEST_INFO_HEADER] = {};
    const qint64 got = file.read(reinterpret_cast<char*>(head), sizeof head);
    if (got < FILE_HEADER + INFO_HEADER || head[0] != 'B' || head[1] != 'M') {
        return std::nullopt;
    }
    const unsigned char* info = head + FILE_HEADER;
    const std::uint32_t pixel_offset = le32_at(head + 10);
    const std::uint32_t info_size = le32_at(info);
    const auto width = static_cast<std::int32_t>(le32_at(info + 4));
    const auto height = static_cast<std::int32_t>(le32_at(info + 8));
    const int planes = info[12] | info[13] << 8;
    const int bits = info[14] | info[15] << 8;
    const std::uint32_t compression = le32_at(info + 16);
    const bool masked = compression == BI_BITFIELDS || compression == BI_ALPHABITFIELDS;
    const bool plain = compression == BI_RGB && (bits == 24 || bits == 16);
    if (info_size < INFO_HEADER || info_size == OS2_INFO_HEADER || planes != 1 || (!plain && !masked) || width <= 0 ||
        height == 0 || height == INT32_MIN) {
        return std::nullopt;
    }
    if (masked && bits != 16 && bits != 32) {
        throw std::runtime_error("a BMP file with colour masks must have 16 or 32 bits per pixel, not " +
                                 std::to_string(bits));
    }
    const std::int64_t rows = height < 0 ? -static_cast<std::int64_t>(height) : height;
    if (static_cast<std::int64_t>(width) * rows > max_pixels) {
        throw TooLarge{width, rows};
    }
    // The masks, red, green, blue and alpha: in the info header from its
    // third version on, right after a plain info header otherwise, and the
    // 5-5-5 layout for 16 bits without compression.
    std::array<std::uint32_t, 4> mask_values = {0x7C00, 0x03E0, 0x001F, 0};
    std::uint32_t header_end = FILE_HEADER + info_size;
    if (masked) {
        const std::uint32_t mask_count = compression == BI_ALPHABITFIELDS ? 4 : 3;
        const unsigned char* at = info + INFO_HEADER;
        std::array<unsigned char, 16> after{};
        if (info_size == INFO_HEADER) {
            if (!file.seek(FILE_HEADER + INFO_HEADER) ||
                file.read(reinterpret_cast<char*>(after.data()), 4 * mask_count) != 4 * mask_count) {
                throw std::runtime_error("the BMP file ends before its colour masks");
            }
            at = after.data();
            header_end += 4 * mask_count;
        }
        const std::uint32_t in_header =
            info_size == INFO_HEADER ? mask_count : std::min<std::uint32_t>((info_size - INFO_HEADER) / 4, 4);
        for (std::uint32_t c = 0; c < 4; ++c) {
            mask_values[c] = c < in_header ? le32_at(at + 4 * c) : 0;
        }
    }
    std::array<MaskChannel, 4> masks;
    const std::uint32_t fits = bits == 16 ? 0xFFFFu : 0xFFFFFFFFu;
    std::uint32_t seen = 0;
    for (std::size_t c = 0; c < 4; ++c) {
        const std::uint32_t mask = mask_values[c];
        if ((mask & ~fits) != 0 || (mask & seen) != 0 || !contiguous_mask(mask)) {
            throw std::runtime_error(
                "the BMP file's colour masks cannot be read (they overlap, have gaps or lie "
                "outside the pixel)");
        }
        seen |= mask;
        masks[c] = mask_channel_of(mask);
    }
    const std::size_t stride = bits == 24 ? row_size(width) : (static_cast<std::size_t>(width) * bits + 31) / 32 * 4;
    if (pixel_offset < header_end ||
        static_cast<std::uint64_t>(file.size()) < pixel_offset + stride * static_cast<std::uint64_t>(rows)) {
        throw std::runtime_error("the BMP file is shorter than its pixels");
    }
    const bool with_alpha = bits != 24 && target == PixelTarget::Full && masks[3].largest != 0;
    QImage image = with_alpha ? QImage(width, static_cast<int>(rows), QImage::Format_RGBA8888)
                              : pixels::new_rgb_image(width, static_cast<int>(rows));
    if (image.isNull()) {
        throw std::bad_alloc();
    }
    if (!file.seek(pixel_offset)) {
        throw std::runtime_error("the BMP file could not be read to its end");
    }
    const bool bottom_up = height > 0;
    if (bits != 24) {
        read_masked_rows(file, image, bottom_up, bits, masks);
        return image;
    }
    if (static_cast<std::size_t>(image.bytesPerLine()) != stride) {
        return std::nullopt;
    }
    // Blocks of rows read as they lie in the file, each row then copied to
    // its place (bottom-up files start with the last row) in RGB order.
    const int h = image.height();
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
    put_le32(head + 2, static_cast<std::uint32_t>(FILE_HEADER + INFO_HEADER + pixel_bytes));
    put_le32(head + 10, FILE_HEADER + INFO_HEADER);
    unsigned char* info = head + FILE_HEADER;
    put_le32(info, INFO_HEADER);
    put_le32(info + 4, static_cast<std::uint32_t>(width));
    put_le32(info + 8, static_cast<std::uint32_t>(height));  // positive: bottom-up
    put_le16(info + 12, 1);
    put_le16(info + 14, 24);
    put_le32(info + 20, static_cast<std::uint32_t>(pixel_bytes));
    put_le32(info + 24, static_cast<std::uint32_t>(std::max(0, image.dotsPerMeterX())));
    put_le32(info + 28, static_cast<std::uint32_t>(std::max(0, image.dotsPerMeterY())));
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
