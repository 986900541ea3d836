#include "ui/tabs/scenarios/thumbnail_loader.h"

#include <algorithm>

#include <QDateTime>
#include <QFileInfo>
#include <QImageReader>

#include "core/logs/debug.h"

namespace qmr {

namespace {

// Kept pictures, in kilobytes: a few hundred thumbnails of 200 x 200.
constexpr int KEPT_KILOBYTES = 96 * 1024;

QString key_of(const QString& path)
{
    // A file changed on disk is decoded again.
    const QFileInfo info(path);
    return path + '\n' + QString::number(info.lastModified().toMSecsSinceEpoch()) + '\n' + QString::number(info.size());
}

int kilobytes(const QImage& image) { return std::max(1, static_cast<int>(image.sizeInBytes() / 1024)); }

}  // namespace

QImage load_image_fit(const QString& path, QSize fit)
{
    QImageReader reader(path);
    const QSize full = reader.size();
    if (full.isValid() && !full.isEmpty()) {
        const QSize shown = full.scaled(fit.expandedTo(QSize(1, 1)), Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
        if (reader.supportsOption(QImageIOHandler::ScaledSize)) {
            // Decode at twice the shown size and scale smoothly from there:
            // the result looks like a smooth scale of the whole picture.
            const QSize decoded = full.scaled(shown * 2, Qt::KeepAspectRatio);
            if (decoded.width() < full.width()) {
                reader.setScaledSize(decoded);
            }
        }
        QImage image = reader.read();
        if (image.isNull()) {
            return {};
        }
        return image.size() == shown ? image : image.scaled(shown, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    QImage image = reader.read();
    if (image.isNull()) {
        return {};
    }
    return image.scaled(fit.expandedTo(QSize(1, 1)), Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

ThumbnailLoader::ThumbnailLoader(QSize fit, QObject* parent) : QObject(parent), fit_(fit), kept_(KEPT_KILOBYTES)
{
    thread_ = start_thread("thumbnails", [this] { work(); });
}

ThumbnailLoader::~ThumbnailLoader()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ThumbnailLoader::request(const QString& path, QObject* receiver, std::function<void(const QImage&)> ready)
{
    const QString key = key_of(path);
    if (const QImage* kept = kept_.object(key)) {
        ready(*kept);
        return;
    }
    std::vector<Waiting>& list = waiting_[key];
    list.push_back({receiver, std::move(ready)});
    if (list.size() == 1) {
        {
            std::lock_guard lock(mutex_);
            queue_.emplace_back(key, path);
        }
        wake_.notify_all();
    }
}

void ThumbnailLoader::drop_pending()
{
    std::lock_guard lock(mutex_);
    for (const auto& [key, path] : queue_) {
        waiting_.erase(key);
    }
    queue_.clear();
}

bool ThumbnailLoader::idle() const
{
    std::lock_guard lock(mutex_);
    return queue_.empty() && waiting_.empty();
}

void ThumbnailLoader::work()
{
    for (;;) {
        std::pair<QString, QString> next;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        const QImage image = load_image_fit(next.second, fit_);
        // Delivered on the interface thread; the destructor joins this
        // thread before the object goes, so the call never outlives it.
        QMetaObject::invokeMethod(
            this, [this, key = next.first, image] { deliver(key, image); }, Qt::QueuedConnection);
    }
}

void ThumbnailLoader::deliver(const QString& key, const QImage& image)
{
    kept_.insert(key, new QImage(image), kilobytes(image));
    const auto found = waiting_.find(key);
    if (found == waiting_.end()) {
        return;
    }
    std::vector<Waiting> list = std::move(found->second);
    waiting_.erase(found);
    for (Waiting& waiting : list) {
        if (waiting.receiver) {
            waiting.ready(image);
        }
    }
}

}  // namespace qmr
