#include "ui/widgets/video_preview.h"

#include <cstdio>

#include <QDir>
#include <QFileInfo>
#include <QLabel>

#include "engines/media/process.h"
#include "ui/widgets/widgets.h"

namespace qmr {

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
    return ffmpeg_args({"-y", "-ss", seek, "-i", video.toStdString(), "-vframes", "1", "-q:v", "3",
                        output.toStdString()});
}

bool render_video_frame_to_label(const QString& video, QLabel* label, double timestamp, const QString& temp_name)
{
    if (!QFileInfo(video).isFile()) {
        label->clear();
        label->setText("No preview");
        return false;
    }
    const QString output = QDir(QDir::tempPath()).filePath(temp_name);
    try {
        RunOptions options;
        options.timeout_seconds = 20;
        run_process(preview_grab_args(video, timestamp, output), options);
    } catch (const std::exception&) {
        label->clear();
        label->setText("Preview unavailable");
        return false;
    }
    label->setPixmap(load_pixmap_fit(output, std::max(1, label->width()), std::max(1, label->height())));
    return true;
}

}  // namespace qmr
