#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QImage>
#include <QSize>

#include "core/base/cancel.h"

namespace qmr {

// A frame size fitted into a box with its proportions kept, both sides even
// and at least 2 pixels.
QSize fit_frame_size(QSize frame, QSize box);

// The ffmpeg arguments that decode `count` frames from `first` on, scaled to
// `size`, as JPEG pictures one after the other into `output`. The seek lands
// half a frame early so that rounding never skips the first frame.
std::vector<std::string> frame_window_args(const std::filesystem::path& video, double fps, long long first, int count,
                                           QSize size, const std::filesystem::path& output);

// Takes one decoded frame as a JPEG picture (its index in the window); false
// stops the run.
using FrameSink = std::function<bool(int index, const QByteArray& picture)>;

// The picture of a JPEG frame; a null image for an empty one.
QImage decode_frame(const QByteArray& jpeg);

// Decodes `count` frames from `first` on (fewer at the end of the video) and
// hands each to `on_frame` as soon as ffmpeg has written it. Throws
// MediaError when ffmpeg fails or the cancel flag is set.
void stream_frame_window(const std::filesystem::path& video, double fps, long long first, int count, QSize size,
                         const CancelFlag* cancel, const FrameSink& on_frame);

// Decodes `count` frames from `first` on (fewer at the end of the video).
// Throws MediaError when ffmpeg fails or the cancel flag is set.
std::vector<QImage> read_frame_window(const std::filesystem::path& video, double fps, long long first, int count,
                                      QSize size, const CancelFlag* cancel = nullptr);

// The preview frames of one video for stepping through it: frames near the
// position are decoded ahead of time on a worker thread and kept (as small
// JPEG pictures, so that many fit), so that a step shows a frame that is
// already there. The first and the last frame are fetched too once the
// position's neighbours are in, so that a jump to either end is shown at
// once. Only the latest frame asked for is ever delivered; older
// requests are dropped.
class PreviewFrames {
public:
    // Called on the worker thread with the latest frame asked for and the
    // number open() gave its video; a null image when it could not be
    // decoded.
    using Delivery = std::function<void(unsigned video, long long frame, const QImage& image)>;

    explicit PreviewFrames(Delivery deliver);
    ~PreviewFrames();

    PreviewFrames(const PreviewFrames&) = delete;
    PreviewFrames& operator=(const PreviewFrames&) = delete;

    // Starts over with a video: kept frames and pending work are dropped.
    // Frames are decoded at `frame_size`. Returns the video's number, which
    // comes with each of its deliveries.
    unsigned open(const std::filesystem::path& video, double fps, long long last_frame, QSize frame_size);
    void close();

    // The frame at once when it is decoded already. Otherwise nothing, and
    // the worker decodes it with its neighbours and delivers it, unless a
    // newer request comes first.
    std::optional<QImage> request(long long frame);

    // How many frames are kept, and how many ffmpeg runs were made.
    int kept_frames() const;
    int decode_runs() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace qmr
