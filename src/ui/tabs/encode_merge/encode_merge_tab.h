#pragma once

#include <QWidget>

#include "ui/shell/tab_host.h"

class QComboBox;
class QFrame;
class QGridLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace qmr {

class JobPanel;
class LogPanel;
class PathPicker;
class SettingsStore;

// Merges a folder of clips into one branded, titled video with music. Also
// keeps the wiggle values and their presets, which the merge does not use.
class EncodeMergeTab : public QWidget, public OrganizerFolderReceiver, public FolderRunReceiver {
    Q_OBJECT
public:
    explicit EncodeMergeTab(SettingsStore& settings, QWidget* parent = nullptr);
    ~EncodeMergeTab() override;

    void save_state();
    void apply_wiggle_preset(const QString& name);
    void mark_wiggle_custom();
    void load_organizer_folder(const QString& folder) override;
    // A finished scenario's joined folder: merged at once unless a merge is
    // running already (that one is never stopped for it).
    void run_on_folder(const QString& folder) override;
    void on_process();

    PathPicker* source_picker() const { return source_; }
    PathPicker* audio_picker() const { return audio_; }
    QLineEdit* width_field() const { return width_; }
    QLineEdit* height_field() const { return height_; }
    QLineEdit* fps_field() const { return fps_; }
    QLineEdit* cross_x_field() const { return cross_x_; }
    QLineEdit* truncate_field() const { return truncate_; }
    QLineEdit* wiggle_field() const { return cam_motion_; }
    QLineEdit* wiggle_seconds_field() const { return s_wiggle_; }
    QComboBox* mode_list() const { return mode_; }
    QComboBox* preset_list() const { return preset_; }
    QFrame* wiggle_panel() const { return wiggle_panel_; }
    QComboBox* brand_list() const { return brand_; }
    QComboBox* intro_list() const { return intro_; }
    QLineEdit* title_field() const { return title_; }
    JobPanel* job_panel() const { return panel_; }
    QPushButton* run_button() const;
    QProgressBar* progress_bar() const;
    QLabel* status_line() const;
    LogPanel* log_panel() const;
    bool job_running() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* build_encode_panel();
    // "None", "larkmoor", then the kits in the overlays folder.
    void fill_brand_list();
    void refresh_brands();
    QWidget* build_wiggle_panel();
    QGridLayout* build_brand_grid();
    void fill_from_settings();
    void connect_controls();
    void write_wiggle(const QString& cam_motion, const QString& s_wiggle, const QString& mode);

    SettingsStore& settings_;
    PathPicker* source_;
    PathPicker* audio_;
    QLineEdit* width_;
    QLineEdit* height_;
    QLineEdit* fps_;
    QLineEdit* cross_x_;
    QLineEdit* truncate_;
    QFrame* wiggle_panel_;
    QLineEdit* cam_motion_;
    QLineEdit* s_wiggle_;
    QComboBox* mode_;
    QComboBox* preset_;
    QComboBox* brand_;
    QComboBox* intro_;
    QLineEdit* title_;
    JobPanel* panel_;
    // A preset is being written into the wiggle controls.
    bool applying_wiggle_preset_ = false;
    // The preset list is being switched to "Custom" after a manual edit.
    bool marking_wiggle_custom_ = false;
};

}  // namespace qmr
