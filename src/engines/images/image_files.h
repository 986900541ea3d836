#pragma once

// Picture files for every image tool (Image Effect, Cropper, Organizer):
// which files a folder holds, reading them within one pixel limit, and
// writing them whole in the format their extension names.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <QByteArray>
#include <QImage>

namespace qmr {

// The largest picture the image tools handle, in pixels (16384 x 16384).
// Reading refuses a file above it from its header, before any pixel memory
// is taken, and the Cropper refuses a box above it, so that a hostile header
// or a mistyped size cannot claim gigabytes.
inline constexpr std::int64_t MAX_IMAGE_PIXELS = 16384LL * 16384LL;

// The limit as it reads in messages: "268435456 pixels (16384 x 16384)".
std::string max_image_pixels_text();

// The images directly in a folder, by lower-cased name, without the Image
// Effect tab's own "effect-test.png".
std::vector<std::filesystem::path> list_images(const std::filesystem::path& folder);

// The picture as 8-bit RGB: palettes expanded, grey replicated, alpha dropped
// without compositing.
QImage to_rgb(const QImage& image);

// Reads the first frame of a picture; throws std::runtime_error when it
// cannot be read or has more than MAX_IMAGE_PIXELS pixels (the message names
// the limit). PNG files (every kind, a damaged one refused) and the plain
// and colour-masked BMP kinds are read by the engine's own readers, so every
// tool sees the same pixels; alpha and 16-bit samples are kept.
QImage read_image(const std::filesystem::path& path);

// Reads the first frame of a picture into 8-bit RGB, as to_rgb gives it from
// read_image; throws like read_image.
QImage read_rgb_image(const std::filesystem::path& path);

// Writes a picture in the format its extension names, replacing the target
// only once the whole picture is written.
void write_image(const QImage& image, const std::filesystem::path& path);

// The file's bytes for `path`'s extension, made in memory by the same
// encoders as write_image; throws like it.
QByteArray encode_image(const QImage& image, const std::filesystem::path& path);

}  // namespace qmr
