#pragma once

// Pictures read to be shown small: thumbnails, grid cells, previews.

#include <filesystem>

#include <QImage>

namespace qmr {

// The picture of an image file scaled smoothly to fit inside width x height,
// proportions kept (a smaller picture is enlarged to the box). Formats that
// can decode at a reduced size (JPEG) are decoded at twice the shown size and
// scaled smoothly from there, so a large photo costs little and still looks
// like a smooth scale of the whole; no more than one full-size copy is held
// otherwise. PNG and BMP files are read by read_image, as every tool reads
// them. A null image when the file cannot be read or has more than
// MAX_IMAGE_PIXELS pixels.
QImage read_picture_fitted(const std::filesystem::path& path, int width, int height);

}  // namespace qmr
