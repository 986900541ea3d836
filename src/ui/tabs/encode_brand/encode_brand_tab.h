#pragma once

#include <QWidget>

#include "ui/shell/tab_host.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace qmr {

class AsyncVideoPreview;
class JobPanel;
class LogPanel;
class PathPicker;
class SettingsStore;

// Puts a brand kit's intro logo and watermark on one video.
class EncodeBrandTab : public QWidget, public OrganizerVideoReceiver {
    Q_OBJECT
public:
    explicit EncodeBrandTab(SettingsStore& settings, QWidget* parent = nullptr);
    ~EncodeBrandTab() override;

    void save_state();
    void load_organizer_video(const QString& path) override;
    void on_process();
    // Lists the kits of the overlays folder again, keeping the chosen one when
    // it is still there. Runs each time the tab is shown.
    void refresh_brands();

    PathPicker* video_picker() const { return video_; }
    QComboBox* brand_list() const { return brand_; }
    QCheckBox* logo_switch() const { return logo_; }
    QCheckBox* watermark_switch() const { return watermark_; }
    QCheckBox* side_by_side_switch() const { return side_by_side_; }
    QLabel* preview() const { return preview_; }
    AsyncVideoPreview* preview_loader() const { return preview_loader_; }
    JobPanel* job_panel() const { return panel_; }
    QPushButton* run_button() const;
    QProgressBar* progress_bar() const;
    QLabel* status_line() const;
    LogPanel* log_panel() const;
    bool job_running() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void fill_brand_list();
    void update_preview();

    SettingsStore& settings_;
    PathPicker* video_;
    QComboBox* brand_;
    QCheckBox* logo_;
    QCheckBox* watermark_;
    QCheckBox* side_by_side_;
    QLabel* preview_;
    AsyncVideoPreview* preview_loader_;
    JobPanel* panel_;
};

}  // namespace qmr
