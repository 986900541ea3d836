/*
 * Builds the tab's controls and keeps them in step with the "encode_brand" settings section. The
 * constructor fills the controls from that section before connecting signals; from then on an edit
 * goes through save_state(), which writes the controls back together. on_process() saves first and
 * builds its job from the settings, so the section, not the widgets, is the main source of a run.
 * The brand list is read again when the tab is shown, except during a run, and the preview frame
 * is requested only while the tab is visible.
 */
#include "ui/tabs/encode_brand/encode_brand_tab.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "core/base/platform.h"
#include "core/config/resources.h"
#include "core/config/settings.h"
#include "engines/base/qt_paths.h"
#include "engines/encode_brand/encode_brand.h"
#include "ui/widgets/job_panel.h"
#include "ui/widgets/path_drop.h"
#include "ui/widgets/result_line.h"
#include "ui/widgets/video_preview.h"
#include "ui/widgets/widgets.h"

namespace qmr {

EncodeBrandTab::EncodeBrandTab(SettingsStore& settings, QWidget* parent) : QWidget(parent), settings_(settings)
{
    auto* column = new QVBoxLayout(this);
    column->setSpacing(UI_SPACING);

    video_ = new PathPicker("Video:", "file", this);
    video_->setToolTip("Video file to brand with the selected logo and/or watermark.");
    video_->remember_browse_folder(settings_, "encode_brand");
    column->addWidget(video_);
    accept_path_drops(this, {picker_route(video_)});

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(UI_SPACING);
    grid->addWidget(new QLabel("Brand", this), 0, 0);
    brand_ = new QComboBox(this);
    brand_->setToolTip("Brand kit to use. Add more brand kits from the Settings tab.");
    // The list has to be filled before the saved brand is looked up further down, because
    // findText() can only find entries that are already there.
    fill_brand_list();
    grid->addWidget(brand_, 1, 0);
    logo_ = new QCheckBox("Intro logo", this);
    logo_->setToolTip("Add the selected brand logo to the intro segment at the start of the video.");
    grid->addWidget(logo_, 1, 1);
    watermark_ = new QCheckBox("Watermark", this);
    watermark_->setToolTip("Add the selected brand watermark to the bottom-right of the output video.");
    grid->addWidget(watermark_, 1, 2);
    side_by_side_ = new QCheckBox("3D side-by-side", this);
    side_by_side_->setToolTip("Apply logo and watermark placement for side-by-side 3D video.");
    grid->addWidget(side_by_side_, 1, 3);
    column->addLayout(grid);

    preview_ = new QLabel(this);
    setup_preview_label(preview_);
    preview_->setToolTip("First frame of the selected video.");
    // Preview and job panel both have stretch 1, so they share the spare height while the rows
    // above keep theirs.
    column->addWidget(preview_, 1);
    preview_loader_ = new AsyncVideoPreview(preview_, "qmr_brand_preview.jpg");

    panel_ = new JobPanel({.run_label = "Process Video",
                           .run_tooltip = "Start branding the selected video, or stop the current branding job."},
                          this);
    column->addWidget(panel_, 1);

    // Saved values first, so that filling the controls writes nothing.
    video_->setText(QString::fromStdString(settings_.get_string("encode_brand", "video_path", "")));
    const int saved =
        brand_->findText(QString::fromStdString(settings_.get_string("encode_brand", "brand", "larkmoor")));
    // findText() gives -1 for a kit that is no longer listed. The box then stays on its first
    // entry, and the old name remains in the settings until the next save_state().
    if (saved >= 0) {
        brand_->setCurrentIndex(saved);
    }
    logo_->setChecked(settings_.get_bool("encode_brand", "include_logo", true));
    watermark_->setChecked(settings_.get_bool("encode_brand", "include_watermark", true));
    side_by_side_->setChecked(settings_.get_bool("encode_brand", "is_3d", false));

    // textChanged also fires for setText() from code, so a path set by load_organizer_video()
    // takes the same route as typing. Slots run in the order they are connected: the save comes
    // before the preview.
    connect(video_->edit, &QLineEdit::textChanged, this, &EncodeBrandTab::save_state);
    connect(video_->edit, &QLineEdit::textChanged, this, &EncodeBrandTab::update_preview);
    connect(brand_, &QComboBox::currentTextChanged, this, &EncodeBrandTab::save_state);
    for (QCheckBox* box : {logo_, watermark_, side_by_side_}) {
        connect(box, &QCheckBox::stateChanged, this, &EncodeBrandTab::save_state);
    }
    connect(panel_, &JobPanel::run_requested, this, &EncodeBrandTab::on_process);
}

EncodeBrandTab::~EncodeBrandTab() = default;

// Appends without clearing, so a caller that refills the list must empty it first.
void EncodeBrandTab::fill_brand_list()
{
    for (const std::string& name : brand_names(ResourceLocator().overlays_dir())) {
        brand_->addItem(QString::fromStdString(name));
    }
}

void EncodeBrandTab::refresh_brands()
{
    // The choice is kept by name, not by index, since a new or removed kit can shift the
    // positions.
    const QString chosen = brand_->currentText();
    {
        // clear() and the first addItem() change the current text; unblocked, each change would
        // run save_state() and overwrite the stored brand. The inner scope ends the blocking
        // before the comparison below.
        const QSignalBlocker quiet(brand_);
        brand_->clear();
        fill_brand_list();
        // A name that is not found gives -1, which max() turns into the first entry. With no kits
        // at all the box has no selection and its text is empty.
        brand_->setCurrentIndex(std::max(0, brand_->findText(chosen)));
    }
    // A kit that has gone leaves the first one chosen; the settings follow
    // what the list shows, as after any choice.
    if (brand_->currentText() != chosen) {
        // The signals were blocked during the refill, so a changed choice has to be saved by hand.
        save_state();
    }
}

void EncodeBrandTab::update_preview()
{
    // Grabbed when the tab is in view; a hidden tab catches up when shown.
    if (isVisible() && preview_loader_->video() != video_->text()) {
        preview_loader_->request(video_->text());
    }
}

void EncodeBrandTab::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Kits made in Settings meanwhile appear; the list is left alone while a
    // run holds its choice.
    if (!job_running()) {
        refresh_brands();
    }
    // Qt already counts the widget as visible when it delivers this event, so the isVisible() test
    // passes here and a path set while the tab was hidden gets its preview.
    update_preview();
}

QPushButton* EncodeBrandTab::run_button() const { return panel_->run_button(); }

QProgressBar* EncodeBrandTab::progress_bar() const { return panel_->progress_bar(); }

QLabel* EncodeBrandTab::status_line() const { return panel_->status_line(); }

LogPanel* EncodeBrandTab::log_panel() const { return panel_->log_panel(); }

bool EncodeBrandTab::job_running() const { return panel_->running(); }

void EncodeBrandTab::save_state()
{
    settings_.edit([this](Json& data) {
        Json& section = data["encode_brand"];
        // A missing section, or one holding something other than an object, is replaced by an
        // empty object before keys are set. In an existing object, keys other than the five below
        // are left as they are.
        if (!section.is_object()) {
            section = Json::object();
        }
        section["video_path"] = video_->text().toStdString();
        section["brand"] = brand_->currentText().toStdString();
        section["include_logo"] = logo_->isChecked();
        section["include_watermark"] = watermark_->isChecked();
        section["is_3d"] = side_by_side_->isChecked();
    });
    settings_.save();
}

void EncodeBrandTab::load_organizer_video(const QString& path)
{
    // Empty or missing paths and folders are ignored, leaving the current video in place.
    if (QFileInfo(path).isFile()) {
        video_->setText(path);
        // setText() emits nothing when the path is already shown, so this call makes the save
        // certain.
        save_state();
    }
}

void EncodeBrandTab::on_process()
{
    // The same button starts and stops: when request_stop() returns true, the click has been used
    // up and no new job is built.
    if (panel_->request_stop()) {
        return;
    }
    // Must come before the next line, which reads the job from the settings.
    save_state();
    const BrandJob request = brand_job_from_settings(settings_, side_by_side_->isChecked());
    const QString branded = QDir::toNativeSeparators(qt_path(branded_dir(request.video)));
    // The job is captured by value and the work function has no access to the tab, so edits made
    // during the run do not reach it. Widgets are touched only in the finished callback.
    panel_->start("run_pipeline", [request](const JobContext& context) { return run_brand_pipeline(request, context); },
                  {.finished =
                       [this](const std::filesystem::path& output) {
                           panel_->status_line()->setText("Complete: " + QDir::toNativeSeparators(qt_path(output)));
                           panel_->result_line()->show_file(output);
                       },
                   .stop_report =
                       [branded] { return "Stopped; the files this run had begun in " + branded + " were removed."; }});
}

}  // namespace qmr
