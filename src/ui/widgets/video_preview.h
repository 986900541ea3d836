#pragma once

#include <QString>

class QLabel;

namespace qmr {

// Prepares a label to show one-frame previews: centred text, no stretching.
void setup_preview_label(QLabel* label, const QString& text = QStringLiteral("No preview"));

// The ffmpeg arguments that grab the frame at `timestamp` into `output`.
std::vector<std::string> preview_grab_args(const QString& video, double timestamp, const QString& output);

// Grabs the frame at `timestamp` (seconds) with ffmpeg into a fixed file in
// the temporary folder and shows it fitted into the label. False, with
// "No preview" or "Preview unavailable" shown, when there is nothing to show.
bool render_video_frame_to_label(const QString& video, QLabel* label, double timestamp = 0.0,
                                 const QString& temp_name = QStringLiteral("qmr_video_preview.jpg"));

}  // namespace qmr
