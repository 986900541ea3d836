#pragma once

#include <memory>
#include <optional>

#include <QImage>
#include <QWidget>

#include "engines/media/process.h"
#include "ui/shell/tab_host.h"

class QLabel;
class QPushButton;
class QTimer;

namespace qmr {

class JobPanel;
class PathPicker;
class PreviewFrames;
class SettingsStore;
class TrimRangeSlider;

// Shows one video on a frame timeline: choose a range with two handles, step
// through single frames with a preview, cut the range by stream copy or
// export the current frame as a JPEG. The cut and the export run as jobs
// with Stop; the preview frames are decoded off the interface thread.
class TrimClipTab : public QWidget, public OrganizerVideoReceiver {
    Q_OBJECT
public:
    explicit TrimClipTab(SettingsStore& settings, QWidget* parent = nullptr);
    ~TrimClipTab() override;

    void load_video();
    void load_organizer_video(const QString& path) override;
    void do_trim_clip();
    void do_export_frame();
    // Seconds of a frame (the current one by default); 0 without a video.
    double timestamp(std::optional<int> frame = std::nullopt) const;
    void update_preview();

    // Frame steps, as the << < > >> buttons and the arrow keys make them.
    void step_to_first();
    void step_back();
    void step_forward();
    void step_to_last();

    PathPicker* video_picker() const { return video_; }
    QPushButton* trim_button() const { return trim_; }
    QPushButton* export_button() const { return export_; }
    QPushButton* first_button() const { return first_; }
    QPushButton* back_button() const { return back_; }
    QPushButton* forward_button() const { return forward_; }
    QPushButton* last_button() const { return last_; }
    TrimRangeSlider* timeline() const { return slider_; }
    QLabel* frame_line() const { return frame_line_; }
    QLabel* preview() const { return preview_; }
    JobPanel* job_panel() const { return panel_; }
    const std::optional<VideoInfo>& info() const { return info_; }
    bool job_running() const;
    // The frame the preview shows, or -1.
    int shown_frame() const { return shown_frame_; }

signals:
    // The preview shows a decoded frame (or its failure text).
    void frame_shown(int frame);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void build_widgets();
    void connect_controls();
    void on_range_changed(int start, int end);
    void on_frame_changed(int frame);
    void update_frame_label();
    // Drops the loaded video after a load that failed: no preview, and Trim
    // and Export off until a video loads; `message` goes in the frame line.
    void unload_video(const QString& message);
    void update_export_label();
    void show_frame(int frame, const QImage& image);
    // The loaded video's frame size (empty without one).
    QSize source_size() const;
    void restore_button_icons();
    void save_values(const Json& values);

    SettingsStore& settings_;
    PathPicker* video_;
    QPushButton* trim_;
    QPushButton* export_;
    QPushButton* first_;
    QPushButton* back_;
    QPushButton* forward_;
    QPushButton* last_;
    TrimRangeSlider* slider_;
    QLabel* frame_line_;
    QLabel* preview_;
    JobPanel* panel_;
    QTimer* load_timer_;
    QTimer* preview_timer_;
    QTimer* save_timer_;
    std::optional<VideoInfo> info_;
    // The picker's text when the video was loaded.
    QString loaded_path_;
    std::unique_ptr<PreviewFrames> frames_;
    // The number of the loaded video at the frame source; frames of an
    // earlier video that still arrive are dropped.
    unsigned video_number_ = 0;
    QImage shown_image_;
    int shown_frame_ = -1;
};

}  // namespace qmr
