#pragma once

#include <string>
#include <vector>

#include <QImage>
#include <QString>

namespace qmr {

class CancelFlag;

// The ffmpeg arguments that grab the frame at `timestamp` (seconds, clamped
// at 0) into `output`.
std::vector<std::string> preview_grab_args(const QString& video, double timestamp, const QString& output);

// Grabs the frame at `timestamp` with ffmpeg (20 s limit, stopped by
// `cancel` when given) into `output` and reads it back; the file is removed
// in any case. A null image when the grabbed file cannot be read. Throws the
// process layer's failure when ffmpeg fails.
QImage grab_video_frame(const QString& video, double timestamp, const QString& output,
                        const CancelFlag* cancel = nullptr);

}  // namespace qmr
