#pragma once

// The image engine's own readers and writers for the formats where Qt's are
// slow or wrong (PNG, BMP) or missing (GIF). image_files.cpp chooses between
// them and Qt's; nothing outside the engine calls these directly.

#include <cstdint>
#include <filesystem>
#include <optional>

#include <QImage>

class QIODevice;

namespace qmr::codecs {

// What a reader throws for a picture above the pixel limit, read from its
// header before any pixel memory is taken.
struct TooLarge {
    std::int64_t width;
    std::int64_t height;
};

// The deflate level of our PNG writer. Chosen so that files stay within a few
// percent of the size Qt's writer gives, at many times its speed.
inline constexpr int PNG_DEFLATE_LEVEL = 2;

// Rows per band when PNG rows are filtered on several cores.
inline constexpr int PNG_BAND_ROWS = 64;

// An 8-bit RGB PNG of the picture (Format_RGB888): adaptive row filters
// chosen per row on all cores, one zlib stream, standard chunks only.
void write_png_rgb(const QImage& image, QIODevice& out);

// What a decoder hands over: `Rgb` asks for 8-bit RGB where the file allows
// it without a second pass (a 16-bit PNG still comes whole, for one
// conversion by the caller); `Full` keeps alpha and 16-bit samples.
enum class PixelTarget { Rgb, Full };

// Decodes any PNG file: every colour type and depth, interlaced or not,
// transparency (tRNS) applied when alpha is kept. For `Full` the raster is
// Format_RGBA64/RGBX64 for 16-bit files, Format_RGBA8888 with alpha,
// Format_Grayscale8 for grey and Format_RGB888 otherwise. A damaged header,
// palette or pixel data (a bad checksum included) is refused. Throws
// std::runtime_error (message without the file name) for a broken file and
// TooLarge for one above `max_pixels`.
QImage decode_png(const std::filesystem::path& path, std::int64_t max_pixels, PixelTarget target);

// A BMP of a Format_RGB888 picture: 24 bits per pixel, rows bottom-up.
void write_bmp_rgb(const QImage& image, QIODevice& out);

// Decodes the BMP kinds whose pixels are plain samples: 24 bits per pixel,
// 16 bits without compression (5-5-5), and 16 or 32 bits with colour masks
// (BI_BITFIELDS, BI_ALPHABITFIELDS). Each masked channel is scaled to 8 bits
// as value * 255 / largest value, rounded. Gives Format_RGB888, or
// Format_RGBA8888 for `Full` with an alpha mask. std::nullopt for the kinds
// left to Qt (palettes, run lengths, 32 bits without masks, OS/2 headers);
// throws std::runtime_error for masks that cannot be read and like
// decode_png otherwise.
std::optional<QImage> decode_bmp(const std::filesystem::path& path, std::int64_t max_pixels, PixelTarget target);

// A single-image GIF of any picture: its own colours when it has at most 256
// (255 with transparency), otherwise a palette of 256 chosen by median cut.
// Pixels whose alpha is below half are transparent. Throws
// std::runtime_error for a picture wider or higher than GIF allows.
void write_gif(const QImage& image, QIODevice& out);

}  // namespace qmr::codecs
