/*
 * Lets the user pick a video or folder, edit linked retiming and resizing numbers, and run the job
 * that applies them. A change of type or path saves the state and starts a background probe, whose
 * answer fills the source line, the empty numbers, the explanation and the preview. Edits to the
 * numbers recompute their counterparts through write_synced, whose flag keeps the handlers from
 * answering each other. Generation counters discard answers from superseded probes and mosaics.
 * Controls are filled from the settings before their signals are connected, and a run reads its
 * numbers back from the settings just saved.
 */
#include "ui/tabs/interpolate/interpolate_tab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "core/base/platform.h"
#include "core/base/values.h"
#include "core/config/settings.h"
#include "engines/base/qt_paths.h"
#include "engines/interpolate/explanation.h"
#include "engines/interpolate/interpolate.h"
#include "engines/interpolate/number_text.h"
#include "engines/jobs/jobs.h"
#include "ui/widgets/job_panel.h"
#include "ui/widgets/path_drop.h"
#include "ui/widgets/result_line.h"
#include "ui/widgets/video_preview.h"
#include "ui/widgets/widgets.h"

namespace qmr {

namespace {

constexpr const char* SECTION = "interpolate";
constexpr int MOSAIC_COLUMNS = 6;

// The field labels of the number grid, left to right.
constexpr const char* FIELD_LABELS[] = {"New duration", "Speed %", "Output FPS", "Width", "Height", "Resize %"};

std::string text_of(const QLineEdit* field) { return field->text().toStdString(); }

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// A saved number as the field shows it: its JSON text, so a stored real
// reads "100.0" and a whole number "100".
QString saved_number_text(const Json& value, const QString& fallback)
{
    if (value.is_number()) {
        return qtext(value.dump());
    }
    if (value.is_string()) {
        return qtext(value.get<std::string>());
    }
    // Reached for a missing value, null, a boolean or a structure.
    return fallback;
}

// Gives both previews their list: the single preview takes the first entry, the mosaic takes them
// all.
std::vector<std::filesystem::path> videos_of(const QString& mode, const QString& path)
{
    return videos_to_process(mode.toStdString(), path_of(path));
}

}  // namespace

// What probing a source gives the tab.
struct InterpolateTab::SourceProbe {
    // Copied from source_generation_ when the probe starts; an answer whose number no longer
    // matches is dropped.
    unsigned generation = 0;
    // False means that no video was found for the path; true with an empty info means that one was
    // found but could not be read.
    bool has_sample = false;
    std::filesystem::path sample;
    std::optional<VideoInfo> info;
    // The exception text from reading the sample, shown in the source line when info is empty.
    std::string error;
};

InterpolateTab::InterpolateTab(SettingsStore& settings, QWidget* parent) : QWidget(parent), settings_(settings)
{
    auto* column = new QVBoxLayout(this);
    column->setSpacing(UI_SPACING);
    build_source_rows(column);
    column->addLayout(build_field_grid());
    build_output_area(column);

    picker_->remember_browse_folder(settings_, SECTION);
    // A video or a folder, as the source type asks, dropped anywhere on the tab.
    accept_path_drops(this, {picker_route(picker_)});

    // Saved values first, so that filling the controls writes nothing.
    fill_from_settings();
    // From here on the order matters: connecting before the fill would let each restored field
    // save a half-filled tab over the stored values.
    set_tooltips();
    connect_controls();
    // Restoring the type above ran no handler, so this call sets the picker's mode and label and
    // starts the first probe.
    on_mode_changed(source_type_->currentText());
}

// The source type and path, and the line that describes the source.
void InterpolateTab::build_source_rows(QVBoxLayout* column)
{
    auto* source_grid = new QGridLayout;
    source_grid->setHorizontalSpacing(UI_SPACING);
    source_grid->setVerticalSpacing(LABEL_FIELD_SPACING);
    source_grid->addWidget(new QLabel("Source type", this), 0, 0);
    source_type_ = new QComboBox(this);
    for (const char* mode : INTERPOLATE_MODES) {
        source_type_->addItem(mode);
    }
    source_grid->addWidget(source_type_, 1, 0);
    picker_ = new PathPicker("Video:", "file", this);
    source_grid->addWidget(picker_, 1, 1, 1, 4);
    source_grid->setColumnStretch(1, 1);
    column->addLayout(source_grid);

    source_line_ = new QLabel("Select a video or folder.", this);
    source_line_->setWordWrap(true);
    column->addWidget(source_line_);
}

// Duration, speed, frame rate, size and resize, the lock and the suffix.
QGridLayout* InterpolateTab::build_field_grid()
{
    auto* field_grid = new QGridLayout;
    field_grid->setHorizontalSpacing(UI_SPACING);
    field_grid->setVerticalSpacing(LABEL_FIELD_SPACING);
    // Same order as FIELD_LABELS, since one index picks both the label and the member that
    // receives the new field.
    QLineEdit** fields[] = {&duration_, &speed_, &fps_, &width_, &height_, &resize_};
    for (int i = 0; i < 6; ++i) {
        field_grid->addWidget(new QLabel(FIELD_LABELS[i], this), 0, i);
        *fields[i] = new QLineEdit(this);
        field_grid->addWidget(*fields[i], 1, i);
    }
    field_grid->addWidget(new QLabel("Filename suffix", this), 2, 0);
    lock_ = new QCheckBox("Lock proportions", this);
    // Spans columns 3 and 4, directly under Width and Height, the two fields it links.
    field_grid->addWidget(lock_, 2, 3, 1, 2);
    suffix_ = new QLineEdit(this);
    field_grid->addWidget(suffix_, 3, 0, 1, 6);
    return field_grid;
}

// The explanation, the job panel, and the preview frame or the folder's mosaic.
void InterpolateTab::build_output_area(QVBoxLayout* column)
{
    explanation_ = new QTextEdit(this);
    explanation_->setReadOnly(true);
    explanation_->setMinimumHeight(170);
    column->addWidget(explanation_);

    panel_ = new JobPanel({.run_label = "Process",
                           .run_tooltip = "Process the selected video or all videos in the selected folder.",
                           .with_log = false,
                           .stop_text_in_status = true,
                           .failure_shown = FailureShown::FirstLine},
                          this);
    column->addWidget(panel_);

    preview_ = new QLabel(this);
    setup_preview_label(preview_);
    column->addWidget(preview_, 1);
    preview_loader_ = new AsyncVideoPreview(preview_, "qmr_interpolate_preview.jpg");

    // Shares the stretching space with the single preview; update_preview_area shows one of the
    // two and hides the other.
    mosaic_area_ = new QScrollArea(this);
    mosaic_area_->setWidgetResizable(true);
    mosaic_widget_ = new QWidget;
    mosaic_grid_ = new QGridLayout(mosaic_widget_);
    mosaic_grid_->setSpacing(UI_SPACING);
    // The scroll area takes ownership of the widget, which was created without a parent.
    mosaic_area_->setWidget(mosaic_widget_);
    mosaic_area_->hide();
    column->addWidget(mosaic_area_, 1);
}

void InterpolateTab::fill_from_settings()
{
    const QString mode = qtext(settings_.get_string(SECTION, "mode", MODE_FILE));
    // findText gives -1 for a mode that is not in the list, which becomes index 0, the first mode.
    source_type_->setCurrentIndex(std::max(0, source_type_->findText(mode)));
    picker_->setText(qtext(settings_.get_string(SECTION, "path", "")));
    duration_->setText(qtext(settings_.get_string(SECTION, "duration", "")));
    speed_->setText(saved_number_text(settings_.get(SECTION, "speed_percent"), "100"));
    fps_->setText(saved_number_text(settings_.get(SECTION, "fps"), "30"));
    resize_->setText(saved_number_text(settings_.get(SECTION, "resize_percent"), "100"));
    for (auto [field, key] : {std::pair{width_, "width"}, std::pair{height_, "height"}}) {
        const Json value = settings_.get(SECTION, key);
        // A stored 0 stands for no chosen size and leaves the field blank, so that apply_source
        // can fill in the size of the source.
        field->setText(whole_number_or(value, 0) == 0 ? QString() : saved_number_text(value, {}));
    }
    lock_->setChecked(settings_.get_bool(SECTION, "lock_aspect", true));
    suffix_->setText(qtext(settings_.get_string(SECTION, "suffix", "")));
}

void InterpolateTab::set_tooltips()
{
    source_type_->setToolTip(
        "Choose File for one video or Folder to process every video in a folder using the first video as the size "
        "example.");
    picker_->setToolTip(
        "Select a video file or a folder of videos to interpolate, slow down, speed up, resize, or retime.");
    duration_->setToolTip("Target total duration. Editing this calculates the required speed percentage.");
    speed_->setToolTip("Playback speed percentage. 120% is faster; 80% is slower and adds interpolated frames.");
    fps_->setToolTip("Output frame rate. Higher rates add frames; lower rates remove frames.");
    width_->setToolTip("Output width. Increasing size is a simple resize and will not add detail like AI upscaling.");
    height_->setToolTip("Output height. Increasing size is a simple resize and will not add detail like AI upscaling.");
    resize_->setToolTip("Resize percentage. Updates output width and height from the source size.");
    lock_->setToolTip("Keep proportions while changing width, height, or resize percentage.");
    suffix_->setToolTip(
        "Legacy suffix preview. Interpolate outputs are now grouped in a speed/FPS subfolder such as 80_30fps.");
}

void InterpolateTab::connect_controls()
{
    connect(source_type_, &QComboBox::currentTextChanged, this, &InterpolateTab::on_mode_changed);
    // Runs on every edit of the path, so typing a long path starts and retires one probe after
    // another.
    connect(picker_->edit, &QLineEdit::textChanged, this, &InterpolateTab::on_path_changed);
    connect(duration_, &QLineEdit::textChanged, this, &InterpolateTab::on_duration_changed);
    connect(speed_, &QLineEdit::textChanged, this, &InterpolateTab::on_speed_changed);
    connect(fps_, &QLineEdit::textChanged, this, &InterpolateTab::on_output_changed);
    connect(width_, &QLineEdit::textChanged, this, &InterpolateTab::on_width_changed);
    connect(height_, &QLineEdit::textChanged, this, &InterpolateTab::on_height_changed);
    connect(resize_, &QLineEdit::textChanged, this, &InterpolateTab::on_resize_percent_changed);
    // Ticking the lock only saves it; the sizes are brought into proportion at the next edit of
    // width or height.
    connect(lock_, &QCheckBox::toggled, this, &InterpolateTab::save_state);
    connect(suffix_, &QLineEdit::textChanged, this, &InterpolateTab::save_state);
    connect(panel_, &JobPanel::run_requested, this, &InterpolateTab::on_process);
    // In folder mode the mosaic announces its own completion, so a late single preview must not
    // report for it.
    connect(preview_loader_, &AsyncVideoPreview::shown, this, [this] {
        if (source_type_->currentText() == MODE_FILE) {
            emit preview_ready();
        }
    });
}

InterpolateTab::~InterpolateTab() = default;

QPushButton* InterpolateTab::run_button() const { return panel_->run_button(); }

QProgressBar* InterpolateTab::progress_bar() const { return panel_->progress_bar(); }

QLabel* InterpolateTab::status_line() const { return panel_->status_line(); }

bool InterpolateTab::job_running() const { return panel_->running(); }

// Sets a field on the program's behalf. setText runs the connected handlers before it returns, so
// the flag covers them and they do not compute the other fields in turn. The earlier flag value is
// put back rather than false, so a call made inside another one does not end the outer one's
// protection.
void InterpolateTab::write_synced(QLineEdit* field, const QString& text)
{
    const bool was = syncing_;
    syncing_ = true;
    field->setText(text);
    syncing_ = was;
}

// Writes every control to the settings section. Speed, frame rate and resize text that does not
// read as a number keeps the value saved before, so a half-typed entry does not replace a good
// one; with nothing saved, 100, 30 and 100 apply. Width and height fall back to 0 instead, which
// means no chosen size.
void InterpolateTab::save_state()
{
    // Read before the edit below, because the fallbacks must come from the values about to be
    // replaced.
    const Json saved = settings_.get(SECTION);
    const auto saved_real = [&saved](const char* key, double fallback) {
        return real_number_or(saved.is_object() ? saved.value(key, Json()) : Json(), fallback);
    };
    const std::string suffix = trimmed_text(text_of(suffix_));
    const Json values = {
        {"mode", source_type_->currentText().toStdString()},
        {"path", picker_->text().toStdString()},
        {"speed_percent", to_float(text_of(speed_), saved_real("speed_percent", 100))},
        {"duration", trimmed_text(text_of(duration_))},
        {"fps", to_float(text_of(fps_), saved_real("fps", 30))},
        {"width", to_int(text_of(width_), 0)},
        {"height", to_int(text_of(height_), 0)},
        {"resize_percent", to_float(text_of(resize_), saved_real("resize_percent", 100))},
        {"lock_aspect", lock_->isChecked()},
        {"suffix", suffix.empty() ? "_interpolated" : suffix},
    };
    // Merged key by key rather than replacing the section, so entries stored there under other
    // keys survive. A section that is not an object is replaced by an empty one first.
    settings_.edit([&values](Json& data) {
        Json& section = data[SECTION];
        if (!section.is_object()) {
            section = Json::object();
        }
        for (auto it = values.begin(); it != values.end(); ++it) {
            section[it.key()] = it.value();
        }
    });
    settings_.save();
}

void InterpolateTab::on_mode_changed(const QString& type)
{
    const bool folder = type == MODE_FOLDER;
    // Set before load_source, so that the picker already matches the type when the source is
    // probed.
    picker_->mode = folder ? "folder" : "file";
    picker_->label->setText(folder ? "Folder:" : "Video:");
    save_state();
    load_source();
}

void InterpolateTab::on_path_changed()
{
    save_state();
    load_source();
}

// Takes over a video chosen elsewhere; a path that is not an existing file changes nothing.
void InterpolateTab::load_organizer_video(const QString& path)
{
    if (!QFileInfo(path).isFile()) {
        return;
    }
    // The type goes first, so that the new path is read as a file and not as a folder.
    source_type_->setCurrentText(MODE_FILE);
    picker_->setText(path);
    // The two setters load the source only if they change something. This call covers a video that
    // is already selected, and any probe they started is simply superseded.
    load_source();
}

// Stops the current probe and gives up the tab's hold on it. Its own finished handler calls this
// too, so the object must outlive that call.
void InterpolateTab::retire_probe()
{
    if (!probe_) {
        return;
    }
    // Destroyed once the notification being handled (maybe its own) is over.
    probe_->stop();
    // The closure holds the last reference kept here and is destroyed on a later turn of the event
    // loop.
    QTimer::singleShot(0, this, [old = std::move(probe_)] {});
    probe_.reset();
}

// Starts a fresh probe for the current type and path and makes any earlier one obsolete. Raising
// the counter is what invalidates an answer already on its way, since stopping a job does not take
// back a notification that was sent.
void InterpolateTab::load_source()
{
    const unsigned generation = ++source_generation_;
    retire_probe();
    // Type and path are copied out of the widgets here, so that the job works on its own values
    // and touches no control.
    const std::string mode = source_type_->currentText().toStdString();
    const std::filesystem::path path = path_of(picker_->text());
    // Probing may take a while on a large or remote file; the window stays
    // usable and only the newest path's answer is shown.
    probe_ = std::make_shared<TabJob>("probe", [mode, path, generation](const JobContext&) -> JobResult {
        SourceProbe probe;
        probe.generation = generation;
        const auto sample = sample_video(mode, path);
        if (!sample) {
            return probe;
        }
        probe.has_sample = true;
        probe.sample = *sample;
        // A read failure travels as text inside an ordinary result, which lets apply_source name
        // the reason beside a source that was found.
        try {
            probe.info = get_video_info(*sample);
        } catch (const std::exception& error) {
            probe.error = error.what();
        }
        return probe;
    });
    connect(probe_->job_signals(), &JobSignals::finished, this, [this](const JobResult& result) {
        const auto* probe = std::any_cast<SourceProbe>(&result);
        // any_cast gives null when the result holds something other than a SourceProbe.
        if (!probe || probe->generation != source_generation_) {
            return;  // a newer path has been typed meanwhile
        }
        retire_probe();
        apply_source(*probe);
    });
    // Started only after the connection is made, so that a quick finish is not missed.
    probe_->start();
}

// Brings the tab in line with a probe's answer. Without readable info the linked calculations are
// switched off, because their handlers test info_. Both paths refresh the explanation and preview
// first and emit source_loaded last.
void InterpolateTab::apply_source(const SourceProbe& probe)
{
    if (!probe.has_sample || !probe.info) {
        info_.reset();
        source_line_->setText(probe.has_sample ? "Could not read video info: " + qtext(probe.error)
                                               : "Select a video or folder.");
        update_explanation();
        update_preview_area();
        emit source_loaded();
        return;
    }
    info_ = probe.info;
    // Width over height of the source, such as 1920 / 1080 = 1.778; the divisor is at least 1, so
    // a reported height of 0 cannot divide by zero.
    aspect_ = static_cast<double>(info_->width) / std::max(1, info_->height);
    // If either side is blank or 0, both are replaced, so that a source width never ends up beside
    // a leftover height. Sizes that are already set stay as they are when the source changes.
    if (to_int(text_of(width_), 0) == 0 || to_int(text_of(height_), 0) == 0) {
        write_synced(width_, QString::number(info_->width));
        write_synced(height_, QString::number(info_->height));
    }
    if (to_float(text_of(fps_), 0) == 0) {
        // Plain setText on purpose of its handler: on_output_changed then renews the suffix, saves
        // and explains, and that save includes a size filled in just above.
        fps_->setText(qtext(fmt_number(info_->fps)));
    }
    source_line_->setText(qtext("Sample: " + platform::utf8_of(probe.sample.filename()) +
                                " | Duration: " + format_duration(info_->duration) +
                                " | FPS: " + fmt_number(info_->fps) + " | Size: " + std::to_string(info_->width) + "x" +
                                std::to_string(info_->height) + " | Frames: " + std::to_string(info_->total_frames)));
    update_explanation();
    update_preview_area();
    emit source_loaded();
}

// Turns a target duration into a speed. For a 10 s source, entering 20 s gives 10 / 20 * 100 = 50
// %. Text that does not parse, or is not above zero, leaves the speed alone but is still saved.
void InterpolateTab::on_duration_changed()
{
    // While another handler is writing this field, or before a source is known, the text is only
    // saved.
    if (syncing_ || !info_) {
        save_state();
        return;
    }
    const auto seconds = parse_duration(text_of(duration_));
    if (seconds && *seconds > 0) {
        write_synced(speed_, qtext(fmt_number(info_->duration / *seconds * 100)));
    }
    on_output_changed();
}

// The reverse of on_duration_changed: a 10 s source at 50 % lasts 10 / 0.5 = 20 s. The duration is
// written under the flag, so its handler does not rewrite the speed while the user is typing.
void InterpolateTab::on_speed_changed()
{
    if (syncing_ || !info_) {
        save_state();
        return;
    }
    const double speed = to_float(text_of(speed_), 0);
    if (speed > 0) {
        write_synced(duration_, qtext(format_duration(info_->duration / (speed / 100))));
    }
    on_output_changed();
}

// With the lock on, derives the height from the source's proportions, not from the two fields. For
// a 1920x1080 source, a width of 1280 gives 1280 / 1.778 = 720.
void InterpolateTab::on_width_changed()
{
    // Nothing is saved here; the handler that wrote the field saves once both sides are set.
    if (syncing_) {
        return;
    }
    const auto width = whole_number_text(text_of(width_));
    // Blank, zero or non-whole text leaves the height as it is, and so does a source that is not
    // known yet.
    if (lock_->isChecked() && info_ && width && *width != 0) {
        // The result is never below 2, however small the typed width is.
        const long long height = std::max(2LL, even(round_half_even(*width / aspect_)));
        write_synced(height_, QString::number(height));
    }
    on_output_changed();
}

// Mirrors on_width_changed with a multiplication: a height of 720 at 1920 / 1080 gives a width of
// 1280.
void InterpolateTab::on_height_changed()
{
    if (syncing_) {
        return;
    }
    const auto height = whole_number_text(text_of(height_));
    if (lock_->isChecked() && info_ && height && *height != 0) {
        const long long width = std::max(2LL, even(round_half_even(*height * aspect_)));
        write_synced(width_, QString::number(width));
    }
    on_output_changed();
}

// Sets both sides from the source size, so 50 % of 1920x1080 gives 960x540. Starting from the
// source rather than the fields keeps successive edits from compounding. The lock is not
// consulted, because one percentage applies to both sides.
void InterpolateTab::on_resize_percent_changed()
{
    if (syncing_ || !info_) {
        save_state();
        return;
    }
    const double percent = to_float(text_of(resize_), 0);
    if (percent > 0) {
        write_synced(width_, QString::number(std::max(2LL, even(round_half_even(info_->width * percent / 100)))));
        write_synced(height_, QString::number(std::max(2LL, even(round_half_even(info_->height * percent / 100)))));
    }
    on_output_changed();
}

// Common last step of the number handlers. The suffix is renewed before the save, so that the
// stored suffix matches the stored speed and frame rate.
void InterpolateTab::on_output_changed()
{
    update_default_suffix();
    save_state();
    update_explanation();
}

void InterpolateTab::update_default_suffix()
{
    if (syncing_) {
        return;
    }
    // Replaces whatever the field holds, so a suffix typed by hand lasts until the next change of
    // the numbers. Unreadable speed or frame rate text counts as 100 or 30.
    write_synced(suffix_, qtext("_" + token_number(to_float(text_of(speed_), 100)) + "_" +
                                token_number(to_float(text_of(fps_), 30)) + "fps"));
}

void InterpolateTab::update_explanation()
{
    // Built from the raw field text, not the saved numbers, so the explanation follows what is on
    // screen; info_ may be empty here.
    const RetimeFields fields{text_of(speed_), text_of(fps_), text_of(width_), text_of(height_),
                              source_type_->currentText() == MODE_FOLDER};
    explanation_->setPlainText(qtext(explain_retiming(info_, fields)));
}

void InterpolateTab::update_preview_area()
{
    const bool folder = source_type_->currentText() == MODE_FOLDER;
    // Visibility is switched before the early return below, so that a hidden tab already has the
    // right area in place when it opens.
    preview_->setVisible(!folder);
    mosaic_area_->setVisible(folder);
    // Frames are grabbed for a tab in view; a hidden tab catches up when shown.
    if (!isVisible()) {
        preview_due_ = true;
        return;
    }
    preview_due_ = false;
    if (folder) {
        update_mosaic();
        return;
    }
    ++mosaic_generation_;  // a mosaic still loading stops
    const auto videos = videos_of(source_type_->currentText(), picker_->text());
    preview_loader_->request(videos.empty() ? QString() : qt_path(videos.front()));
}

// Rebuilds the grid with one cell per video, then starts a chain that loads the thumbnails in
// order. The new generation is taken first, so that a signal from an old cell can no longer
// advance the chain.
void InterpolateTab::update_mosaic()
{
    const unsigned generation = ++mosaic_generation_;
    // takeAt hands over the layout item, which is deleted here; its widget is separate and is
    // hidden at once because deleteLater acts only later.
    while (QLayoutItem* item = mosaic_grid_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    // QGridLayout keeps its row count and stretches after its items are gone, so the stretch row
    // of an earlier folder would otherwise leave a gap in the new grid.
    for (int row = 0; row < mosaic_grid_->rowCount(); ++row) {
        mosaic_grid_->setRowStretch(row, 0);
    }
    for (int col = 0; col < mosaic_grid_->columnCount(); ++col) {
        mosaic_grid_->setColumnStretch(col, 0);
    }
    // Both lists are indexed by the same position and must be emptied and filled together.
    thumbnails_.clear();
    mosaic_videos_.clear();

    const auto videos = videos_of(source_type_->currentText(), picker_->text());
    if (videos.empty()) {
        mosaic_grid_->addWidget(new QLabel("No videos found.", mosaic_widget_), 0, 0);
        // An empty folder has nothing to load, so readiness is reported at once rather than by the
        // chain.
        emit preview_ready();
        return;
    }
    const int count = static_cast<int>(videos.size());
    for (int i = 0; i < count; ++i) {
        auto* cell = new QWidget(mosaic_widget_);
        auto* cell_column = new QVBoxLayout(cell);
        cell_column->setContentsMargins(2, 2, 2, 2);
        auto* thumbnail = new QLabel(cell);
        setup_preview_label(thumbnail, "");
        thumbnail->setMinimumHeight(110);
        thumbnail->setMaximumHeight(150);
        cell_column->addWidget(thumbnail);
        auto* name = new QLabel(qt_path(videos[i].filename()), cell);
        name->setWordWrap(true);
        cell_column->addWidget(name);
        // Video 8 lands in row 1, column 2.
        mosaic_grid_->addWidget(cell, i / MOSAIC_COLUMNS, i % MOSAIC_COLUMNS);

        // The index in the file name gives each thumbnail its own image file.
        auto* loader = new AsyncVideoPreview(thumbnail, QString("qmr_interpolate_thumb_%1.jpg").arg(i));
        // Each finished thumbnail asks for the next one, carrying the generation it was made for.
        connect(loader, &AsyncVideoPreview::shown, this,
                [this, generation, i] { request_thumbnail(generation, i + 1); });
        thumbnails_ << loader;
        mosaic_videos_ << qt_path(videos[i]);
    }
    // Six columns of equal width, however few videos fill them.
    for (int col = 0; col < MOSAIC_COLUMNS; ++col) {
        mosaic_grid_->setColumnStretch(col, 1);
    }
    // The row past the last cells takes the spare height and keeps the cells at the top: 14 videos
    // fill rows 0 to 2, and row 3 stretches.
    mosaic_grid_->setRowStretch(count / MOSAIC_COLUMNS + 1, 1);
    request_thumbnail(generation, 0);
}

// One thumbnail after the other, so that a large folder never starts dozens
// of ffmpeg runs at once.
void InterpolateTab::request_thumbnail(unsigned generation, int index)
{
    // A newer mosaic or a switch to file mode has raised the counter, so the old chain ends here
    // without reporting.
    if (generation != mosaic_generation_) {
        return;
    }
    // Past the last thumbnail, the whole mosaic counts as ready.
    if (index >= thumbnails_.size()) {
        emit preview_ready();
        return;
    }
    // The chain moves on only through this loader's shown signal.
    thumbnails_[index]->request(mosaic_videos_[index]);
}

void InterpolateTab::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Makes up for an update skipped while the tab was hidden; update_preview_area clears the
    // flag.
    if (preview_due_) {
        update_preview_area();
    }
}

// Serves the panel's run request both ways: if request_stop takes it as a stop, nothing else
// happens; otherwise the current state is saved and a new run starts.
void InterpolateTab::on_process()
{
    if (panel_->request_stop()) {
        return;
    }
    // Saving first means that the run uses the same fallbacks for unreadable numbers as the
    // settings do.
    save_state();
    // The numbers as just saved; mode and path as the tab shows them.
    InterpolateJob request = interpolate_job_from_section(settings_.get(SECTION));
    request.mode = source_type_->currentText().toStdString();
    request.path = path_of(picker_->text());
    panel_->progress_bar()->setValue(0);
    panel_->status_line()->setText("Processing...");
    // The job holds its own copy of the request, so edits made during the run do not affect it.
    panel_->start("run_pipeline", [request](const JobContext& context) { return run_pipeline(request, context); },
                  {.finished =
                       [this](const InterpolateResult& result) {
                           panel_->status_line()->setText(qtext(result.message));
                           panel_->result_line()->show_outputs(result.folder, result.outputs);
                           // The preview is built again from the type and path selected now, which
                           // may differ from those of the run.
                           update_preview_area();
                       },
                   .stop_report =
                       [folder = request.mode == MODE_FOLDER] {
                           // Decided when the run starts, so the message fits that run even if the
                           // source type is changed meanwhile.
                           return folder ? QStringLiteral(
                                               "Stopped; the unfinished videos were removed, videos already "
                                               "retimed were kept.")
                                         : QStringLiteral("Stopped; the unfinished video was removed.");
                       }});
}

}  // namespace qmr
