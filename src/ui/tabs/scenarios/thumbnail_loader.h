#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QCache>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

#include "engines/images/background_decoder.h"

namespace qmr {

// Decodes thumbnails on one worker thread, so that a folder of many large
// pictures never holds up the window, and keeps the recent ones: the Scenarios
// tab's image list and event panels show the same pictures again and again.
class ThumbnailLoader : public QObject {
    Q_OBJECT
public:
    explicit ThumbnailLoader(QSize fit, QObject* parent = nullptr);
    // Ends the worker after the picture it is decoding.
    ~ThumbnailLoader() override;

    // Calls `ready` on this object's thread with the fitted picture: at once
    // when it is kept, else once decoded. Nothing is called once `receiver`
    // is gone.
    void request(const QString& path, QObject* receiver, std::function<void(const QImage&)> ready);
    // Forgets the requests of receivers inside `within` (it or any object
    // below it) whose decoding has not begun; every other receiver's request
    // stays queued, in its order.
    void drop_pending(const QObject* within);
    // True when nothing waits to be decoded or delivered.
    bool idle() const;
    QSize fit() const { return fit_; }

private:
    struct Waiting {
        QPointer<QObject> receiver;
        std::function<void(const QImage&)> ready;
    };
    void deliver(const QString& key, const QImage& image);

    QSize fit_;
    QCache<QString, QImage> kept_;
    std::map<QString, std::vector<Waiting>> waiting_;  // by key; interface thread only
    // Last: it goes first, and with it every task that refers to this.
    std::unique_ptr<BackgroundDecoder> decoder_;
};

}  // namespace qmr
