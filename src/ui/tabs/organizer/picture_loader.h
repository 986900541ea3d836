#pragma once

#include <memory>
#include <vector>

#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include "engines/images/background_decoder.h"

namespace qmr {

// Reads pictures fitted into a box on its own worker threads, so that a grid
// of large renders never stalls the interface:
//
//     loader_ = new PictureLoader(2, this);
//     connect(loader_, &PictureLoader::loaded, this, &MyTab::on_picture);
//     loader_->want({{path, QSize(150, 150), tag}, ...});  // returns at once
//
// want() replaces the requests still waiting, so the caller can keep the
// queue to what is on screen now; requests are taken in the order given. A
// request being read when it is replaced still delivers. `loaded` arrives on
// the interface thread with the request's tag (a null image when the file
// cannot be read). Destroying the loader drops what waits and waits for the
// pictures being read.
class PictureLoader : public QObject {
    Q_OBJECT
public:
    struct Request {
        QString path;
        QSize box;
        quint64 tag = 0;
    };

    explicit PictureLoader(int threads, QObject* parent = nullptr);
    ~PictureLoader() override;

    void want(std::vector<Request> requests);
    // Requests waiting, not counting those being read.
    int waiting() const;

signals:
    void loaded(quint64 tag, const QString& path, const QImage& image);

private:
    // Last: it goes first, and with it every task that refers to this.
    std::unique_ptr<BackgroundDecoder> decoder_;
};

}  // namespace qmr
