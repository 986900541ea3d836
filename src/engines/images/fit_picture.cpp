#include "engines/images/fit_picture.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include <QFile>
#include <QImageReader>

#include "engines/base/qt_paths.h"
#include "engines/images/image_files.h"

namespace qmr {

namespace {

// Whether the file is one the engine's own readers take (PNG, BMP): those
// are read as every other tool reads them, never by Qt's readers, so that a
// thumbnail shows the colours a crop or an effect will give.
bool read_by_engine(const std::filesystem::path& path)
{
    QFile file(qt_path(path));
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray start = file.read(8);
    return start.startsWith("\x89PNG\r\n\x1A\n") || start.startsWith("BM");
}

}  // namespace

QImage read_picture_fitted(const std::filesystem::path& path, int width, int height)
{
    const QSize box(std::max(1, width), std::max(1, height));
    if (read_by_engine(path)) {
        try {
            const QImage image = read_image(path);
            const QSize shown = image.size().scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
            return image.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        } catch (const std::exception&) {
            return {};
        }
    }
    QImageReader reader(qt_path(path));
    // What the bytes are decides, not the name.
    reader.setDecideFormatFromContent(true);
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) {
        // A format that cannot tell its size up front: Qt's allocation limit
        // still stops a hostile one.
        const QImage image = reader.read();
        return image.isNull() ? QImage() : image.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    if (static_cast<std::int64_t>(size.width()) * size.height() > MAX_IMAGE_PIXELS) {
        return {};
    }
    // Room for the one full-size decode that formats without scaled reading
    // need (a 24-megapixel render is past Qt's default limit).
    const std::int64_t megabytes = static_cast<std::int64_t>(size.width()) * size.height() * 8 / (1024 * 1024) + 1;
    reader.setAllocationLimit(static_cast<int>(std::max<std::int64_t>(reader.allocationLimit(), megabytes)));
    const QSize shown = size.scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    if (reader.supportsOption(QImageIOHandler::ScaledSize)) {
        const QSize decoded = size.scaled(shown * 2, Qt::KeepAspectRatio);
        if (decoded.width() < size.width()) {
            reader.setScaledSize(decoded);
        }
    }
    const QImage image = reader.read();
    if (image.isNull()) {
        return {};
    }
    return image.size() == shown ? image : image.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

}  // namespace qmr
