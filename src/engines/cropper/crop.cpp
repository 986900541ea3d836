#include "engines/cropper/crop.h"

#include <stdexcept>
#include <string>

#include "core/base/platform.h"
#include "engines/image_effect/image_effects.h"

namespace qmr {

namespace fs = std::filesystem;

QImage crop_image(const QImage& image, const QRect& box)
{
    if (box.width() <= 0 || box.height() <= 0) {
        throw std::invalid_argument("The crop width and height must be above 0.");
    }
    const long long pixels = static_cast<long long>(box.width()) * box.height();
    if (pixels > MAX_CROP_PIXELS) {
        throw std::invalid_argument("The crop box of " + std::to_string(box.width()) + " x " +
                                    std::to_string(box.height()) + " pixels is above the limit of " +
                                    max_image_pixels_text() + ".");
    }
    const QImage cut = image.copy(box);
    if (cut.isNull()) {
        throw std::runtime_error("The crop box of " + std::to_string(box.width()) + " x " +
                                 std::to_string(box.height()) + " pixels is too large.");
    }
    return cut;
}

void crop_image_file(const fs::path& input, const fs::path& output, const QRect& box)
{
    // The box is checked before the picture is read, so an absurd box costs
    // nothing.
    if (box.width() <= 0 || box.height() <= 0 || static_cast<long long>(box.width()) * box.height() > MAX_CROP_PIXELS) {
        crop_image(QImage(), box);
    }
    std::error_code error;
    if (output.has_parent_path() && !fs::is_directory(output.parent_path(), error)) {
        throw std::runtime_error("Cannot write " + platform::display_path(output) + ": its folder does not exist.");
    }
    write_image(crop_image(read_image(input), box), output);
}

}  // namespace qmr
