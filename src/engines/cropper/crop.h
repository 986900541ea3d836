#pragma once

#include <filesystem>

#include <QImage>
#include <QRect>

#include "engines/image_effect/image_effects.h"

namespace qmr {

// The largest crop the cropper makes, in pixels: the largest picture the
// image reader accepts. A box above it is refused before anything is
// allocated.
inline constexpr long long MAX_CROP_PIXELS = MAX_IMAGE_PIXELS;

// The box cut from the image, left and top inclusive; parts of the box outside
// the image come out as zero-valued pixels in the image's own pixel format.
// Raises std::invalid_argument for an empty box or one above MAX_CROP_PIXELS.
QImage crop_image(const QImage& image, const QRect& box);

// Reads the picture, cuts the box and writes it in the format the output's
// extension names. The output's folder must exist; a failed write leaves no
// partial file.
void crop_image_file(const std::filesystem::path& input, const std::filesystem::path& output, const QRect& box);

}  // namespace qmr
