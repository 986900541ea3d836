/*
 * Keeps a map of pictures already scaled for the canvas, filled by a background worker. want and
 * forget change the shared state under mutex_ and then have queue_needed replace the worker's
 * queue with what still has to be made. The worker runs decode, which reads and scales without the
 * lock and stores the result if it is still wanted. The decoded signal is then posted to this
 * object's thread, where ready hands out a copy.
 */
#include "engines/cropper/decode_ahead.h"

#include <algorithm>
#include <exception>

#include <QMetaObject>

#include "core/base/platform.h"
#include "engines/base/qt_paths.h"
#include "engines/cropper/crop_geometry.h"
#include "engines/images/image_files.h"

namespace qmr {

namespace fs = std::filesystem;

DecodedPicture decode_for_canvas(const fs::path& path, QSize canvas)
{
    DecodedPicture picture;
    picture.path = path;
    picture.canvas = canvas;
    try {
        QImage image = read_image(path);
        picture.image_size = image.size();
        const QRect place = crop_display_rect(image.size(), canvas);
        if (!place.isEmpty()) {
            // place already carries the picture's proportions; ignoring them here yields exactly
            // its size, with no second rounding.
            QImage scaled = image.scaled(place.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            image = QImage();  // the full-size picture goes before the conversion
            // The formats the painter draws without converting.
            picture.display = scaled.convertToFormat(scaled.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                                              : QImage::Format_RGB32);
        }
    } catch (const std::exception& failure) {
        // The size may have been set before the failure, so it is cleared again: an empty size
        // marks an unreadable picture.
        picture.image_size = QSize();
        picture.display = QImage();
        picture.error = failure.what();
    }
    return picture;
}

DecodeAhead::DecodeAhead(QObject* parent)
    : QObject(parent), decoder_(std::make_unique<BackgroundDecoder>(1, "decode_ahead"))
{
}

DecodeAhead::~DecodeAhead() = default;

void DecodeAhead::want(std::vector<fs::path> paths, QSize canvas)
{
    {
        // The lock ends with this block because queue_needed takes the same mutex, which is not
        // recursive.
        const std::lock_guard<std::mutex> lock(mutex_);
        wanted_ = std::move(paths);
        canvas_ = canvas;
        // Pictures made for another canvas size stay, so ready can still give them out until the
        // new ones overwrite them.
        for (auto it = pictures_.begin(); it != pictures_.end();) {
            if (std::find(wanted_.begin(), wanted_.end(), it->first) == wanted_.end()) {
                it = pictures_.erase(it);
            } else {
                ++it;
            }
        }
    }
    queue_needed();
}

std::optional<DecodedPicture> DecodeAhead::ready(const fs::path& path) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = pictures_.find(path);
    if (found == pictures_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void DecodeAhead::forget(const fs::path& path)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // This also drops a recorded read error, so a file that failed before is tried again if it
        // is still wanted.
        pictures_.erase(path);
    }
    queue_needed();
}

bool DecodeAhead::wait_until_idle(std::chrono::milliseconds limit) const { return decoder_->wait_until_idle(limit); }

// Reads the shared state without locking: the caller must hold mutex_.
bool DecodeAhead::needs(const fs::path& path) const
{
    if (std::find(wanted_.begin(), wanted_.end(), path) == wanted_.end()) {
        return false;
    }
    const auto found = pictures_.find(path);
    // A picture that could not be read is not tried again for a new size.
    return found == pictures_.end() || (found->second.error.empty() && found->second.canvas != canvas_);
}

void DecodeAhead::queue_needed()
{
    std::vector<BackgroundDecoder::Task> tasks;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const fs::path& path : wanted_) {
            if (needs(path)) {
                // The path is captured by value, since wanted_ can be replaced before the task
                // runs.
                tasks.push_back({qt_path(path), [this, path] { decode(path); }});
            }
        }
    }
    decoder_->replace(std::move(tasks));
}

void DecodeAhead::decode(const fs::path& path)
{
    QSize canvas;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Made meanwhile (the queue was replaced while it was decoded), or
        // no longer wanted.
        if (!needs(path)) {
            return;
        }
        // If want changes the size during the decode, the stored picture still carries this one,
        // so needs goes on reporting it.
        canvas = canvas_;
    }
    // Done without the lock, so that ready and want do not wait for a slow decode.
    DecodedPicture picture = decode_for_canvas(path, canvas);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Kept only while still wanted: the user may have moved on meanwhile.
        if (std::find(wanted_.begin(), wanted_.end(), path) == wanted_.end()) {
            return;
        }
        pictures_[path] = std::move(picture);
    }
    const QString shown = qt_path(path);
    // Posted after the picture is stored and the lock released, so a slot can call ready at once.
    // With this as context, Qt drops the call if the object is gone by then.
    QMetaObject::invokeMethod(
        this, [this, shown] { emit decoded(shown); }, Qt::QueuedConnection);
}

}  // namespace qmr
