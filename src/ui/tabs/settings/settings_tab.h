#pragma once

#include <functional>

#include <QLabel>
#include <QWidget>

class QComboBox;
class QFrame;
class QLineEdit;
class QPushButton;

namespace qmr {

class LogPanel;
class PathPicker;
class ResultLine;
class SettingsStore;

// The version line at the top of the tab. The note that the program is made
// for Windows only is shown on Windows, where it is true; elsewhere the line
// says only the version.
QString version_line(bool on_windows);
QString version_line();  // for the system this program runs on

// A 600 x 400 picture of a brand kit: the logo centred, the watermark in the
// bottom-right corner.
class BrandPreview : public QLabel {
    Q_OBJECT
public:
    explicit BrandPreview(QWidget* parent = nullptr);
    void show_brand(const QString& logo, const QString& watermark);
};

// ComfyUI location, address and starter, and the brand kits.
class SettingsTab : public QWidget {
    Q_OBJECT
public:
    explicit SettingsTab(SettingsStore& settings, QWidget* parent = nullptr);

    void save_state();
    void create_new_brand();
    void refresh_brands(const QString& selected);
    void on_brand_selected(const QString& brand);
    void update_create_button();

    // Asked before a kit picture is replaced; Yes-or-No.
    std::function<bool(const QString& title, const QString& text)> ask_overwrite;

    QLabel* version_label() const { return version_; }
    PathPicker* comfyui_root() const { return root_; }
    QLineEdit* api_url() const { return url_; }
    PathPicker* starter_app() const { return starter_; }
    QLineEdit* brand_name() const { return name_; }
    PathPicker* logo_picker() const { return logo_; }
    PathPicker* watermark_picker() const { return watermark_; }
    QPushButton* create_button() const { return create_; }
    QComboBox* brand_list() const { return brands_; }
    BrandPreview* preview() const { return preview_; }
    LogPanel* log_panel() const { return log_; }
    // The kit pictures the last "Create New Brand" wrote.
    ResultLine* result_line() const { return result_; }

private:
    QFrame* build_comfyui_box(QWidget* page);
    QFrame* build_brands_box(QWidget* page);
    void fill_from_settings();
    void connect_controls();
    bool import_png(const QString& source, const QString& target_name, const QString& label);

    SettingsStore& settings_;
    QLabel* version_;
    PathPicker* root_;
    QLineEdit* url_;
    PathPicker* starter_;
    QLineEdit* name_;
    PathPicker* logo_;
    PathPicker* watermark_;
    QPushButton* create_;
    QComboBox* brands_;
    BrandPreview* preview_;
    LogPanel* log_;
    ResultLine* result_;
};

}  // namespace qmr
