#pragma once

#include <memory>

#include <QWidget>

#include "engines/jobs/jobs.h"
#include "ui/shell/tab_host.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace qmr {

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

    PathPicker* video_picker() const { return video_; }
    QComboBox* brand_list() const { return brand_; }
    QCheckBox* logo_switch() const { return logo_; }
    QCheckBox* watermark_switch() const { return watermark_; }
    QCheckBox* side_by_side_switch() const { return side_by_side_; }
    QPushButton* run_button() const { return run_; }
    QProgressBar* progress_bar() const { return progress_; }
    QLabel* status_line() const { return status_; }
    LogPanel* log_panel() const { return log_; }
    bool job_running() const;

private:
    void on_failed(const QString& message);
    void on_finished(const JobResult& result);
    void show_idle_button();
    void set_busy(bool busy);

    SettingsStore& settings_;
    PathPicker* video_;
    QComboBox* brand_;
    QCheckBox* logo_;
    QCheckBox* watermark_;
    QCheckBox* side_by_side_;
    QPushButton* run_;
    QProgressBar* progress_;
    QLabel* status_;
    LogPanel* log_;
    std::unique_ptr<TabJob> job_;
};

}  // namespace qmr
