/*
 * Runs ffmpeg to write one frame to a file, loads that file as an image and deletes it.
 */
#include "engines/media/frame_grab.h"

#include <algorithm>

#include <QFile>

#include "core/base/text.h"
#include "engines/media/process.h"

namespace qmr {

namespace {

constexpr double PREVIEW_TIMEOUT_SECONDS = 20;

}  // namespace

std::vector<std::string> preview_grab_args(const QString& video, double timestamp, const QString& output)
{
    return ffmpeg_args({"-y", "-ss", six_decimals(std::max(0.0, timestamp)), "-i", video.toStdString(), "-vframes", "1",
                        "-q:v", "3", output.toStdString()});
}

QImage grab_video_frame(const QString& video, double timestamp, const QString& output, const CancelFlag* cancel)
{
    // The destructor runs after the returned QImage has been built from the file, and also when
    // run_process throws, so the file goes on both ways out.
    struct RemoveAfter {
        QString path;
        ~RemoveAfter() { QFile::remove(path); }
    } remove{output};
    RunOptions options;
    options.timeout_seconds = PREVIEW_TIMEOUT_SECONDS;
    options.cancel = cancel;
    run_process(preview_grab_args(video, timestamp, output), options);
    return QImage(output);
}

}  // namespace qmr
