#pragma once

#include <memory>
#include <optional>

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "engines/media/process.h"
#include "ui/shell/tab_host.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class QScrollArea;
class QTextEdit;

namespace qmr {

class AsyncVideoPreview;
class JobPanel;
class PathPicker;
class SettingsStore;
class TabJob;

// Retimes one video or every video of a folder: duration or speed, frame
// rate and size in fields that keep each other consistent, an explanation of
// the run, and a preview (one frame, or a mosaic of the folder).
//
// The sample video is probed and every preview frame grabbed away from the
// interface thread; each newer path makes the earlier results stale.
class InterpolateTab : public QWidget, public OrganizerVideoReceiver {
    Q_OBJECT
public:
    explicit InterpolateTab(SettingsStore& settings, QWidget* parent = nullptr);
    ~InterpolateTab() override;

    void save_state();
    void load_organizer_video(const QString& path) override;
    void load_source();
    void on_process();

    QComboBox* source_type() const { return source_type_; }
    PathPicker* path_picker() const { return picker_; }
    QLabel* source_line() const { return source_line_; }
    QLineEdit* duration_field() const { return duration_; }
    QLineEdit* speed_field() const { return speed_; }
    QLineEdit* fps_field() const { return fps_; }
    QLineEdit* width_field() const { return width_; }
    QLineEdit* height_field() const { return height_; }
    QLineEdit* resize_field() const { return resize_; }
    QCheckBox* lock_switch() const { return lock_; }
    QLineEdit* suffix_field() const { return suffix_; }
    QTextEdit* explanation() const { return explanation_; }
    QPushButton* run_button() const;
    QProgressBar* progress_bar() const;
    QLabel* status_line() const;
    QLabel* preview_label() const { return preview_; }
    QScrollArea* mosaic_area() const { return mosaic_area_; }
    QGridLayout* mosaic_grid() const { return mosaic_grid_; }
    // The probed sample, none until one has been read.
    const std::optional<VideoInfo>& info() const { return info_; }
    // True while the newest path's sample is being probed.
    bool loading_source() const { return probe_ != nullptr; }
    bool job_running() const;

signals:
    // The newest path has been read: the source line, fields and explanation
    // show it.
    void source_loaded();
    // Every frame of the preview or the mosaic has arrived (or failed).
    void preview_ready();

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct SourceProbe;

    void build_source_rows(QVBoxLayout* column);
    QGridLayout* build_field_grid();
    void build_output_area(QVBoxLayout* column);
    void fill_from_settings();
    void set_tooltips();
    void connect_controls();
    void on_mode_changed(const QString& type);
    void on_path_changed();
    void on_duration_changed();
    void on_speed_changed();
    void on_output_changed();
    void on_width_changed();
    void on_height_changed();
    void on_resize_percent_changed();
    void update_default_suffix();
    void update_explanation();
    void update_preview_area();
    void update_mosaic();
    void request_thumbnail(unsigned generation, int index);
    void apply_source(const SourceProbe& probe);
    // Writes a field without its handler doing more than noting the change.
    void write_synced(QLineEdit* field, const QString& text);
    void retire_probe();

    SettingsStore& settings_;
    QComboBox* source_type_;
    PathPicker* picker_;
    QLabel* source_line_;
    QLineEdit* duration_;
    QLineEdit* speed_;
    QLineEdit* fps_;
    QLineEdit* width_;
    QLineEdit* height_;
    QLineEdit* resize_;
    QCheckBox* lock_;
    QLineEdit* suffix_;
    QTextEdit* explanation_;
    JobPanel* panel_;
    QLabel* preview_;
    AsyncVideoPreview* preview_loader_;
    QScrollArea* mosaic_area_;
    QWidget* mosaic_widget_;
    QGridLayout* mosaic_grid_;

    std::optional<VideoInfo> info_;
    double aspect_ = 1.0;
    bool syncing_ = false;
    unsigned source_generation_ = 0;
    std::shared_ptr<TabJob> probe_;
    unsigned mosaic_generation_ = 0;
    QList<AsyncVideoPreview*> thumbnails_;
    QStringList mosaic_videos_;
    // A preview asked for while the tab was hidden; made when it is shown.
    bool preview_due_ = false;
};

}  // namespace qmr
