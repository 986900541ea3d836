/*
 * Keeps a folder and eight number fields in step with their settings section and starts or reverts
 * the duplicating job from there. Each edit goes through save_state, and on_duplicate builds its
 * job from the saved section, not from the fields. JobPanel runs the job and supplies the run
 * button, progress bar, status line and result line that this tab lays out itself. update_preview
 * shows the first clip and also writes the status line, so whoever wants another message there
 * must set it after that call.
 */
#include "ui/tabs/duplicate_speed_up/duplicate_speed_up_tab.h"

#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/base/platform.h"
#include "core/base/values.h"
#include "core/config/settings.h"
#include "engines/base/qt_paths.h"
#include "engines/duplicate_speed_up/duplicate_speed_up.h"
#include "ui/widgets/job_panel.h"
#include "ui/widgets/path_drop.h"
#include "ui/widgets/result_line.h"
#include "ui/widgets/video_preview.h"
#include "ui/widgets/widgets.h"

namespace qmr {

namespace {

constexpr const char* SECTION = "duplicate_speed_up";

// One field of the grid: its label, the settings key it saves into (a member
// of `crop` when `crop_member` is set) and its tooltip.
struct FieldSpec {
    const char* label;
    const char* key;
    const char* crop_member;
    const char* tooltip;
};

// The row number is the grid column and the index into fields_, so a new order here also changes
// what field(column) returns. FIELD_COUNT must grow with the table, since the loops over the
// fields run up to it.
const FieldSpec FIELDS[DuplicateSpeedUpTab::FIELD_COUNT] = {
    {"Duplicates", "duplicates", nullptr, "How many duplicate rounds to create."},
    {"Speed up", "speed_up", nullptr, "Percentage speed increase applied progressively to duplicates."},
    {"Final", "final", nullptr, "How many final clips receive the final speed treatment."},
    {"FSpeed", "final_speed", nullptr, "Final speed percentage for the selected final clips."},
    {"Top", "crop", "top", "Top crop percentage used for generated crop clips."},
    {"Bottom", "crop", "bottom", "Bottom crop percentage used for generated crop clips."},
    {"Left", "crop", "left", "Left crop percentage used for generated crop clips."},
    {"Right", "crop", "right", "Right crop percentage used for generated crop clips."},
};

// A decimal whole number (optional sign, blanks around it), else the
// fallback.
long long to_int(const QString& text, long long fallback)
{
    return whole_number_text(text.toStdString()).value_or(fallback);
}

QString field_text(const Json& value)
{
    // A value that was never saved leaves the field blank instead of showing a 0.
    if (value.is_null()) {
        return {};
    }
    // Stored text skips the number route even when it consists of digits, so it is not rebuilt
    // from a parsed number.
    if (const auto whole = whole_number_value(value); whole && !value.is_string()) {
        return QString::number(*whole);
    }
    return QString::fromStdString(text_value(value));
}

QString count_of(std::size_t count, const char* one, const char* many)
{
    // Just 1 takes the singular: 1 gives "1 generated file", while 0 and 3 give "0 generated
    // files" and "3 generated files".
    return QString("%1 %2").arg(count).arg(count == 1 ? one : many);
}

// What Revert is about to do, as the question before it.
QString revert_question(const RevertPreview& preview, const QString& folder)
{
    // All four texts go into one arg call, which fills the places in a single pass; with chained
    // calls a folder name containing %1 could be filled in by mistake. With 3 files to remove and
    // 1 clip to restore it reads "delete 3 generated files and rename 1 numbered clip back to its
    // old name".
    return QString("Revert will delete %1 and rename %2 back to %3 in %4. Revert now?")
        .arg(count_of(preview.to_remove.size(), "generated file", "generated files"),
             count_of(preview.to_restore.size(), "numbered clip", "numbered clips"),
             preview.to_restore.size() == 1 ? "its old name" : "their old names", QDir::toNativeSeparators(folder));
}

}  // namespace

DuplicateSpeedUpTab::DuplicateSpeedUpTab(SettingsStore& settings, QWidget* parent)
    : QWidget(parent), settings_(settings)
{
    auto* column = new QVBoxLayout(this);
    column->setSpacing(UI_SPACING);

    folder_ = new PathPicker("Folder:", "folder", this);
    folder_->setToolTip("Folder containing the mp4 videos to duplicate and speed up.");
    folder_->remember_browse_folder(settings_, SECTION);
    column->addWidget(folder_);
    // A folder dropped anywhere on the tab is its working folder.
    accept_path_drops(this, {picker_route(folder_)});

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(UI_SPACING);
    grid->setVerticalSpacing(LABEL_FIELD_SPACING);
    // Labels go in row 0 and the fields under them in row 1, with one column per table row.
    for (int i = 0; i < FIELD_COUNT; ++i) {
        auto* label = new QLabel(FIELDS[i].label, this);
        label->setToolTip(FIELDS[i].tooltip);
        grid->addWidget(label, 0, i);
        fields_[i] = new QLineEdit(this);
        fields_[i]->setToolTip(FIELDS[i].tooltip);
        grid->addWidget(fields_[i], 1, i);
    }
    column->addLayout(grid);

    panel_ = new JobPanel({.run_label = "Duplicate",
                           .run_tooltip = "Start duplicating and speeding up the selected video series, or stop the "
                                          "current job. Renames your original clips in place (001_name.mp4, "
                                          "002_..., in name order); Revert renames them back.",
                           .run_icon = "play",
                           .with_log = false,
                           .stop_text_in_status = true,
                           .failure_shown = FailureShown::FirstLine},
                          this);
    // The panel itself is not shown. Its button, bar and lines are put into this tab's layouts
    // below, which makes them children of the tab, so hiding the panel does not hide them.
    panel_->hide();
    revert_ = make_button("Revert", "revert", this);
    revert_->setToolTip(
        "Undo the duplicate-speed-up renaming and remove generated duplicate files when possible. Asks first, "
        "saying how many files it will delete and rename back.");
    // No is the default button and any answer but Yes counts as a refusal, so a hasty Return
    // deletes nothing.
    confirm_revert = [](QWidget* parent, const QString& question) {
        return QMessageBox::question(parent, "Revert", question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    };
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(UI_SPACING);
    buttons->addWidget(panel_->run_button());
    buttons->addWidget(revert_);
    column->addLayout(buttons);
    column->addWidget(panel_->progress_bar());
    column->addWidget(panel_->status_line());
    column->addWidget(panel_->result_line());

    preview_ = new QLabel(this);
    setup_preview_label(preview_);
    column->addWidget(preview_, 1);
    preview_loader_ = new AsyncVideoPreview(preview_, "qmr_duplicate_preview.jpg");

    // Saved values first, so that filling the controls writes nothing.
    folder_->setText(QString::fromStdString(settings_.get_string(SECTION, "folder_path", "")));
    const Json section = settings_.get(SECTION);
    const Json crop = section.value("crop", Json::object());
    for (int i = 0; i < FIELD_COUNT; ++i) {
        // The four crop values live one level deeper, in the crop object, under their member name;
        // the others sit directly in the section.
        const Json& from = FIELDS[i].crop_member ? crop : section;
        const char* key = FIELDS[i].crop_member ? FIELDS[i].crop_member : FIELDS[i].key;
        // value() works on objects only. If crop was stored as something else, its fields start
        // blank.
        fields_[i]->setText(from.is_object() ? field_text(from.value(key, Json())) : QString());
    }

    connect(folder_->edit, &QLineEdit::textChanged, this, &DuplicateSpeedUpTab::on_folder_changed);
    for (QLineEdit* field : fields_) {
        connect(field, &QLineEdit::textChanged, this, &DuplicateSpeedUpTab::save_state);
    }
    connect(panel_, &JobPanel::run_requested, this, &DuplicateSpeedUpTab::on_duplicate);
    connect(revert_, &QPushButton::clicked, this, &DuplicateSpeedUpTab::on_revert);

    // The folder text was set before its signal was connected, so the first preview has to be
    // asked for here. Without a saved folder the status line stays as it is.
    if (!folder_->text().isEmpty()) {
        update_preview();
    }
}

DuplicateSpeedUpTab::~DuplicateSpeedUpTab() = default;

// The accessors that reach into the panel are defined here because the header only declares
// JobPanel and cannot call it.
QPushButton* DuplicateSpeedUpTab::run_button() const { return panel_->run_button(); }

QProgressBar* DuplicateSpeedUpTab::progress_bar() const { return panel_->progress_bar(); }

QLabel* DuplicateSpeedUpTab::status_line() const { return panel_->status_line(); }

bool DuplicateSpeedUpTab::job_running() const { return panel_->running(); }

// Runs on each edit, so half-typed numbers pass through it: typing 25 saves 2 and then 25. Text
// that is not a whole number is handled in two ways, as the loop shows.
void DuplicateSpeedUpTab::save_state()
{
    settings_.edit([this](Json& data) {
        Json& section = data[SECTION];
        if (!section.is_object()) {
            section = Json::object();
        }
        section["folder_path"] = folder_->text().toStdString();
        Json crop = Json::object();
        for (int i = 0; i < FIELD_COUNT; ++i) {
            if (FIELDS[i].crop_member) {
                // The crop object is built afresh from the fields, so a cleared or unreadable one
                // is saved as 0 and nothing of the old object remains.
                crop[FIELDS[i].crop_member] = to_int(fields_[i]->text(), 0);
            } else {
                // Outside crop, unreadable text keeps the number saved before: with speed_up at
                // 20, clearing the field leaves 20 in the settings. If the stored value is no
                // whole number either, 0 is used.
                const long long saved = whole_number_or(section.value(FIELDS[i].key, Json(0)), 0);
                section[FIELDS[i].key] = to_int(fields_[i]->text(), saved);
            }
        }
        section["crop"] = std::move(crop);
    });
    settings_.save();
}

void DuplicateSpeedUpTab::on_folder_changed()
{
    save_state();
    update_preview();
}

void DuplicateSpeedUpTab::update_preview()
{
    const std::vector<std::filesystem::path> files = mp4_files(path_of(folder_->text()));
    if (files.empty()) {
        // Also stops a grab that is still on its way.
        preview_loader_->request(QString());
        status_line()->setText("No mp4 files found.");
        return;
    }
    // The preview shows the first file in the order mp4_files returns them.
    preview_loader_->request(qt_path(files.front()));
    status_line()->setText("Preview: " + qt_path(files.front().filename()));
}

void DuplicateSpeedUpTab::load_organizer_folder(const QString& folder)
{
    if (!QFileInfo(folder).isDir()) {
        return;
    }
    // Equal text sends no textChanged, so the two calls below make sure the folder is saved and
    // its preview refreshed in that case too. For a new folder they repeat what the signal has
    // just done.
    folder_->setText(folder);
    save_state();
    update_preview();
}

void DuplicateSpeedUpTab::on_duplicate()
{
    // The same button starts and stops. When request_stop returns true the click has been used up
    // and no new job may start.
    if (panel_->request_stop()) {
        return;
    }
    // Must come before the job is built, because the next line reads the settings; a field with
    // unreadable text therefore runs with the value save_state kept for it.
    save_state();
    const DuplicateJob job = duplicate_job_from_section(settings_.get(SECTION));
    // The job is copied into the callable, so edits made in the tab during the run do not reach
    // it.
    panel_->start("run_pipeline", [job](const JobContext& context) { return run_duplicate_speed_up(job, context); },
                  {.finished =
                       [this, folder = job.folder](const DuplicateOutcome& outcome) {
                           update_preview();
                           // The outcome stays readable; the preview's own line
                           // would replace it.
                           status_line()->setText(QString::fromStdString(outcome.message));
                           panel_->result_line()->show_folder(folder, static_cast<int>(outcome.written.size()));
                       },
                   .stop_report =
                       [] {
                           return QStringLiteral(
                               "Stopped; the copies this run had made were removed. The numbered "
                               "clips stay; Revert undoes the numbering.");
                       }});
}

// Looks first at what a revert would change, asks, and then does it. Nothing happens while a job
// is running, as that job works on files of its own folder.
void DuplicateSpeedUpTab::on_revert()
{
    if (job_running()) {
        return;
    }
    RevertOutcome outcome;
    // Covers the preview as well as the revert itself, so a failure in either ends up in the
    // status line and does not leave this handler.
    try {
        const std::filesystem::path folder = path_of(folder_->text());
        const RevertPreview preview = preview_revert(folder);
        // With nothing to delete or rename there is no question; the revert is still called, and
        // its message tells the user the result.
        const bool changes = !preview.to_remove.empty() || !preview.to_restore.empty();
        // An empty confirm_revert counts as a no, which also avoids the exception that calling an
        // empty std::function throws.
        if (changes && !(confirm_revert && confirm_revert(this, revert_question(preview, folder_->text())))) {
            status_line()->setText("Revert cancelled; nothing was changed.");
            return;
        }
        outcome = revert_duplicate_speed_up(folder);
    } catch (const std::exception& failure) {
        progress_bar()->setValue(0);  // a failure never sits under the last run's full bar
        status_line()->setText(QString("Revert failed: ") + failure.what());
        return;
    }
    // Without a mapping the result line and the preview are left as they were.
    if (outcome.mapping_found) {
        panel_->result_line()->clear();  // the copies it named are gone
        update_preview();
    }
    // Comes last because update_preview has just put its own text into the status line.
    status_line()->setText(QString::fromStdString(outcome.message));
}

}  // namespace qmr
