#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>
#include <QWidget>

#include "core/scenarios/scenario.h"
#include "core/scenarios/scenario_library.h"
#include "core/scenarios/workflows.h"
#include "engines/jobs/jobs.h"
#include "ui/shell/tab_host.h"
#include "ui/tabs/scenarios/scenarios_model.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace qmr {

class ImageThumb;
class JobPanel;
class LogPanel;
class ScenarioEventWidget;
class SettingsStore;
class ThumbnailLoader;
struct ScenarioRunResult;
struct WorkflowScan;

// The answer to "Save the unsaved scenario first?", asked before an unsaved
// scenario with something in it is replaced.
enum class DraftChoice { Save, Discard, Cancel };

// The dialogs the tab opens; tests put their own answers in, naming only
// the ones they answer (each member starts empty).
struct ScenarioDialogs {
    // A folder, or empty when cancelled.
    std::function<QString(QWidget* parent)> choose_image_folder = {};
    // A file to save to, or empty when cancelled.
    std::function<QString(QWidget* parent, const QString& start)> choose_save_path = {};
    // Yes to "Delete saved scenario '<name>'?".
    std::function<bool(QWidget* parent, const QString& question)> confirm_delete = {};
    // Save, Discard or Cancel before the unsaved scenario is replaced; no
    // answer counts as Cancel.
    std::function<DraftChoice(QWidget* parent, const QString& question)> ask_replace_draft = {};
};

// The question asked before an unsaved scenario named `name` is replaced.
QString replace_draft_question(const QString& name);

// The dialogs a user sees: folder and file pickers and message boxes.
ScenarioDialogs native_scenario_dialogs(SettingsStore& settings);

inline constexpr const char* NO_IMAGE_FOLDERS_TEXT = "No image folders loaded.";
// The fixed width of the image list on the left.
inline constexpr int SCENARIO_IMAGE_SIDE_WIDTH = 260;

// Builds a scenario of render events from image folders, keeps it on disk
// after every edit (in its own file, or in the working draft), and renders
// it through ComfyUI on a background job. What it holds and decides is its
// ScenariosModel; the tab shows it, forwards every edit and runs the jobs.
class ScenariosTab : public QWidget, public OrganizerImageReceiver, public OrganizerFolderReceiver {
    Q_OBJECT
public:
    explicit ScenariosTab(SettingsStore& settings, QWidget* parent = nullptr);
    ~ScenariosTab() override;

    // Adds the image as a new event (on the next turn of the event loop).
    void load_organizer_image(const QString& path) override;
    // Adds the folder to the scenario's image folders.
    void load_organizer_folder(const QString& folder) override;

    // Autosave: reads the controls and hands the project to the writer.
    void save_state();
    // Runs a scenario as the tab's job does: the runner, not a dry run.
    static ScenarioRunResult run_pipeline(SettingsStore& settings, const ScenarioProject& project,
                                          const JobContext& context);

    void new_scenario();
    void save_scenario_file();
    void save_scenario_as();
    void load_selected_scenario();
    void delete_selected_scenario();
    void add_image_folder();
    void switch_direction();
    void refresh_workflow_list();
    void on_run();

    void set_dialogs(ScenarioDialogs dialogs);
    // Waits until every autosave handed over so far is on disk.
    void flush_autosave();

    const ScenarioProject& project() const;
    bool workflows_ready() const { return workflows_ != nullptr; }
    const std::vector<WorkflowInfo>& workflows() const;
    const std::vector<ScenarioEventWidget*>& event_panels() const { return panels_; }
    const std::vector<ImageThumb*>& thumbs() const { return thumbs_; }
    // The "Event <n>" labels in list order.
    QStringList event_labels() const;
    ThumbnailLoader* thumbnail_loader() const { return thumbnails_; }

    QLineEdit* name_field() const { return name_; }
    QLineEdit* width_field() const { return width_; }
    QLineEdit* height_field() const { return height_; }
    QLineEdit* frames_field() const { return frames_; }
    QCheckBox* encode_after_switch() const { return encode_after_; }
    QComboBox* scenario_picker() const { return picker_; }
    QPushButton* new_button() const { return new_; }
    QPushButton* save_button() const { return save_; }
    QPushButton* save_as_button() const { return save_as_; }
    QPushButton* load_button() const { return load_; }
    QPushButton* delete_button() const { return delete_; }
    QPushButton* refresh_workflows_button() const { return refresh_workflows_; }
    QPushButton* add_folder_button() const { return add_folder_; }
    QPushButton* switch_button() const { return switch_; }
    QLabel* folders_label() const { return folders_label_; }
    QLabel* notice() const { return notice_; }
    QScrollArea* events_area() const { return events_scroll_; }
    JobPanel* job_panel() const { return panel_; }
    QPushButton* run_button() const;
    QProgressBar* progress_bar() const;
    QLabel* status_line() const;
    LogPanel* log_panel() const;
    bool job_running() const;
    // True until the newest listing of saved scenarios has filled the picker.
    bool saved_scenarios_pending() const { return listing_pending_; }

signals:
    // The saved-scenario picker has been filled anew.
    void saved_scenarios_listed();

private:
    // The parts of the tab, built once by the constructor.
    QVBoxLayout* build_toolbar();
    QFrame* build_save_panel();
    QFrame* build_load_panel();
    QFrame* build_workflow_panel();
    QWidget* build_image_side(QWidget* parent);
    QWidget* build_scenario_side(QWidget* parent);
    void start_up();
    void connect_controls();

    void fill_controls();
    void sync_project_from_ui(bool force_events = false);
    // Lists the saved scenarios in the background; the picker is filled (and
    // saved_scenarios_listed emitted) when the newest listing is in.
    void refresh_saved_scenarios(const QString& select = {});
    void fill_saved_scenarios(const std::vector<SavedScenario>& saved, const QString& select);
    void on_picker_changed();
    void refresh_thumbnails();
    void refresh_events(const std::string& focus_id = {}, int direction = 0);
    void focus_panel(const std::string& id, int direction);
    void on_workflows_found(const WorkflowScan& scan);
    void add_event_from_image(const QString& path);
    void add_dependent_event(const std::string& id);
    void remove_event(const std::string& id);
    void duplicate_event(const std::string& id);
    void move_event(const std::string& id, int direction);
    void on_run_finished(const ScenarioRunResult& result, bool encode_after);
    void run_encode_merge_after(const ScenarioRunResult& result);
    bool write_scenario(const std::optional<std::filesystem::path>& target);
    // True when the open scenario may be replaced: it has its own file, holds
    // nothing, or the user saved or discarded it.
    bool may_replace_draft();
    void set_status(const QString& text);
    void log_line(const QString& text);

    SettingsStore& settings_;
    std::shared_ptr<const std::vector<WorkflowInfo>> workflows_;
    std::vector<ScenarioEventWidget*> panels_;
    std::vector<ImageThumb*> thumbs_;
    bool restoring_ui_ = false;
    bool refreshing_events_ = false;
    ScenarioDialogs dialogs_;

    QPushButton* new_;
    QLineEdit* name_;
    QPushButton* save_;
    QPushButton* save_as_;
    QComboBox* picker_;
    QPushButton* load_;
    QPushButton* delete_;
    QPushButton* refresh_workflows_;
    QCheckBox* encode_after_;
    QPushButton* add_folder_;
    QLabel* folders_label_;
    QScrollArea* thumbs_scroll_;
    QGridLayout* thumbs_grid_;
    QLineEdit* width_;
    QLineEdit* height_;
    QLineEdit* frames_;
    QPushButton* switch_;
    QLabel* notice_;
    QScrollArea* events_scroll_;
    QVBoxLayout* events_layout_;
    JobPanel* panel_;
    ThumbnailLoader* thumbnails_;
    std::unique_ptr<TabJob> discovery_;
    std::shared_ptr<TabJob> listing_;
    unsigned listing_generation_ = 0;
    bool listing_pending_ = false;
    bool discover_again_ = false;
    // Last, so that it goes first: its autosave writes what is waiting.
    std::unique_ptr<ScenariosModel> model_;
};

}  // namespace qmr
