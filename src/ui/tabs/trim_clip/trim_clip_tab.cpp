#include "ui/tabs/trim_clip/trim_clip_tab.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include "core/base/platform.h"
#include "core/base/text.h"
#include "core/config/settings.h"
#include "engines/base/qt_paths.h"
#include "engines/trim_clip/preview_frames.h"
#include "engines/trim_clip/trim_clip.h"
#include "ui/tabs/trim_clip/trim_range_slider.h"
#include "ui/widgets/job_panel.h"
#include "ui/widgets/path_drop.h"
#include "ui/widgets/result_line.h"
#include "ui/widgets/video_preview.h"
#include "ui/widgets/widgets.h"

namespace qmr {

namespace {

constexpr const char* SECTION = "trim_clip";
constexpr int LOAD_DELAY_MS = 300;
constexpr int PREVIEW_DELAY_MS = 300;
// Frame and range changes come in bursts (a held key, a drag): the values go
// into the settings at once, the file is written when the burst is over.
constexpr int SAVE_DELAY_MS = 400;
// Preview frames are decoded at most this large and scaled to the label.
const QSize PREVIEW_DECODE_BOX(960, 540);
// The keys that move the current frame (see keyPressEvent).
const QList<int> FRAME_KEYS{Qt::Key_Left, Qt::Key_Right, Qt::Key_Home, Qt::Key_End};

struct ButtonSpec {
    const char* text;
    const char* icon;
    const char* tooltip;
};

const ButtonSpec TRIM_BUTTON{"Trim clip", "trim",
                             "Create a new clip from the green start handle to the purple end handle."};
const ButtonSpec EXPORT_BUTTON{"Export frame", "export", "Export the currently selected frame as a still image."};
const ButtonSpec STEP_BUTTONS[] = {
    {"<<", "previous", "Jump to the first frame."},
    {"<", "previous", "Move one frame backward."},
    {">", "next", "Move one frame forward."},
    {">>", "next", "Jump to the last frame."},
};

QString shown_path(const std::filesystem::path& path) { return QString::fromStdString(platform::display_path(path)); }

// The frame line after a stop, as the disk has it: the stopped run removed
// what it had begun, or could not. (A run that finished before the stop
// reached it reports its result instead.)
QString trim_stop_report(const QString& what, const std::filesystem::path& output)
{
    std::error_code error;
    const bool on_disk = std::filesystem::is_regular_file(output, error);
    if (on_disk) {
        return what + " stopped; the unfinished file " + shown_path(output) + " could not be removed.";
    }
    return what + " stopped; no file was written.";
}

}  // namespace

TrimClipTab::TrimClipTab(SettingsStore& settings, QWidget* parent) : QWidget(parent), settings_(settings)
{
    build_widgets();

    load_timer_ = new QTimer(this);
    load_timer_->setSingleShot(true);
    preview_timer_ = new QTimer(this);
    preview_timer_->setSingleShot(true);
    save_timer_ = new QTimer(this);
    save_timer_->setSingleShot(true);

    // Frames arrive on the decoding thread; they are shown on this one, and
    // only when they are still the current frame.
    frames_ = std::make_unique<PreviewFrames>([this](unsigned video, long long frame, const QImage& image) {
        QMetaObject::invokeMethod(
            this,
            [this, video, frame, image] {
                if (video == video_number_) {
                    show_frame(static_cast<int>(frame), image);
                }
            },
            Qt::QueuedConnection);
    });

    video_->setText(QString::fromStdString(settings_.get_string(SECTION, "video_path", "")));

    connect_controls();

    if (!video_->text().isEmpty()) {
        load_video();
    }
}

// The video picker, the cut and step buttons, the timeline, the frame line
// and the preview.
void TrimClipTab::build_widgets()
{
    auto* column = new QVBoxLayout(this);
    column->setSpacing(UI_SPACING);

    video_ = new PathPicker("Video:", "file", this);
    video_->setToolTip("Video file to inspect, trim, or export a frame from.");
    video_->remember_browse_folder(settings_, SECTION);
    column->addWidget(video_);
    // A video dropped anywhere on the tab is loaded like a typed path.
    accept_path_drops(this, {picker_route(video_)});

    // The cut and the export are the panel's two run buttons: each turns
    // into Stop while its job runs. The frame line is the panel's status
    // line, so a failure's message shows there.
    panel_ = new JobPanel({.run_label = TRIM_BUTTON.text,
                           .run_tooltip = TRIM_BUTTON.tooltip,
                           .run_icon = TRIM_BUTTON.icon,
                           .with_log = false,
                           .stop_text_in_status = true,
                           .failure_shown = FailureShown::FirstLine},
                          this);
    panel_->hide();
    trim_ = panel_->run_button();
    export_ = panel_->add_run_button(EXPORT_BUTTON.text, EXPORT_BUTTON.tooltip);
    apply_button_icon(export_, EXPORT_BUTTON.icon);
    // Nothing to cut or export until a video loads.
    trim_->setEnabled(false);
    export_->setEnabled(false);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(UI_SPACING);
    buttons->addWidget(trim_);
    buttons->addWidget(export_);
    QPushButton** steps[] = {&first_, &back_, &forward_, &last_};
    for (int i = 0; i < 4; ++i) {
        *steps[i] = make_button(STEP_BUTTONS[i].text, STEP_BUTTONS[i].icon, this);
        (*steps[i])->setToolTip(STEP_BUTTONS[i].tooltip);
        buttons->addWidget(*steps[i]);
    }
    column->addLayout(buttons);

    slider_ = new TrimRangeSlider(this);
    slider_->setToolTip("Timeline range. Drag the green start handle and purple end handle to choose the trim range.");
    column->addWidget(slider_);

    frame_line_ = panel_->status_line();
    frame_line_->setParent(this);
    frame_line_->setText("Trim start: 0/0 | Trim end: 0/0 | Current: 0/0");
    frame_line_->setWordWrap(true);
    column->addWidget(frame_line_);
    column->addWidget(panel_->result_line());

    preview_ = new QLabel(this);
    setup_preview_label(preview_);
    column->addWidget(preview_, 1);
}

void TrimClipTab::connect_controls()
{
    // Enter loads at once. Focus leaving the field (a click on the timeline
    // or a button, the busy lock disabling it) loads only a changed path:
    // loading again would throw away the chosen range.
    connect(video_->edit, &QLineEdit::returnPressed, this, &TrimClipTab::load_video);
    connect(video_->edit, &QLineEdit::editingFinished, this, [this] {
        if (video_->text() != loaded_path_) {
            load_video();
        }
    });
    connect(video_->edit, &QLineEdit::textChanged, this, [this] { load_timer_->start(LOAD_DELAY_MS); });
    connect(load_timer_, &QTimer::timeout, this, &TrimClipTab::load_video);
    connect(preview_timer_, &QTimer::timeout, this, &TrimClipTab::update_preview);
    connect(save_timer_, &QTimer::timeout, this, [this] { settings_.save(); });
    connect(slider_, &TrimRangeSlider::rangeChanged, this, &TrimClipTab::on_range_changed);
    connect(slider_, &TrimRangeSlider::positionChanged, this, &TrimClipTab::on_frame_changed);
    connect(first_, &QPushButton::clicked, this, &TrimClipTab::step_to_first);
    connect(back_, &QPushButton::clicked, this, &TrimClipTab::step_back);
    connect(forward_, &QPushButton::clicked, this, &TrimClipTab::step_forward);
    connect(last_, &QPushButton::clicked, this, &TrimClipTab::step_to_last);
    // A clicked button keeps the focus, and a button spends the arrow keys on
    // moving the focus: the frame keys must step from there too.
    for (QPushButton* button : {trim_, export_, first_, back_, forward_, last_}) {
        button->installEventFilter(this);
    }
    connect(panel_, &JobPanel::run_requested, this, [this](QPushButton* button) {
        if (button == export_) {
            do_export_frame();
        } else {
            do_trim_clip();
        }
    });
}

TrimClipTab::~TrimClipTab()
{
    if (save_timer_->isActive()) {
        settings_.save();
    }
    // The decoding thread ends before the widgets it reports to.
    frames_.reset();
}

bool TrimClipTab::job_running() const { return panel_->running(); }

void TrimClipTab::save_values(const Json& values)
{
    settings_.edit([&values](Json& data) {
        Json& section = data[SECTION];
        if (!section.is_object()) {
            section = Json::object();
        }
        for (auto it = values.begin(); it != values.end(); ++it) {
            section[it.key()] = it.value();
        }
    });
}

void TrimClipTab::load_video()
{
    // The running cut or export works on the loaded video.
    if (job_running()) {
        return;
    }
    // A load for the text as it stands makes a pending delayed one for the
    // same text redundant; a second load would reset the range and frame.
    load_timer_->stop();
    const QString path = video_->text();
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        unload_video("Select a valid video.");
        return;
    }
    VideoInfo info;
    try {
        info = probe_trim_video(path_of(path));
    } catch (const std::exception& failure) {
        unload_video("Could not load " + QFileInfo(path).fileName() + ": " + failure.what());
        return;
    }
    info_ = info;
    trim_->setEnabled(true);
    export_->setEnabled(true);
    loaded_path_ = path;
    const int last = static_cast<int>(std::clamp<long long>(info.total_frames - 1, 1, 1LL << 30));
    // The frame source first: the slider announces frames as it is set.
    video_number_ =
        frames_->open(info.path, info.fps, last, fit_frame_size({info.width, info.height}, PREVIEW_DECODE_BOX));
    shown_frame_ = -1;
    slider_->setRange(0, last);
    slider_->setValues(0, last);
    slider_->setCurrentValue(0);
    save_timer_->stop();
    save_values(Json{
        {"video_path", path.toStdString()}, {"trim_start_frame", 0}, {"trim_end_frame", last}, {"current_frame", 0}});
    settings_.save();
    frame_line_->setText(QString("Loaded %1: %2x%3, %4 fps")
                             .arg(QFileInfo(path).fileName())
                             .arg(info.width)
                             .arg(info.height)
                             .arg(QString::fromStdString(fixed_text(info.fps, 3))));
    preview_timer_->stop();
    update_preview();
}

void TrimClipTab::unload_video(const QString& message)
{
    // The field no longer names the loaded video: nothing may be cut or
    // exported from that one while another path is on show.
    info_.reset();
    loaded_path_.clear();
    frames_->close();
    ++video_number_;  // frames of the old video still on their way are dropped
    shown_frame_ = -1;
    shown_image_ = QImage();
    preview_timer_->stop();
    preview_->clear();
    preview_->setText("No preview");
    {
        const QSignalBlocker quiet(slider_);
        slider_->setRange(0, 1);
        slider_->setValues(0, 1);
        slider_->setCurrentValue(0);
    }
    trim_->setEnabled(false);
    export_->setEnabled(false);
    export_->setText(EXPORT_BUTTON.text);
    apply_button_icon(export_, EXPORT_BUTTON.icon);
    frame_line_->setText(message);
}

void TrimClipTab::load_organizer_video(const QString& path)
{
    if (QFileInfo(path).isFile()) {
        video_->setText(path);
        load_video();
    }
}

void TrimClipTab::on_range_changed(int start, int end)
{
    save_values(Json{{"trim_start_frame", start}, {"trim_end_frame", end}});
    save_timer_->start(SAVE_DELAY_MS);
    update_frame_label();
}

void TrimClipTab::on_frame_changed(int frame)
{
    save_values(Json{{"current_frame", frame}});
    save_timer_->start(SAVE_DELAY_MS);
    update_frame_label();
    // A drag renders once the pointer rests; a step shows its frame at once.
    if (slider_->dragging().isEmpty()) {
        preview_timer_->stop();
        update_preview();
    } else {
        preview_timer_->start(PREVIEW_DELAY_MS);
    }
}

void TrimClipTab::update_frame_label()
{
    const int maximum = slider_->maximum();
    // Each position also as a time in the video, when one is loaded.
    const auto position = [this, maximum](int frame) {
        const QString text = QString("%1/%2").arg(frame).arg(maximum);
        return info_ ? text + " (" + QString::fromStdString(clock_text(timestamp(frame))) + ")" : text;
    };
    frame_line_->setText(
        QString("Trim start: %1 | Trim end: %2 | Current: %3")
            .arg(position(slider_->start_value()), position(slider_->end_value()), position(slider_->current_value())));
    update_export_label();
}

void TrimClipTab::update_export_label()
{
    if (!job_running()) {
        export_->setText(QString("  Export frame %1").arg(slider_->current_value()));
    }
}

double TrimClipTab::timestamp(std::optional<int> frame) const
{
    if (!info_) {
        return 0.0;
    }
    return frame_timestamp(frame.value_or(slider_->current_value()), info_->fps);
}

void TrimClipTab::update_preview()
{
    if (!info_) {
        return;
    }
    const int frame = slider_->current_value();
    if (const auto image = frames_->request(frame)) {
        show_frame(frame, *image);
    } else if (preview_->pixmap().isNull()) {
        // A frame on show stays until the next one comes.
        preview_->setText("Loading preview...");
    }
}

void TrimClipTab::show_frame(int frame, const QImage& image)
{
    if (!info_ || frame != slider_->current_value()) {
        return;  // stale: the position has moved on
    }
    shown_frame_ = frame;
    shown_image_ = image;
    if (image.isNull()) {
        preview_->clear();
        preview_->setText("Preview unavailable");
    } else {
        preview_->setPixmap(preview_pixmap(image, preview_->size(), source_size()));
    }
    emit frame_shown(frame);
}

QSize TrimClipTab::source_size() const
{
    // Frames are decoded at most PREVIEW_DECODE_BOX large: the video's own
    // size is what a preview may grow to.
    return info_ ? QSize(info_->width, info_->height) : QSize();
}

void TrimClipTab::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (!shown_image_.isNull()) {
        preview_->setPixmap(preview_pixmap(shown_image_, preview_->size(), source_size()));
    }
}

void TrimClipTab::step_to_first() { slider_->setCurrentValue(0); }

void TrimClipTab::step_back() { slider_->setCurrentValue(std::max(slider_->minimum(), slider_->current_value() - 1)); }

void TrimClipTab::step_forward()
{
    slider_->setCurrentValue(std::min(slider_->maximum(), slider_->current_value() + 1));
}

void TrimClipTab::step_to_last() { slider_->setCurrentValue(slider_->maximum()); }

bool TrimClipTab::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (FRAME_KEYS.contains(key->key()) && key->modifiers() == Qt::NoModifier) {
            keyPressEvent(key);
            return key->isAccepted();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TrimClipTab::keyPressEvent(QKeyEvent* event)
{
    // The keys reach the tab when the focused control has no use for them
    // (a text field keeps its own arrows). Nothing moves while a job runs.
    if (job_running()) {
        QWidget::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
        case Qt::Key_Left:
            step_back();
            break;
        case Qt::Key_Right:
            step_forward();
            break;
        case Qt::Key_Home:
            step_to_first();
            break;
        case Qt::Key_End:
            step_to_last();
            break;
        default:
            QWidget::keyPressEvent(event);
            return;
    }
    event->accept();
}

void TrimClipTab::restore_button_icons()
{
    // The panel gives its run buttons the run icon back; these two have
    // their own.
    apply_button_icon(trim_, TRIM_BUTTON.icon);
    apply_button_icon(export_, EXPORT_BUTTON.icon);
    update_export_label();
}

void TrimClipTab::do_trim_clip()
{
    if (!info_ || job_running()) {
        return;
    }
    if (timestamp(slider_->end_value()) <= timestamp(slider_->start_value())) {
        frame_line_->setText("End handle must be after start handle.");
        return;
    }
    // The name is chosen here, so that a stop can tell what became of it.
    const TrimRequest request{info_->path, info_->fps, slider_->start_value(), slider_->end_value(),
                              trimmed_target(info_->path)};
    frame_line_->setText(QString("Trimming frames %1 to %2...").arg(request.start_frame).arg(request.end_frame));
    panel_->start(
        "trim_clip",
        [request](const JobContext& context) {
            // The frame line shows the outcome, not ffmpeg's status lines.
            const JobContext quiet{context.cancel, [](const std::string&) {}, context.progress};
            return trim_clip(request, quiet);
        },
        {.finished =
             [this](const TrimOutcome& outcome) {
                 restore_button_icons();
                 frame_line_->setText(QString::fromStdString(trim_report(outcome)));
                 panel_->result_line()->show_file(outcome.output);
             },
         .failed = [this](const QString&) { restore_button_icons(); },
         .stopped = [this] { restore_button_icons(); },
         .stop_report = [output = request.output] { return trim_stop_report("Trim", output); }},
        trim_);
}

void TrimClipTab::do_export_frame()
{
    if (!info_ || job_running()) {
        return;
    }
    const std::filesystem::path video = info_->path;
    const double fps = info_->fps;
    const long long frame = slider_->current_value();
    const std::filesystem::path output = export_frame_target(video);
    frame_line_->setText(QString("Exporting frame %1...").arg(frame));
    panel_->start(
        "export_frame",
        [video, fps, frame, output](const JobContext& context) {
            const JobContext quiet{context.cancel, [](const std::string&) {}, context.progress};
            return export_frame(video, fps, frame, quiet, output);
        },
        {.finished =
             [this](const std::filesystem::path& written) {
                 restore_button_icons();
                 frame_line_->setText("Frame export complete: " + shown_path(written));
                 panel_->result_line()->show_file(written);
             },
         .failed = [this](const QString&) { restore_button_icons(); },
         .stopped = [this] { restore_button_icons(); },
         .stop_report = [output] { return trim_stop_report("Export", output); }},
        export_);
}

}  // namespace qmr
