/*
 * Decodes pictures to a fitted size in the background and hands them to whoever asked. A request
 * for a kept picture is answered at once, before the call returns; otherwise it joins the waiting
 * list of its key, and the first on that list starts the decode. The result comes back through a
 * queued call, is kept, and goes to the whole list. The lists and kept pictures have no lock, so
 * they belong to the interface thread.
 */
#include "ui/tabs/scenarios/thumbnail_loader.h"

#include <algorithm>
#include <vector>

#include <QDateTime>
#include <QFileInfo>

#include "engines/base/qt_paths.h"
#include "engines/images/fit_picture.h"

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

// At four bytes a pixel, a 200 x 200 picture costs 160000 / 1024 = 156, so about 630 fit. The
// floor of 1 makes even an empty picture count.
int kilobytes(const QImage& image) { return std::max(1, static_cast<int>(image.sizeInBytes() / 1024)); }

bool is_within_object(const QObject* object, const QObject* within)
{
    for (; object; object = object->parent()) {
        if (object == within) {
            return true;
        }
    }
    return false;
}

}  // namespace

ThumbnailLoader::ThumbnailLoader(QSize fit, QObject* parent)
    : QObject(parent), fit_(fit), kept_(KEPT_KILOBYTES), decoder_(std::make_unique<BackgroundDecoder>(1, "thumbnails"))
{
}

ThumbnailLoader::~ThumbnailLoader() = default;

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
        decoder_->add({key, [this, key, path] {
                           const QImage image = read_picture_fitted(path_of(path), fit_.width(), fit_.height());
                           // Delivered on the interface thread; the decoder ends its
                           // tasks before this object goes, so the call never
                           // outlives it.
                           QMetaObject::invokeMethod(
                               this, [this, key, image] { deliver(key, image); }, Qt::QueuedConnection);
                       }});
    }
}

void ThumbnailLoader::drop_pending(const QObject* within)
{
    // Each task taken back is weighed by who still waits: one with a live receiver outside the
    // given object returns to the decoder, and the others are forgotten.
    for (BackgroundDecoder::Task& task : decoder_->drop()) {
        const auto found = waiting_.find(task.key);
        if (found == waiting_.end()) {
            continue;
        }
        std::vector<Waiting>& list = found->second;
        std::erase_if(list, [within](const Waiting& waiting) {
            return !waiting.receiver || is_within_object(waiting.receiver, within);
        });
        if (list.empty()) {
            waiting_.erase(found);
        } else {
            decoder_->add(std::move(task));
        }
    }
}

bool ThumbnailLoader::idle() const { return waiting_.empty(); }

void ThumbnailLoader::deliver(const QString& key, const QImage& image)
{
    kept_.insert(key, new QImage(image), kilobytes(image));
    const auto found = waiting_.find(key);
    if (found == waiting_.end()) {
        return;
    }
    // The list leaves the map before the callbacks run, so a callback that requests or drops
    // pictures cannot change the list being walked.
    std::vector<Waiting> list = std::move(found->second);
    waiting_.erase(found);
    for (Waiting& waiting : list) {
        if (waiting.receiver) {
            waiting.ready(image);
        }
    }
}

}  // namespace qmr
