#pragma once

#include <any>
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <QImage>
#include <QString>
#include <QTimer>
#include <QWidget>

#include "engines/image_effect/image_effects.h"
#include "ui/shell/tab_host.h"
#include "ui/tabs/image_effect/image_effect_model.h"

class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace qmr {

class JobPanel;
class PathPicker;
class ResetSlider;
class SettingsStore;
class TabJob;
class ZoomImagePreview;

// One effect with a text field: key, label above the field, tooltip.
struct PrimaryEffect {
    const char* key;
    const char* label;
    const char* tooltip;
};

// The five effects with a text field, in the canonical order.
extern const std::array<PrimaryEffect, 5> PRIMARY_EFFECTS;

// The three slider-only effects: key, label, tooltip.
struct RgbEffect {
    const char* key;
    const char* label;
    const char* tooltip;
};
extern const std::array<RgbEffect, 3> RGB_EFFECTS;

// How long the preview waits after the last change before it renders.
inline constexpr int PREVIEW_DELAY_MS = 220;
// The quick preview works on a copy at most this many pixels wide and high.
inline constexpr int PREVIEW_REDUCED_SIDE = 500;

// Grades the images of one folder with the eight effects: live preview,
// named presets, a test render and batch processing into "Effect applied".
// The values, presets, folder and what a run is given live in its
// ImageEffectModel; the tab lays out the controls, forwards each change to
// the model, shows its state and runs the previews and the batch job.
class ImageEffectTab : public QWidget, public OrganizerImageReceiver, public OrganizerFolderFieldReceiver {
    Q_OBJECT
public:
    explicit ImageEffectTab(SettingsStore& settings, QWidget* parent = nullptr);
    ~ImageEffectTab() override;

    void save_state();
    void load_organizer_image(const QString& path) override;
    void load_organizer_folder_field(const QString& folder) override;
    void on_folder_changed();
    void navigate(int step);
    void load_preview();
    void update_effect_preview();
    void toggle_original();
    void run_test();
    void on_process(QPushButton* button);
    void on_save_preset();
    void on_delete_preset();
    void refresh_presets(const QString& wanted);

    // The eight values as the controls hold them, clamped.
    EffectValues settings_values() const { return model_.values(); }
    const ImageEffectModel& model() const { return model_; }

    PathPicker* folder() const { return folder_; }
    QLineEdit* field(int primary) const { return fields_[static_cast<std::size_t>(primary)]; }
    QLabel* field_label(int primary) const { return field_labels_[static_cast<std::size_t>(primary)]; }
    ResetSlider* slider(int effect) const { return sliders_[static_cast<std::size_t>(effect)]; }
    QLabel* rgb_label(int rgb) const { return rgb_labels_[static_cast<std::size_t>(rgb)]; }
    QPushButton* previous_button() const { return previous_; }
    QPushButton* next_button() const { return next_; }
    QPushButton* test_button() const { return test_; }
    QPushButton* original_button() const { return original_; }
    QPushButton* process_image_button() const { return process_image_; }
    QPushButton* process_folder_button() const { return process_folder_; }
    QComboBox* preset_list() const { return presets_; }
    QPushButton* save_preset_button() const { return save_preset_; }
    QPushButton* delete_preset_button() const { return delete_preset_; }
    ZoomImagePreview* preview() const { return preview_; }
    QLabel* status_line() const;
    QProgressBar* progress_bar() const;
    JobPanel* job_panel() const { return panel_; }
    const QTimer& preview_timer() const { return preview_timer_; }
    const std::vector<std::filesystem::path>& images() const { return model_.images(); }
    int current_index() const { return model_.current_index(); }
    int preview_generation() const { return preview_generation_; }
    bool showing_original() const { return showing_original_; }
    bool preview_rendering() const { return preview_rendering_; }
    // Renders waiting behind the one running: never more than one.
    int queued_renders() const { return queued_ ? 1 : 0; }
    // Full-size renders started since the tab was made.
    int renders_started() const { return renders_started_; }

private:
    struct RenderRequest {
        int generation;
        QImage image;
        EffectValues values;
    };

    void build_widgets();
    QHBoxLayout* build_effect_row();
    QHBoxLayout* build_colour_row();
    void fill_from_settings();
    void connect_controls();
    void on_field_edited(int primary);
    void on_field_finished(int primary);
    void on_slider_moved(int effect);
    void on_effect_value_changed();
    void on_preset_changed(int index);
    void set_effect_silently(int effect, double value);
    void show_rgb_label(int rgb, int position);
    void cancel_preview_job();
    void start_render(RenderRequest request);
    void on_render_finished(const std::any& result);
    void on_render_failed(const QString& message);
    void reset_toggle(bool original);
    // The preview with the current values (the image itself when none is
    // set), optionally in a view reset to zoom 1.
    void show_effect_view(bool reset_view);

    ImageEffectModel model_;
    PathPicker* folder_ = nullptr;
    std::array<QLineEdit*, 5> fields_{};
    std::array<QLabel*, 5> field_labels_{};
    std::array<ResetSlider*, 8> sliders_{};
    std::array<QLabel*, 3> rgb_labels_{};
    QPushButton* previous_ = nullptr;
    QPushButton* next_ = nullptr;
    QPushButton* test_ = nullptr;
    QPushButton* original_ = nullptr;
    QPushButton* process_image_ = nullptr;
    QPushButton* process_folder_ = nullptr;
    QComboBox* presets_ = nullptr;
    QPushButton* save_preset_ = nullptr;
    QPushButton* delete_preset_ = nullptr;
    ZoomImagePreview* preview_ = nullptr;
    JobPanel* panel_ = nullptr;
    QTimer preview_timer_;

    QImage full_;
    QImage reduced_;
    bool showing_original_ = false;
    bool syncing_controls_ = false;
    bool loading_preset_ = false;

    // The full-size render: one running at most, and the newest request
    // waiting behind it; older requests are dropped, never queued.
    std::unique_ptr<TabJob> render_job_;
    std::unique_ptr<TabJob> finished_job_;
    bool preview_rendering_ = false;
    std::optional<RenderRequest> queued_;
    int preview_generation_ = 0;
    int renders_started_ = 0;
};

}  // namespace qmr
