/*
 * Turns each picture request into a decoder task that reads the file at the box's size on a worker
 * thread, then hands the image back to the loader's own thread, where it is emitted with the
 * request's tag.
 */
#include "ui/tabs/organizer/picture_loader.h"

#include <QMetaObject>

#include "engines/base/qt_paths.h"
#include "engines/images/fit_picture.h"

namespace qmr {

PictureLoader::PictureLoader(int threads, QObject* parent)
    : QObject(parent), decoder_(std::make_unique<BackgroundDecoder>(threads, "pictures"))
{
}

PictureLoader::~PictureLoader() = default;

void PictureLoader::want(std::vector<Request> requests)
{
    std::vector<BackgroundDecoder::Task> tasks;
    tasks.reserve(requests.size());
    for (Request& request : requests) {
        tasks.push_back(
            {request.path, [this, request] {
                 const QImage image =
                     read_picture_fitted(path_of(request.path), request.box.width(), request.box.height());
                 // Posted to this object's event loop, so that receivers do not run on the worker.
                 QMetaObject::invokeMethod(
                     this, [this, tag = request.tag, path = request.path, image] { emit loaded(tag, path, image); },
                     Qt::QueuedConnection);
             }});
    }
    decoder_->replace(std::move(tasks));
}

int PictureLoader::waiting() const { return decoder_->waiting(); }

}  // namespace qmr
