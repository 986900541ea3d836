#include "ui/widgets/video_preview.h"

#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTimer>

#include "engines/jobs/jobs.h"
#include "engines/media/process.h"
#include "ui/widgets/widgets.h"

namespace qmr {

namespace {

constexpr double PREVIEW_TIMEOUT_SECONDS = 20;

void show_text(QLabel* label, const QString& text)
{
    label->clear();
    label->setText(text);
}

}  // namespace

void setup_preview_label(QLabel* label, const QString& text)
{
    label->setText(text);
    label->setAlignment(Qt::AlignCenter);
    label->setScaledContents(false);
    label->setMinimumHeight(260);
}

std::vector<std::string> preview_grab_args(const QString& video, double timestamp, const QString& output)
{
    char seek[64];
    std::snprintf(seek, sizeof seek, "%.6f", std::max(0.0, timestamp));
    return ffmpeg_args(
        {"-y", "-ss", seek, "-i", video.toStdString(), "-vframes", "1", "-q:v", "3", output.toStdString()});
}

bool render_video_frame_to_label(const QString& video, QLabel* label, double timestamp, const QString& temp_name)
{
    if (!QFileInfo(video).isFile()) {
        show_text(label, "No preview");
        return false;
    }
    const QString output = QDir(QDir::tempPath()).filePath(temp_name);
    try {
        RunOptions options;
        options.timeout_seconds = PREVIEW_TIMEOUT_SECONDS;
        run_process(preview_grab_args(video, timestamp, output), options);
    } catch (const std::exception&) {
        show_text(label, "Preview unavailable");
        return false;
    }
    label->setPixmap(load_pixmap_fit(output, std::max(1, label->width()), std::max(1, label->height())));
    return true;
}

QImage grab_video_frame(const QString& video, double timestamp, const QString& output, const JobContext& context)
{
    struct RemoveAfter {
        QString path;
        ~RemoveAfter() { QFile::remove(path); }
    } remove{output};
    RunOptions options;
    options.timeout_seconds = PREVIEW_TIMEOUT_SECONDS;
    options.cancel = &context.cancel;
    run_process(preview_grab_args(video, timestamp, output), options);
    return QImage(output);
}

AsyncVideoPreview::AsyncVideoPreview(QLabel* label, QString temp_name, Grab grab)
    : QObject(label), label_(label), temp_name_(std::move(temp_name)), grab_(std::move(grab))
{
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
        label_->setPixmap(image->isNull() ? QPixmap()
                                          : QPixmap::fromImage(image->scaled(
                                                std::max(1, label_->width()), std::max(1, label_->height()),
                                                Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        emit shown(true);
    });
    job_->start();
}

}  // namespace qmr
