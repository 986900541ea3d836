#include "ui/widgets/video_preview.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTimer>

#include "engines/jobs/jobs.h"
#include "ui/widgets/widgets.h"

namespace qmr {

namespace {

void show_text(QLabel* label, const QString& text)
{
    label->clear();
    label->setText(text);
}

// Shrunk to the label, never enlarged past the frame's own size.
QPixmap fitted(const QImage& image, const QLabel* label) { return preview_pixmap(image, label->size()); }

}  // namespace

void setup_preview_label(QLabel* label, const QString& text)
{
    label->setText(text);
    label->setAlignment(Qt::AlignCenter);
    label->setScaledContents(false);
    label->setMinimumHeight(260);
}

bool render_video_frame_to_label(const QString& video, QLabel* label, double timestamp, const QString& temp_name)
{
    if (!QFileInfo(video).isFile()) {
        show_text(label, "No preview");
        return false;
    }
    QImage frame;
    try {
        frame = grab_video_frame(video, timestamp, QDir(QDir::tempPath()).filePath(temp_name));
    } catch (const std::exception&) {
        show_text(label, "Preview unavailable");
        return false;
    }
    label->setPixmap(fitted(frame, label));
    return true;
}

AsyncVideoPreview::AsyncVideoPreview(QLabel* label, QString temp_name, Grab grab)
    : QObject(label), label_(label), temp_name_(std::move(temp_name)), grab_(std::move(grab))
{
    if (!grab_) {
        grab_ = [](const QString& video, double timestamp, const QString& output, const JobContext& context) {
            return grab_video_frame(video, timestamp, output, &context.cancel);
        };
    }
}

// Destroying the job stops its grab and drops what it would still report.
AsyncVideoPreview::~AsyncVideoPreview() = default;

void AsyncVideoPreview::retire_job()
{
    if (!job_) {
        return;
    }
    // Stopped now, destroyed once the current notification (which may be the
    // job's own) has been handled.
    job_->stop();
    QTimer::singleShot(0, this, [old = std::move(job_)] {});
    job_.reset();
}

void AsyncVideoPreview::request(const QString& video, double timestamp)
{
    const unsigned generation = ++generation_;
    video_ = video;
    retire_job();
    if (!QFileInfo(video).isFile()) {
        pending_ = false;
        show_text(label_, "No preview");
        emit shown(false);
        return;
    }
    pending_ = true;
    // A frame on show stays until the new one comes (no flicker while
    // stepping through a video); a text would be wrong meanwhile.
    if (label_->pixmap().isNull()) {
        show_text(label_, "Loading preview...");
    }
    // A file of its own per grab, so that a stale grab never writes over the
    // one that will be shown.
    const QFileInfo name(temp_name_);
    const QString output = QDir(QDir::tempPath())
                               .filePath(QString("%1_%2_%3.%4")
                                             .arg(name.completeBaseName())
                                             .arg(QApplication::applicationPid())
                                             .arg(generation)
                                             .arg(name.suffix().isEmpty() ? "jpg" : name.suffix()));
    job_ = std::make_shared<TabJob>("preview", [grab = grab_, video, timestamp, output](const JobContext& context) {
        return JobResult(grab(video, timestamp, output, context));
    });
    JobSignals* notices = job_->job_signals();
    connect(notices, &JobSignals::finished, this, [this, generation](const JobResult& result) {
        if (generation != generation_) {
            return;  // a newer request has been made: this frame is stale
        }
        pending_ = false;
        const auto* image = std::any_cast<QImage>(&result);
        if (!image) {
            show_text(label_, "Preview unavailable");
            emit shown(false);
            return;
        }
        // As with a grabbed file that cannot be read, an empty picture.
        label_->setPixmap(fitted(*image, label_));
        emit shown(true);
    });
    job_->start();
}

}  // namespace qmr
