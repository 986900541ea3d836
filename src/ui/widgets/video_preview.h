#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QImage>
#include <QObject>
#include <QString>

#include "engines/media/frame_grab.h"

class QLabel;

namespace qmr {

class TabJob;
struct JobContext;

// Prepares a label to show one-frame previews: centred text, no stretching.
void setup_preview_label(QLabel* label, const QString& text = QStringLiteral("No preview"));

// Grabs the frame at `timestamp` (seconds) with ffmpeg into a fixed file in
// the temporary folder and shows it fitted into the label (never enlarged
// past the frame's own size, see preview_size). False, with
// "No preview" or "Preview unavailable" shown, when there is nothing to show.
// Blocks the calling thread for up to 20 s: the interface uses
// AsyncVideoPreview.
bool render_video_frame_to_label(const QString& video, QLabel* label, double timestamp = 0.0,
                                 const QString& temp_name = QStringLiteral("qmr_video_preview.jpg"));

// The one-frame preview of a label, grabbed away from the interface thread.
//
//     preview_ = new AsyncVideoPreview(label, "qmr_trim_preview.jpg");
//     preview_->request(path, seconds);   // returns at once
//
// A path that is not an existing file shows "No preview" at once. Otherwise
// the frame is grabbed on a worker thread and shown fitted into the label when
// it arrives ("Preview unavailable" when ffmpeg fails); until then the label
// keeps the frame it showed, or shows "Loading preview..." instead of a text. Every request makes the earlier ones
// stale: their grab is stopped, and a frame that still arrives is dropped, so the label always ends with the newest
// request's frame. Each grab writes its own file in the temporary folder (named after `temp_name`) and removes it.
class AsyncVideoPreview : public QObject {
    Q_OBJECT
public:
    // How a frame is grabbed; tests put a stand-in in place of ffmpeg.
    using Grab =
        std::function<QImage(const QString& video, double timestamp, const QString& output, const JobContext& context)>;

    // Without a grab of the caller's own, ffmpeg grabs the frame.
    explicit AsyncVideoPreview(QLabel* label, QString temp_name = QStringLiteral("qmr_video_preview.jpg"),
                               Grab grab = {});
    ~AsyncVideoPreview() override;

    void request(const QString& video, double timestamp = 0.0);
    // True while the newest request's frame has not arrived.
    bool pending() const { return pending_; }
    // The video of the newest request.
    const QString& video() const { return video_; }

signals:
    // The label shows the outcome of the newest request: a frame (true) or
    // one of the two texts (false).
    void shown(bool frame);

private:
    void retire_job();

    QLabel* label_;
    QString temp_name_;
    Grab grab_;
    QString video_;
    unsigned generation_ = 0;
    bool pending_ = false;
    std::shared_ptr<TabJob> job_;
};

}  // namespace qmr
