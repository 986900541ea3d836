#include "ui/tabs/scenarios/scenarios_tab.h"

#include <algorithm>
#include <set>
#include <system_error>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#include "core/base/platform.h"
#include "core/base/text.h"
#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/scenarios/scenario_library.h"
#include "engines/base/qt_paths.h"
#include "engines/scenarios/scenario_runner.h"
#include "engines/scenarios/workflow_scan.h"
#include "ui/tabs/scenarios/image_thumb.h"
#include "ui/tabs/scenarios/scenario_event_widget.h"
#include "ui/tabs/scenarios/thumbnail_loader.h"
#include "ui/widgets/job_panel.h"
#include "ui/widgets/result_line.h"
#include "ui/widgets/widgets.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

constexpr const char* PICKER_PLACEHOLDER = "Select saved scenario...";
constexpr const char* ENCODE_MERGE_TAB = "encode_merge";
constexpr int LOG_MAX_HEIGHT = 130;

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Empties a layout whose entries are widgets or stretches. takeAt hands the item over to the
// caller, and deleting a widget's item does not delete the widget, so the two are released
// separately. Widgets inside a nested layout would not be reached.
void clear_layout(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            // A button in an event panel can lead here through refresh_events while that panel is
            // still handling the click, so the widget must survive until control is back in the
            // event loop. Hiding and detaching it makes it vanish at once.
            widget->deleteLater();
        }
        delete item;
    }
}

}  // namespace

ScenariosTab::ScenariosTab(SettingsStore& settings, QWidget* parent) : QWidget(parent), settings_(settings)
{
    dialogs_ = native_scenario_dialogs(settings_);

    auto* column = new QVBoxLayout(this);
    column->setSpacing(UI_SPACING);

    panel_ = new JobPanel({.run_label = "Run Scenario",
                           .run_tooltip = "Validate and run the scenario as a controlled render queue.",
                           .failure_shown = FailureShown::FirstLine,
                           .unknown_failure = "Unknown scenario error"},
                          this);
    panel_->hide();

    column->addLayout(build_toolbar());

    // The image list on the left, the scenario on the right.
    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->addWidget(build_image_side(splitter));
    splitter->addWidget(build_scenario_side(splitter));
    splitter->setSizes({SCENARIO_IMAGE_SIDE_WIDTH, 900});
    column->addWidget(splitter, 1);

    QProgressBar* progress = panel_->progress_bar();
    progress->setParent(this);
    column->addWidget(progress);
    QLabel* status = panel_->status_line();
    status->setParent(this);
    column->addWidget(status);
    column->addWidget(panel_->result_line());
    LogPanel* log = panel_->log_panel();
    log->setParent(this);
    log->setMaximumHeight(LOG_MAX_HEIGHT);
    column->addWidget(log);

    thumbnails_ = new ThumbnailLoader(QSize(THUMB_PICTURE_SIZE, THUMB_PICTURE_SIZE), this);
    model_ = std::make_unique<ScenariosModel>(
        settings_, ScenarioNotices{.log = [this](const std::string& line) { log_line(qtext(line)); },
                                   .save_failed =
                                       [this](const std::string& message) {
                                           // Called on the writer's thread; shown on the interface thread.
                                           QMetaObject::invokeMethod(
                                               this,
                                               [this, text = qtext(message)] {
                                                   set_status("Could not save scenario: " + text);
                                                   log_line("Could not save scenario: " + text);
                                               },
                                               Qt::QueuedConnection);
                                       }});

    start_up();
    connect_controls();
}

// The last scenario or draft, the controls, the lists.
void ScenariosTab::start_up()
{
    restoring_ui_ = true;
    model_->start();
    fill_controls();
    refresh_saved_scenarios(qtext(project().current_path));
    refresh_workflow_list();
    refresh_thumbnails();
    refresh_events();
    restoring_ui_ = false;
}

// Must run after start_up. Every edit of a text field or the check box goes to save_state, which
// gathers the whole project again and does not look at which control changed.
void ScenariosTab::connect_controls()
{
    connect(name_, &QLineEdit::textChanged, this, &ScenariosTab::save_state);
    for (QLineEdit* field : {width_, height_, frames_}) {
        connect(field, &QLineEdit::textChanged, this, &ScenariosTab::save_state);
    }
    connect(encode_after_, &QCheckBox::toggled, this, &ScenariosTab::save_state);
    connect(new_, &QPushButton::clicked, this, &ScenariosTab::new_scenario);
    connect(save_, &QPushButton::clicked, this, &ScenariosTab::save_scenario_file);
    connect(save_as_, &QPushButton::clicked, this, &ScenariosTab::save_scenario_as);
    connect(load_, &QPushButton::clicked, this, &ScenariosTab::load_selected_scenario);
    connect(delete_, &QPushButton::clicked, this, &ScenariosTab::delete_selected_scenario);
    connect(picker_, &QComboBox::currentIndexChanged, this, &ScenariosTab::on_picker_changed);
    connect(refresh_workflows_, &QPushButton::clicked, this, &ScenariosTab::refresh_workflow_list);
    connect(add_folder_, &QPushButton::clicked, this, &ScenariosTab::add_image_folder);
    connect(switch_, &QPushButton::clicked, this, &ScenariosTab::switch_direction);
    connect(panel_, &JobPanel::run_requested, this, &ScenariosTab::on_run);
}

ScenariosTab::~ScenariosTab()
{
    // What is still waiting is written before anything else goes.
    model_.reset();
}

// Replaces all three dialogs at once. A callback left empty acts like a cancelled dialog, because
// each caller tests it before the call.
void ScenariosTab::set_dialogs(ScenarioDialogs dialogs) { dialogs_ = std::move(dialogs); }

void ScenariosTab::flush_autosave() { model_->flush(); }

const ScenarioProject& ScenariosTab::project() const { return model_->project(); }

// Before the first search has finished there is no list, and a shared empty one is returned. The
// reference should not be kept, since the next finished search replaces the list behind it.
const std::vector<WorkflowInfo>& ScenariosTab::workflows() const
{
    static const std::vector<WorkflowInfo> NONE;
    return workflows_ ? *workflows_ : NONE;
}

QPushButton* ScenariosTab::run_button() const { return panel_->run_button(); }
QProgressBar* ScenariosTab::progress_bar() const { return panel_->progress_bar(); }
QLabel* ScenariosTab::status_line() const { return panel_->status_line(); }
LogPanel* ScenariosTab::log_panel() const { return panel_->log_panel(); }
bool ScenariosTab::job_running() const { return panel_->running(); }

void ScenariosTab::set_status(const QString& text) { panel_->status_line()->setText(text); }

void ScenariosTab::log_line(const QString& text) { panel_->show_log_line(text); }

QStringList ScenariosTab::event_labels() const
{
    QStringList labels;
    for (int i = 0; i < events_layout_->count(); ++i) {
        // Only labels placed directly in the layout count. Event panels fail the cast, and the
        // stretch has no widget, which the cast turns into null.
        if (auto* label = qobject_cast<QLabel*>(events_layout_->itemAt(i)->widget())) {
            labels << label->text();
        }
    }
    return labels;
}

void ScenariosTab::fill_controls()
{
    const ScenarioProject& shown = project();
    name_->setText(qtext(shown.name));
    encode_after_->setChecked(shown.run_encode_after);
    width_->setText(QString::number(shown.width));
    height_->setText(QString::number(shown.height));
    frames_->setText(QString::number(shown.frame_count));
}

void ScenariosTab::sync_project_from_ui(bool force_events)
{
    model_->take_controls({.name = name_->text(),
                           .width = width_->text(),
                           .height = height_->text(),
                           .frames = frames_->text(),
                           .run_encode_after = encode_after_->isChecked()});
    if (refreshing_events_ && !force_events) {
        return;
    }
    std::vector<ScenarioEvent> events;
    events.reserve(panels_.size());
    for (ScenarioEventWidget* panel : panels_) {
        events.push_back(panel->to_event());
    }
    model_->take_events(std::move(events));
    // Dependents show what they now follow from the event above.
    for (std::size_t i = 0; i < panels_.size(); ++i) {
        panels_[i]->show_followed(project().events[i]);
    }
}

void ScenariosTab::save_state()
{
    if (restoring_ui_ || refreshing_events_) {
        return;
    }
    sync_project_from_ui();
    model_->autosave();
}

bool ScenariosTab::may_replace_draft()
{
    sync_project_from_ui();
    if (!model_->draft_has_work()) {
        return true;
    }
    const DraftChoice choice = dialogs_.ask_replace_draft
                                   ? dialogs_.ask_replace_draft(this, replace_draft_question(qtext(project().name)))
                                   : DraftChoice::Cancel;
    switch (choice) {
        case DraftChoice::Save:
            // A save that fails keeps the draft and the scenario open.
            return write_scenario(std::nullopt);
        case DraftChoice::Discard:
            return true;
        case DraftChoice::Cancel:
            break;
    }
    return false;
}

void ScenariosTab::new_scenario()
{
    if (!may_replace_draft()) {
        return;
    }
    restoring_ui_ = true;
    model_->start_new(encode_after_->isChecked());
    fill_controls();
    refresh_thumbnails();
    refresh_events();
    restoring_ui_ = false;
    set_status("New scenario started.");
    refresh_saved_scenarios();
}

void ScenariosTab::switch_direction()
{
    const QString width = width_->text();
    // Swaps the raw text, so even an unreadable entry moves across unchanged. Each setText that
    // changes a field triggers save_state: 1280 by 720 is briefly submitted as 720 by 720, and the
    // second call then submits 720 by 1280.
    width_->setText(height_->text());
    height_->setText(width);
    set_status("Scenario width and height switched.");
}

bool ScenariosTab::write_scenario(const std::optional<fs::path>& target)
{
    fs::path path;
    try {
        path = model_->save(target);
    } catch (const std::exception& error) {
        set_status(QString("Could not save scenario: ") + error.what());
        log_line(QString("Could not save scenario: ") + error.what());
        return false;
    }
    set_status("Saved scenario: " + qt_path(path.filename()));
    refresh_saved_scenarios(qt_path(path));
    return true;
}

void ScenariosTab::save_scenario_file()
{
    sync_project_from_ui();
    write_scenario(std::nullopt);
}

void ScenariosTab::save_scenario_as()
{
    sync_project_from_ui();
    const QString start = model_->is_draft() ? dialog_start_folder(&settings_, "scenarios", "last_save_browse_folder")
                                             : qt_path(platform::path_of_utf8(project().current_path).parent_path());
    const QString chosen = dialogs_.choose_save_path ? dialogs_.choose_save_path(this, start) : QString();
    if (chosen.isEmpty()) {
        return;
    }
    remember_dialog_folder(settings_, "scenarios", "last_save_browse_folder", QFileInfo(chosen).absolutePath());
    write_scenario(path_of(chosen));
}

// Starts a background listing and, once it is in, selects the entry whose path is given; an empty
// path leaves the placeholder selected. Callers can go on at once, but the picker shows the old
// entries until then.
void ScenariosTab::refresh_saved_scenarios(const QString& select)
{
    // Every file is read for its name: the listing runs off the interface
    // thread, and only the newest listing fills the picker.
    const unsigned generation = ++listing_generation_;
    auto listing = std::make_shared<TabJob>(
        "saved scenarios",
        [folder = qmr::layout().SCENARIOS_DIR](const JobContext&) { return JobResult(list_saved_scenarios(folder)); });
    connect(listing->job_signals(), &JobSignals::finished, this, [this, generation, select](const JobResult& result) {
        // With two quick calls the numbers are 1 and 2. When listing 1 reports, the counter stands
        // at 2, so its result is dropped and the pending mark stays for listing 2.
        if (generation != listing_generation_) {
            return;
        }
        listing_pending_ = false;
        if (const auto* saved = std::any_cast<std::vector<SavedScenario>>(&result)) {
            fill_saved_scenarios(*saved, select);
        }
    });
    if (listing_) {
        // Stopped now, destroyed once the current notification is handled.
        listing_->stop();
        QTimer::singleShot(0, this, [old = std::move(listing_)] {});
    }
    listing_ = std::move(listing);
    listing_pending_ = true;
    listing_->start();
}

void ScenariosTab::fill_saved_scenarios(const std::vector<SavedScenario>& saved, const QString& select)
{
    {
        // Clearing and refilling would otherwise call on_picker_changed for passing selections.
        // The block ends before the one direct call below, which sets the buttons for the final
        // selection.
        const QSignalBlocker quiet(picker_);
        picker_->clear();
        picker_->addItem(PICKER_PLACEHOLDER, QString());
        for (const SavedScenario& file : saved) {
            picker_->addItem(qtext(file.shown), qt_path(file.path));
        }
        if (!select.isEmpty()) {
            // The comparison is on the exact path text stored with each entry; a path that is not
            // in the list leaves the placeholder as the selection.
            const int found = picker_->findData(select);
            if (found >= 0) {
                picker_->setCurrentIndex(found);
            }
        }
    }
    on_picker_changed();
    emit saved_scenarios_listed();
}

void ScenariosTab::on_picker_changed()
{
    // The placeholder carries an empty string as its data, so it disables both buttons just as an
    // empty picker does.
    const bool has_path = !picker_->currentData().toString().isEmpty();
    load_->setEnabled(has_path);
    delete_->setEnabled(has_path);
}

void ScenariosTab::load_selected_scenario()
{
    const QString path = picker_->currentData().toString();
    if (path.isEmpty()) {
        return;
    }
    model_->flush();
    ScenarioProject loaded;
    try {
        loaded = ScenariosModel::read(path_of(path));
    } catch (const std::exception& error) {
        // The open scenario stays as it is.
        set_status(QString("Could not load scenario: ") + error.what());
        log_line(QString("Could not load scenario: ") + error.what());
        return;
    }
    if (!may_replace_draft()) {
        return;
    }
    restoring_ui_ = true;
    model_->open(std::move(loaded), path_of(path));
    fill_controls();
    refresh_thumbnails();
    refresh_events();
    restoring_ui_ = false;
    set_status("Loaded scenario: " + QFileInfo(path).fileName());
    refresh_saved_scenarios(path);
}

void ScenariosTab::delete_selected_scenario()
{
    const QString path = picker_->currentData().toString();
    std::error_code error;
    if (path.isEmpty() || !fs::is_regular_file(path_of(path), error) ||
        fs::equivalent(path_of(path), scenario_draft_path(), error)) {
        return;
    }
    const QString question = "Delete saved scenario '" + picker_->currentText() + "'?";
    if (!dialogs_.confirm_delete || !dialogs_.confirm_delete(this, question)) {
        return;
    }
    model_->flush();
    if (!fs::remove(path_of(path), error) || error) {
        set_status("Could not delete scenario: " + qtext(error ? error.message() : "it was not there"));
        return;
    }
    sync_project_from_ui();
    model_->forget_deleted(path_of(path));
    refresh_saved_scenarios();
    set_status("Deleted scenario: " + QFileInfo(path).completeBaseName());
}

void ScenariosTab::add_image_folder()
{
    const QString chosen = dialogs_.choose_image_folder ? dialogs_.choose_image_folder(this) : QString();
    if (chosen.isEmpty()) {
        return;
    }
    load_organizer_folder(chosen);
}

void ScenariosTab::load_organizer_folder(const QString& folder)
{
    const QFileInfo info(folder);
    if (!info.isDir()) {
        return;
    }
    model_->add_image_folder(info.canonicalFilePath().toStdString());
    refresh_thumbnails();
    save_state();
}

void ScenariosTab::refresh_thumbnails()
{
    // The image list's waiting pictures go; the event panels' stay.
    thumbnails_->drop_pending(thumbs_scroll_->widget());
    clear_layout(thumbs_grid_);
    thumbs_.clear();
    QStringList folders;
    for (const std::string& folder : project().image_folders) {
        folders << qtext(folder);
    }
    folders_label_->setText(folders.isEmpty() ? QString(NO_IMAGE_FOLDERS_TEXT) : folders.join('\n'));
    const std::vector<fs::path> images = list_scenario_images(project().image_folders);
    QWidget* content = thumbs_scroll_->widget();
    for (std::size_t row = 0; row < images.size(); ++row) {
        auto* thumb = new ImageThumb(
            qt_path(images[row]),
            [this](const QString& path) { set_status("Selected image: " + QFileInfo(path).fileName()); },
            [this](const QString& path) { load_organizer_image(path); }, content);
        thumbs_grid_->addWidget(thumb, static_cast<int>(row), 0);
        thumbs_.push_back(thumb);
        // Decoded off this thread at the size shown.
        thumbnails_->request(thumb->path(), thumb, [thumb](const QImage& picture) { thumb->set_picture(picture); });
    }
    for (int row = 0; row < thumbs_grid_->rowCount(); ++row) {
        thumbs_grid_->setRowStretch(row, 0);
    }
    thumbs_grid_->setRowStretch(static_cast<int>(images.size()), 1);
}

void ScenariosTab::load_organizer_image(const QString& path)
{
    if (!QFileInfo(path).isFile()) {
        return;
    }
    // The event is added on the next turn of the event loop, once the thumbnail's callback has
    // returned. The path is copied, so it does not depend on the thumbnail living on.
    QTimer::singleShot(0, this, [this, path] { add_event_from_image(path); });
}

void ScenariosTab::add_event_from_image(const QString& path)
{
    sync_project_from_ui(true);
    const std::string id = model_->add_image_event(path.toStdString(), default_workflow_path());
    refresh_events(id, 1);
    save_state();
}

void ScenariosTab::add_dependent_event(const std::string& id)
{
    sync_project_from_ui(true);
    const std::optional<std::string> added = model_->add_dependent(id);
    if (!added) {
        set_status("Cannot add previous-last-frame item: its source item was not found.");
        return;
    }
    refresh_events(*added, 1);
    save_state();
    set_status("Added previous-last-frame item below the selected scenario item.");
}

void ScenariosTab::remove_event(const std::string& id)
{
    sync_project_from_ui(true);
    if (!model_->remove(id)) {
        set_status("Cannot remove scenario item: it was not found.");
        return;
    }
    refresh_events();
    save_state();
}

void ScenariosTab::duplicate_event(const std::string& id)
{
    sync_project_from_ui(true);
    if (!model_->duplicate(id)) {
        set_status("Cannot duplicate scenario item: it was not found.");
        return;
    }
    refresh_events();
    save_state();
    set_status("Scenario item duplicated below its source scene.");
}

void ScenariosTab::move_event(const std::string& id, int direction)
{
    sync_project_from_ui(true);
    switch (model_->move(id, direction)) {
        case MoveOutcome::Locked:
            set_status("Cannot move a locked previous-last-frame item.");
            return;
        case MoveOutcome::Malformed:
            return;
        case MoveOutcome::AtEdge:
            set_status("Cannot move this scenario item further in that direction.");
            return;
        case MoveOutcome::Moved:
            break;
    }
    refresh_events(id, direction);
    save_state();
    set_status("Scenario item order updated.");
}

void ScenariosTab::refresh_events(const std::string& focus_id, int direction)
{
    refreshing_events_ = true;
    struct Guard {
        bool& flag;
        ~Guard() { flag = false; }
    } guard{refreshing_events_};

    clear_layout(events_layout_);
    panels_.clear();
    QWidget* content = events_scroll_->widget();
    const std::vector<ScenarioEvent>& events = project().events;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const ScenarioEvent& event = events[i];
        if (!event.use_previous_last_frame) {
            events_layout_->addWidget(new QLabel("Event " + QString::number(i + 1), content));
        }
        const std::string id = event.id;
        EventPanelCallbacks callbacks{
            .changed = [this] { save_state(); },
            .remove = [this, id] { remove_event(id); },
            .duplicate = [this, id] { duplicate_event(id); },
            .move_up = [this, id] { move_event(id, -1); },
            .move_down = [this, id] { move_event(id, 1); },
            .add_dependent = [this, id] { add_dependent_event(id); },
        };
        auto* panel = new ScenarioEventWidget(event, workflows_, std::move(callbacks), thumbnails_, content);
        events_layout_->addWidget(panel);
        panels_.push_back(panel);
    }
    events_layout_->addStretch(1);
    content->adjustSize();
    content->update();
    if (panel_->running()) {
        // New panels come enabled; the run's lock takes them in as well.
        if (TabHost* host = tab_host(this)) {
            host->set_app_busy(true, panel_->run_button());
        }
    }
    if (!focus_id.empty()) {
        QTimer::singleShot(0, this, [this, focus_id, direction] { focus_panel(focus_id, direction); });
    }
}

void ScenariosTab::focus_panel(const std::string& id, int direction)
{
    for (ScenarioEventWidget* panel : panels_) {
        if (panel->event_id() != id) {
            continue;
        }
        const int visible = events_scroll_->viewport()->height();
        // Puts the middle of the panel in the middle of the view: a panel at 600 with height 200
        // in a view of 400 gives 600 + 100 - 200 = 500. The scroll bar clamps values beyond its
        // range, so the first and last panels work too.
        const int value = panel->y() + panel->height() / 2 - visible / 2;
        events_scroll_->verticalScrollBar()->setValue(value);
        (direction > 0 ? panel->down_button() : panel->up_button())->setFocus();
        return;
    }
}

void ScenariosTab::refresh_workflow_list()
{
    if (discovery_ && discovery_->running()) {
        discover_again_ = true;
        return;
    }
    // Provisioning copies model files and discovery reads every JSON file of
    // the folders: both run off the interface thread.
    discovery_ = std::make_unique<TabJob>(
        "workflows",
        [search = workflow_search(settings_)](const JobContext&) -> JobResult { return scan_workflows(search); });
    connect(discovery_->job_signals(), &JobSignals::finished, this, [this](const JobResult& result) {
        if (const auto* scan = std::any_cast<WorkflowScan>(&result)) {
            on_workflows_found(*scan);
        }
        if (std::exchange(discover_again_, false)) {
            QTimer::singleShot(0, this, &ScenariosTab::refresh_workflow_list);
        }
    });
    connect(discovery_->job_signals(), &JobSignals::failed, this, [this](const QString& message) {
        log_line("Could not search for workflows: " + message.section('\n', 0, 0));
    });
    discovery_->start();
}

void ScenariosTab::on_workflows_found(const WorkflowScan& scan)
{
    for (const std::string& line : scan.log) {
        log_line(qtext(line));
    }
    log_line("Compatible workflows found: " + QString::number(scan.workflows.size()));
    if (scan.workflows.empty()) {
        set_status("No compatible workflows found. Configure your ComfyUI root folder in Settings.");
    }
    // The panels keep the events' edits: read them before rebuilding.
    sync_project_from_ui(true);
    // Each search makes a new constant list, which the panels share through the pointer. Panels
    // waiting for deletion can keep the former list, as it is replaced and not changed in place.
    workflows_ = std::make_shared<const std::vector<WorkflowInfo>>(scan.workflows);
    refresh_events();
}

// Needs no tab object: settings, project and job context all come in as arguments, and the runner
// gets its cancel, log and progress hooks from the context.
ScenarioRunResult ScenariosTab::run_pipeline(SettingsStore& settings, const ScenarioProject& project,
                                             const JobContext& context)
{
    return ScenarioRunner(settings).run(project, context.cancel, context.log, context.progress, false);
}

void ScenariosTab::on_run()
{
    if (panel_->request_stop()) {
        return;
    }
    sync_project_from_ui();
    if (!write_scenario(std::nullopt)) {
        return;
    }
    // The job renders this copy: edits made while it runs are saved as usual
    // and take effect in the next run.
    const ScenarioProject snapshot = model_->run_project();
    SettingsStore& settings = settings_;
    const bool started = panel_->start(
        "run_pipeline",
        [&settings, snapshot](const JobContext& context) { return run_pipeline(settings, snapshot, context); },
        {.finished = [this, encode_after = snapshot.run_encode_after](
                         const ScenarioRunResult& result) { on_run_finished(result, encode_after); },
         .stop_report = [] { return QStringLiteral("Stopped; no metadata was written for this run."); }});
    if (!started) {
        return;
    }
    panel_->progress_bar()->setValue(0);
    set_status("Starting scenario...");
    log_line("Running the scenario as saved now; edits made during the run are kept for the next run.");
}

void ScenariosTab::on_run_finished(const ScenarioRunResult& result, bool encode_after)
{
    panel_->progress_bar()->setValue(100);
    set_status("Scenario complete");
    log_line("Scenario complete: " + qtext(result.metadata_path));
    panel_->result_line()->show_file(platform::path_of_utf8(result.metadata_path));
    if (encode_after) {
        run_encode_merge_after(result);
    }
}

void ScenariosTab::run_encode_merge_after(const ScenarioRunResult& result)
{
    // Only this run's own joins are handed over: never the folder an earlier
    // run (or an earlier merge) left behind.
    const std::optional<fs::path> own = encode_merge_folder(result);
    if (!own) {
        log_line("Run encode tab after scenario skipped: this run joined no videos.");
        return;
    }
    const QString folder = qt_path(*own);
    try {
        settings_.set("encode_merge", "source_folder", folder.toStdString());
    } catch (const std::exception& error) {
        log_line(QString("Could not save the settings: ") + error.what());
    }
    TabHost* host = tab_host(this);
    if (host) {
        host->activate_tab(ENCODE_MERGE_TAB);
    }
    auto* receiver = host ? dynamic_cast<FolderRunReceiver*>(host->get_tab(ENCODE_MERGE_TAB)) : nullptr;
    if (!receiver) {
        log_line("Run encode tab after scenario skipped: Encode/Merge tab was not found.");
        return;
    }
    receiver->run_on_folder(folder);
}

}  // namespace qmr
