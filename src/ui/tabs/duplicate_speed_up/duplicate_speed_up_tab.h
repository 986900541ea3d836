#pragma once

#include <functional>

#include <QWidget>

#include "ui/shell/tab_host.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace qmr {

class AsyncVideoPreview;
class JobPanel;
class PathPicker;
class SettingsStore;

// Numbers the clips of a folder and adds cropped, duplicated and sped-up
// copies; Revert undoes the numbering and removes the copies.
class DuplicateSpeedUpTab : public QWidget, public OrganizerFolderReceiver {
    Q_OBJECT
public:
    explicit DuplicateSpeedUpTab(SettingsStore& settings, QWidget* parent = nullptr);
    ~DuplicateSpeedUpTab() override;

    void save_state();
    void update_preview();
    void load_organizer_folder(const QString& folder) override;
    void on_duplicate();
    void on_revert();

    PathPicker* folder_picker() const { return folder_; }
    // The fields in their column order: Duplicates, Speed up, Final, FSpeed,
    // Top, Bottom, Left, Right.
    QLineEdit* field(int column) const { return fields_[column]; }
    QPushButton* run_button() const;
    QPushButton* revert_button() const { return revert_; }
    QProgressBar* progress_bar() const;
    QLabel* status_line() const;
    QLabel* preview() const { return preview_; }
    AsyncVideoPreview* preview_loader() const { return preview_loader_; }
    JobPanel* job_panel() const { return panel_; }
    bool job_running() const;

    static constexpr int FIELD_COUNT = 8;

    // Asked before Revert deletes and renames files: true goes ahead. A
    // yes/no question unless replaced (tests put their own in).
    std::function<bool(QWidget* parent, const QString& question)> confirm_revert;

private:
    void on_folder_changed();

    SettingsStore& settings_;
    PathPicker* folder_;
    QLineEdit* fields_[FIELD_COUNT];
    QPushButton* revert_;
    QLabel* preview_;
    AsyncVideoPreview* preview_loader_;
    JobPanel* panel_;
};

}  // namespace qmr
