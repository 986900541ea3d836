#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include <QString>
#include <QWidget>

#include "core/config/json_io.h"
#include "core/logs/logger.h"
#include "engines/openpose_3d/openpose_files.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace qmr {

class EditorView;
class ResultLine;
class SettingsStore;

// The page answers the tab polls for: this many polls, this far apart.
inline constexpr int EDITOR_POLL_ATTEMPTS = 150;
inline constexpr int EDITOR_POLL_INTERVAL_MS = 100;

// The 3D OpenPose Kit: the editor page in an embedded web view, named poses
// kept as scene files, and OpenPose files generated for ComfyUI. Everything
// runs on the interface thread; the page answers asynchronously. Messages go
// to the application log ("quillmore.openpose_3d"); the tab has no log panel.
//
// The web view (from the web view library, see editor_view.h) is made when
// the tab is first shown, so that the window's start never waits for the web
// engine. Without that library or Qt WebEngine, a note takes its place.
class OpenPose3DTab : public QWidget {
    Q_OBJECT
public:
    // `use_web_engine` false makes the tab as on a system without the web
    // engine.
    explicit OpenPose3DTab(SettingsStore& settings, QWidget* parent = nullptr, bool use_web_engine = true);
    ~OpenPose3DTab() override;

    void save_state();
    // Lists the saved poses again, selecting `wanted` when it is there.
    void refresh_saved_poses(const QString& wanted = {});
    void on_save_pose();
    void on_load_pose();
    void on_delete_pose();
    void on_generate();

    QLineEdit* pose_name_field() const { return pose_name_; }
    QPushButton* save_button() const { return save_; }
    QComboBox* saved_pose_list() const { return saved_; }
    QPushButton* load_button() const { return load_; }
    QPushButton* delete_button() const { return delete_; }
    QComboBox* preset_list() const { return preset_; }
    QPushButton* generate_button() const { return generate_; }
    // The pose file or the OpenPose files last written.
    ResultLine* result_line() const { return result_; }
    // The editor view once the tab has been shown (nullptr before, and
    // without the web engine); the label that stands in for it without.
    EditorView* editor_view() const { return view_; }
    QLabel* fallback_label() const { return fallback_; }
    QWidget* viewer() const { return viewer_; }
    const QString& current_saved_pose() const { return current_saved_pose_; }
    bool has_bridge_api() const { return has_bridge_api_; }

    // Asks before a saved pose is deleted; true to delete.
    std::function<bool(const QString& title, const QString& text)> ask_delete;
    // Shows that files could not be written (and that none were kept).
    std::function<void(const QString& title, const QString& text)> show_write_failure;

    // The time between two polls for a page's answer; tests shorten it.
    void set_poll_interval(int milliseconds) { poll_interval_ms_ = milliseconds; }

signals:
    // The page has loaded and been inspected: `bridge` tells which kind it is.
    void editor_inspected(bool bridge);
    // A generation or a pose save has ended, written or not.
    void editor_work_done();

protected:
    void showEvent(QShowEvent* event) override;

private:
    using ScriptCallback = std::function<void(const QVariant&)>;
    using ApiCallback = std::function<void(const std::optional<Json>&)>;

    void create_editor_view();
    void show_without_web_engine();
    void load_editor();
    void on_editor_loaded(bool ok);
    std::optional<std::filesystem::path> download_target(const QString& suggested_name);
    void on_saved_pose_chosen();
    void update_save_button();
    void update_pose_buttons();

    void run_editor_script(const QString& script, ScriptCallback callback = {});
    void call_editor_api(const QString& method, ApiCallback callback, const Json& arguments = Json::array());
    void poll_editor_api_result(const QString& token, ApiCallback callback, int attempt);
    // The page's answer as text, or nothing (with a log line) when it is too large.
    std::optional<std::string> result_text(const QVariant& value);

    void write_saved_pose(const QString& name, const Json& scene);
    void restore_official_scene(const QString& name, const Json& scene);
    void write_generated_files(const QString& name, const QVariant& result);
    void write_official_images(const QString& name, const std::optional<Json>& result);
    // Writes what `plan` gives (nothing when it gives nothing) into the
    // resolved output folder, all or nothing, and says how it went.
    void write_files(const std::function<std::vector<PlannedFile>()>& plan, const char* what);
    void report_write_failure(const QString& title, const QString& message);
    std::filesystem::path output_folder();

    const Logger& log();
    void handle_failure(const char* where);

    SettingsStore& settings_;
    bool use_web_engine_;
    bool closing_ = false;
    std::optional<Logger> logger_;

    QLineEdit* pose_name_;
    QPushButton* save_;
    QComboBox* saved_;
    QPushButton* load_;
    QPushButton* delete_;
    QComboBox* preset_;
    QPushButton* generate_;
    ResultLine* result_;
    QWidget* viewer_;
    QVBoxLayout* viewer_layout_;
    QLabel* fallback_ = nullptr;
    EditorView* view_ = nullptr;

    QString current_saved_pose_;
    bool has_bridge_api_ = false;
    int api_call_index_ = 0;
    int poll_interval_ms_ = EDITOR_POLL_INTERVAL_MS;
};

}  // namespace qmr
