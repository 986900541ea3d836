#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include <QByteArray>
#include <QImage>
#include <QRect>

#include "engines/images/image_files.h"

namespace qmr {

// The largest crop the cropper makes, in pixels: the largest picture the
// image reader accepts. A box above it is refused before anything is
// allocated.
inline constexpr long long MAX_CROP_PIXELS = MAX_IMAGE_PIXELS;

// What a crop does when its output name is taken.
enum class OverwriteMode { Ask, Overwrite, ExtraCopy };

struct OverwriteModeName {
    OverwriteMode mode;
    const char* name;
};

// The choices of the file handling selector, in their shown order. "Ask"
// puts no question: it takes the next free name like "Extra copy".
inline constexpr std::array<OverwriteModeName, 3> OVERWRITE_MODES = {{
    {OverwriteMode::Ask, "Ask"},
    {OverwriteMode::Overwrite, "Overwrite"},
    {OverwriteMode::ExtraCopy, "Extra copy"},
}};

// The mode a stored text names; anything else is "Ask".
OverwriteMode overwrite_mode_of(const std::string& text);

inline constexpr const char* DEFAULT_CROP_SUFFIX = "_cropped";

// The suffix as it goes into a file name: "_cropped" for an empty text, and
// folder separators and characters no file name may hold replaced by "_", so
// that a suffix can never lead the output out of the source's folder.
std::string crop_suffix_of(const std::string& text);

// "photo.png" with suffix "_cropped" gives "photo_cropped.png" in the same
// folder; the extension is kept as written.
std::filesystem::path crop_output_path(const std::filesystem::path& source, const std::string& suffix);

// The path when nothing is there, else the first free of "<stem>_2<ext>",
// "<stem>_3<ext>", ...
// In a namespace of its own: other tools number free names by other rules.
namespace cropper {
std::filesystem::path next_available(const std::filesystem::path& path);
}

// A crop box in image pixels: left and top inclusive, held in 64 bits so
// that no sum of a position and a size can overflow, whatever a caller or a
// command line asks for.
struct CropBox {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// The box a rectangle names. A rectangle made past the int range has its
// right edge wrapped around; its width is taken in the same wrap, which gives
// back the width it was made with.
CropBox crop_box_of(const QRect& rect);

// The box cut from the image; parts of the box outside the image (all of a
// box that misses it, however far away) come out as zero-valued pixels in the
// image's own pixel format. Raises std::invalid_argument for an empty box or
// one above MAX_CROP_PIXELS.
QImage crop_image(const QImage& image, const CropBox& box);
QImage crop_image(const QImage& image, const QRect& box);

// Reads the picture, cuts the box and writes it in the format the output's
// extension names, replacing an existing output. The output's folder must
// exist. The file is encoded in memory first and then written through a
// temporary file and one rename: a failed write (a full disk, a folder that
// cannot be written) throws and leaves neither a partial file nor a changed
// old one.
void crop_image_file(const std::filesystem::path& input, const std::filesystem::path& output, const CropBox& box);
void crop_image_file(const std::filesystem::path& input, const std::filesystem::path& output, const QRect& box);

// The crop of the tab: as crop_image_file, with the output name taken by the
// mode. With Overwrite an existing `output` is replaced; otherwise the first
// free name of output, output_2, output_3 ... is taken, and a file that
// appears under a name meanwhile is never replaced. Returns the file written.
std::filesystem::path crop_to_file(const std::filesystem::path& input, const QRect& box,
                                   const std::filesystem::path& output, OverwriteMode mode);

}  // namespace qmr
