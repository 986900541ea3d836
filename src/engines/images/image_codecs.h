#pragma once

// The image engine's own readers and writers for the formats where Qt's are
// slow (PNG, BMP) or missing (GIF). image_files.cpp chooses between them and
// Qt's; nothing outside the engine calls these directly.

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

// Decodes a PNG file of 8 bits per sample or fewer, not interlaced, straight
// into 8-bit RGB (palettes expanded, grey replicated, alpha dropped).
// std::nullopt for a file this reader leaves to Qt (16-bit, interlaced);
// throws std::runtime_error (message without the file name) for a broken
// file and TooLarge for one above `max_pixels`.
std::optional<QImage> decode_png_rgb(const std::filesystem::path& path, std::int64_t max_pixels);

// A BMP of a Format_RGB888 picture: 24 bits per pixel, rows bottom-up.
void write_bmp_rgb(const QImage& image, QIODevice& out);

// Decodes an uncompressed 24-bit BMP straight into 8-bit RGB; std::nullopt
// for any other kind of BMP (left to Qt). Throws like decode_png_rgb.
std::optional<QImage> decode_bmp_rgb(const std::filesystem::path& path, std::int64_t max_pixels);

// A single-image GIF of any picture: its own colours when it has at most 256
// (255 with transparency), otherwise a palette of 256 chosen by median cut.
// Pixels whose alpha is below half are transparent. Throws
// std::runtime_error for a picture wider or higher than GIF allows.
void write_gif(const QImage& image, QIODevice& out);

}  // namespace qmr::codecs
