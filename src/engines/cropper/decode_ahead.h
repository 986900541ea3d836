#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include "engines/images/background_decoder.h"

namespace qmr {

// A picture made ready for the crop canvas: decoded and scaled to where it
// lies on the canvas, so that showing it costs one small draw.
struct DecodedPicture {
    std::filesystem::path path;
    QSize image_size;   // the file's own size; empty when it could not be read
    QImage display;     // scaled to crop_display_rect(image_size, canvas)
    QSize canvas;       // the canvas size it was scaled for, device pixels
    std::string error;  // why it could not be read
};

// Reads the picture and scales it for a canvas of that size (device pixels):
// what the worker below does for each picture. Never throws: a file that
// cannot be read gives an empty image_size and the reason.
DecodedPicture decode_for_canvas(const std::filesystem::path& path, QSize canvas);

// Decodes pictures on one worker thread (a BackgroundDecoder) before they are shown: the current
// one first, then its neighbours, so that stepping through a folder of large
// renders never decodes or rescales a full-size picture on the interface
// thread. Make and use it on the interface thread.
class DecodeAhead : public QObject {
    Q_OBJECT
public:
    explicit DecodeAhead(QObject* parent = nullptr);
    ~DecodeAhead() override;

    // The pictures to keep ready, most wanted first, for a canvas of this
    // size; pictures not named are let go.
    void want(std::vector<std::filesystem::path> paths, QSize canvas);

    // The picture when it has been decoded (for whatever canvas size it was
    // last asked for), or nothing yet.
    std::optional<DecodedPicture> ready(const std::filesystem::path& path) const;

    // Lets go of what is kept for a file that has changed.
    void forget(const std::filesystem::path& path);

    // Waits until every wanted picture is ready for the current canvas size;
    // false when the time ran out. For tests and benchmarks.
    bool wait_until_idle(std::chrono::milliseconds limit) const;

signals:
    // ready() has the picture now.
    void decoded(const QString& path);

private:
    // Whether the picture is wanted and missing or made for another size.
    bool needs(const std::filesystem::path& path) const;
    // Queues the wanted pictures that need decoding, most wanted first.
    void queue_needed();
    void decode(const std::filesystem::path& path);

    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> wanted_;
    QSize canvas_;
    std::map<std::filesystem::path, DecodedPicture> pictures_;
    // Last: it goes first, and with it every task that refers to this.
    std::unique_ptr<BackgroundDecoder> decoder_;
};

}  // namespace qmr
