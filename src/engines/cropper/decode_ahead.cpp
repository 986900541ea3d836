#include "engines/cropper/decode_ahead.h"

#include <algorithm>
#include <exception>

#include <QMetaObject>

#include "core/base/platform.h"
#include "core/logs/debug.h"
#include "engines/cropper/crop_geometry.h"
#include "engines/image_effect/image_effects.h"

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
            QImage scaled = image.scaled(place.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            image = QImage();  // the full-size picture goes before the conversion
            // The formats the painter draws without converting.
            picture.display = scaled.convertToFormat(scaled.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                                              : QImage::Format_RGB32);
        }
    } catch (const std::exception& failure) {
        picture.image_size = QSize();
        picture.display = QImage();
        picture.error = failure.what();
    }
    return picture;
}

DecodeAhead::DecodeAhead(QObject* parent) : QObject(parent)
{
    worker_ = start_thread("QMR-decode_ahead", [this] { run(); });
}

DecodeAhead::~DecodeAhead()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void DecodeAhead::want(std::vector<fs::path> paths, QSize canvas)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        wanted_ = std::move(paths);
        canvas_ = canvas;
        for (auto it = pictures_.begin(); it != pictures_.end();) {
            if (std::find(wanted_.begin(), wanted_.end(), it->first) == wanted_.end()) {
                it = pictures_.erase(it);
            } else {
                ++it;
            }
        }
    }
    wake_.notify_all();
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
        pictures_.erase(path);
    }
    wake_.notify_all();
}

bool DecodeAhead::wait_until_idle(std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return !busy_ && !next_job(); });
}

std::optional<fs::path> DecodeAhead::next_job() const
{
    for (const fs::path& path : wanted_) {
        const auto found = pictures_.find(path);
        // A picture that could not be read is not tried again for a new size.
        if (found == pictures_.end() || (found->second.error.empty() && found->second.canvas != canvas_)) {
            return path;
        }
    }
    return std::nullopt;
}

void DecodeAhead::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        std::optional<fs::path> job;
        wake_.wait(lock, [&] { return stopping_ || (job = next_job()).has_value(); });
        if (stopping_) {
            return;
        }
        const QSize canvas = canvas_;
        busy_ = true;
        lock.unlock();
        DecodedPicture picture = decode_for_canvas(*job, canvas);
        lock.lock();
        busy_ = false;
        // Kept only while still wanted: the user may have moved on meanwhile.
        if (std::find(wanted_.begin(), wanted_.end(), *job) != wanted_.end()) {
            pictures_[*job] = std::move(picture);
            const QString path = QString::fromStdString(platform::utf8_of(*job));
            QMetaObject::invokeMethod(
                this, [this, path] { emit decoded(path); }, Qt::QueuedConnection);
        }
        if (!next_job()) {
            idle_.notify_all();
        }
    }
}

}  // namespace qmr
