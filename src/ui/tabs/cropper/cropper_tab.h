#pragma once

#include <filesystem>
#include <vector>

#include <QWidget>

#include "ui/shell/tab_host.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qmr {

class CropCanvas;
class PathPicker;
class ResultLine;
class SettingsStore;

// Steps through the images of one folder and saves a cropped copy of the
// current one beside it, with one crop region (in image pixels) remembered
// for every image and across restarts. Keyboard driven: Left, Right, Home and
// End step, Return crops.
class CropperTab : public QWidget, public OrganizerImageReceiver, public OrganizerFolderFieldReceiver {
    Q_OBJECT
public:
    explicit CropperTab(SettingsStore& settings, QWidget* parent = nullptr);
    ~CropperTab() override;

    void load_organizer_image(const QString& path) override;
    void load_organizer_folder_field(const QString& folder) override;
    void load_folder();
    void save_state();
    // Moves by `step` images, or to position `step` when `absolute`; no
    // wrap-around.
    void go(int step, bool absolute = false);
    // Writes the current image's crop beside it. A failure shows its message
    // in the status line and is thrown on.
    void crop_current();

    PathPicker* folder() const { return folder_; }
    QLineEdit* suffix_field() const { return suffix_; }
    QCheckBox* keep_proportions_box() const { return keep_proportions_; }
    QComboBox* file_handling() const { return file_handling_; }
    QPushButton* first_button() const { return first_; }
    QPushButton* previous_button() const { return previous_; }
    QPushButton* next_button() const { return next_; }
    QPushButton* last_button() const { return last_; }
    QPushButton* reset_button() const { return reset_; }
    QPushButton* crop_button() const { return crop_; }
    QLabel* status_line() const { return status_; }
    // The crop last written, with Open and Show in folder.
    ResultLine* result_line() const { return result_; }
    CropCanvas* canvas() const { return canvas_; }
    const std::vector<std::filesystem::path>& images() const { return images_; }
    int current_index() const { return index_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void load_current();
    void store_crop(int x, int y, int width, int height, bool save);
    // Runs the action a navigation or crop key stands for; false for other keys.
    bool run_key(int key);

    SettingsStore& settings_;
    PathPicker* folder_;
    QLineEdit* suffix_;
    QCheckBox* keep_proportions_;
    QComboBox* file_handling_;
    QPushButton* first_;
    QPushButton* previous_;
    QPushButton* next_;
    QPushButton* last_;
    QPushButton* reset_;
    QPushButton* crop_;
    QLabel* status_;
    ResultLine* result_;
    CropCanvas* canvas_;
    std::vector<std::filesystem::path> images_;
    int index_ = 0;
};

}  // namespace qmr
