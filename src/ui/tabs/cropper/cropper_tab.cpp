/*
 * Connects a folder's image list, the crop canvas and a settings section. New folder text runs
 * load_folder, which picks the start index and hands over to load_current; go ends in the same
 * call, so canvas, status line and saved state change together. The canvas reports its region by
 * signal, store_crop puts it in the settings, and load_current reads it back for the next image,
 * which is how one region serves them all. Shortcuts, step buttons and the key handler share
 * run_key. The constructor must fill the controls before it connects them.
 */
#include "ui/tabs/cropper/cropper_tab.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <stdexcept>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTextEdit>
#include <QVBoxLayout>

#include "core/base/platform.h"
#include "core/config/settings.h"
#include "engines/base/qt_paths.h"
#include "engines/cropper/crop.h"
#include "engines/cropper/decode_ahead.h"
#include "engines/images/image_files.h"
#include "ui/tabs/cropper/crop_canvas.h"
#include "ui/widgets/path_drop.h"
#include "ui/widgets/result_line.h"
#include "ui/widgets/saved_folder.h"
#include "ui/widgets/widgets.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

// Settings section that holds the tab's values; under another name the values already saved would
// no longer be found.
const char* const SECTION = "cropper";

// The stepping keys, active wherever the focus is in the tab. Return and
// Enter are no shortcuts: they crop only when they reach the tab's own key
// handler, which the fields and the file handling list never let them do.
constexpr int NAVIGATION_KEYS[] = {Qt::Key_Left, Qt::Key_Right, Qt::Key_Home, Qt::Key_End};

// Whether a Return that reached the tab was meant for the canvas: not one
// that a text field or the file handling list let through, and none while
// a popup (the list's own, or any other) is open.
bool cropper_return_is_for_canvas()
{
    // An open popup takes the key for itself, so the focus widget below is not even looked at.
    if (QApplication::activePopupWidget()) {
        return false;
    }
    const QWidget* focus = QApplication::focusWidget();
    // A QLineEdit passes Return on to its parent after handling it, so the key alone does not tell
    // where it was meant. With no focus widget the casts all give null and the answer is yes; a
    // button or check box is not listed either, so a Return it passes on does crop. QPlainTextEdit
    // needs its own test because it does not derive from QTextEdit.
    return !(qobject_cast<const QLineEdit*>(focus) || qobject_cast<const QComboBox*>(focus) ||
             qobject_cast<const QAbstractSpinBox*>(focus) || qobject_cast<const QTextEdit*>(focus) ||
             qobject_cast<const QPlainTextEdit*>(focus));
}

// The stored region: four whole numbers, or nothing.
std::optional<QRect> stored_region(const Json& value)
{
    // Anything but an array of exactly four entries counts as no region, and the canvas then
    // starts with the whole picture.
    if (!value.is_array() || value.size() != 4) {
        return std::nullopt;
    }
    int numbers[4];
    for (int i = 0; i < 4; ++i) {
        if (!value[i].is_number()) {
            return std::nullopt;
        }
        // The clamp comes before the cast because converting a double outside the int range is
        // undefined. Half the range leaves room for adding a position and a size: a stored 1e12
        // becomes 1073741823, and two of those still add up within an int. Fractions are cut off,
        // so 10.7 gives 10.
        numbers[i] = static_cast<int>(std::clamp<double>(value[i].get<double>(), INT_MIN / 2, INT_MAX / 2));
    }
    return QRect(numbers[0], numbers[1], numbers[2], numbers[3]);
}

}  // namespace

CropperTab::CropperTab(SettingsStore& settings, QWidget* parent) : QWidget(parent), settings_(settings)
{
    // A plain QWidget takes no focus by default; with this the tab can hold it after a click or
    // Tab and receive key presses itself.
    setFocusPolicy(Qt::StrongFocus);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(UI_SPACING);

    folder_ = new PathPicker("Folder:", "folder", this);
    folder_->setToolTip("Folder containing the images to crop.");
    folder_->remember_browse_folder(settings_, SECTION);
    column->addWidget(folder_);
    accept_path_drops(this, {picker_route(folder_)});

    auto* options = new QHBoxLayout;
    options->setSpacing(UI_SPACING);
    options->addWidget(new QLabel("Suffix", this));
    suffix_ = new QLineEdit(this);
    suffix_->setMaximumWidth(220);
    suffix_->setToolTip("Suffix added to cropped image filenames.");
    options->addWidget(suffix_);
    keep_proportions_ = new QCheckBox("Keep proportions", this);
    keep_proportions_->setToolTip("Keep the crop rectangle proportions while adjusting the crop.");
    options->addWidget(keep_proportions_);
    options->addWidget(new QLabel("File handling", this));
    file_handling_ = new QComboBox(this);
    for (const OverwriteModeName& entry : OVERWRITE_MODES) {
        // The entry's text is also the stored value and what overwrite_mode_of receives in
        // crop_current, so a reworded label would no longer match settings saved earlier.
        file_handling_->addItem(entry.name);
    }
    file_handling_->setToolTip("Choose how to handle cropped output when a file already exists.");
    options->addWidget(file_handling_);
    options->addStretch(1);
    column->addLayout(options);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(UI_SPACING);
    const auto button = [&](const char* text, const char* icon, const char* tooltip) {
        QPushButton* made = make_button(text, icon, this);
        made->setToolTip(tooltip);
        buttons->addWidget(made);
        return made;
    };
    first_ = button("<<", "previous", "Jump to the first image in the folder.");
    previous_ = button("<", "previous", "Show the previous image.");
    next_ = button(">", "next", "Show the next image.");
    last_ = button(">>", "next", "Jump to the last image in the folder.");
    reset_ = button("Reset crop", "revert", "Reset the crop rectangle to the full image.");
    crop_ = button("Crop", "crop", "Save the current crop for the selected image.");
    buttons->addStretch(1);
    column->addLayout(buttons);

    status_ = new QLabel(this);
    column->addWidget(status_);
    result_ = new ResultLine(this);
    column->addWidget(result_);

    canvas_ = new CropCanvas(this);
    canvas_->setToolTip(
        "Crop preview. Drag inside the gray rectangle to move it, or drag a green corner handle to "
        "resize it.");
    column->addWidget(canvas_, 1);

    // Saved values first, so that filling the controls writes nothing.
    folder_->setText(QString::fromStdString(settings_.get_string(SECTION, "folder_path", "")));
    suffix_->setText(QString::fromStdString(settings_.get_string(SECTION, "suffix", DEFAULT_CROP_SUFFIX)));
    keep_proportions_->setChecked(settings_.get_bool(SECTION, "keep_proportions", true));
    const int mode =
        file_handling_->findText(QString::fromStdString(settings_.get_string(SECTION, "overwrite_mode", "Ask")));
    // findText gives -1 for a mode that is not in the list, and the max turns that into the first
    // entry.
    file_handling_->setCurrentIndex(std::max(0, mode));
    // The toggled signal is not connected yet, so the canvas has to be told the saved choice
    // directly.
    canvas_->set_keep_proportions(keep_proportions_->isChecked());

    for (const int key : NAVIGATION_KEYS) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        // Limits the keys to times when the focus is on the tab or one of its children, so other
        // tabs in the same window keep their own arrow keys.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, key] { run_key(key); });
    }
    // Fires on each edit of the text, so a path typed by hand is looked up letter by letter, and
    // half-typed folders are a normal case for load_folder.
    connect(folder_->edit, &QLineEdit::textChanged, this, &CropperTab::load_folder);
    connect(suffix_, &QLineEdit::textChanged, this, &CropperTab::save_state);
    connect(keep_proportions_, &QCheckBox::toggled, this, [this](bool keep) {
        canvas_->set_keep_proportions(keep);
        save_state();
    });
    connect(file_handling_, &QComboBox::currentIndexChanged, this, &CropperTab::save_state);
    // Both signals store the region; they differ in the save flag, which is off for crop_changed
    // and on for crop_committed.
    connect(canvas_, &CropCanvas::crop_changed, this,
            [this](int x, int y, int width, int height) { store_crop(x, y, width, height, false); });
    connect(canvas_, &CropCanvas::crop_committed, this,
            [this](int x, int y, int width, int height) { store_crop(x, y, width, height, true); });
    connect(canvas_, &CropCanvas::crop_requested, this, &CropperTab::crop_current);
    connect(first_, &QPushButton::clicked, this, [this] { run_key(Qt::Key_Home); });
    connect(previous_, &QPushButton::clicked, this, [this] { run_key(Qt::Key_Left); });
    connect(next_, &QPushButton::clicked, this, [this] { run_key(Qt::Key_Right); });
    connect(last_, &QPushButton::clicked, this, [this] { run_key(Qt::Key_End); });
    connect(reset_, &QPushButton::clicked, canvas_, &CropCanvas::reset_crop);
    connect(crop_, &QPushButton::clicked, this, &CropperTab::crop_current);

    // Setting the folder text above loaded nothing, because textChanged was not connected then;
    // the callback given here does that first load.
    restore_saved_folder(folder_->text(), status_, [this] { load_folder(); });
}

CropperTab::~CropperTab() = default;

// Returns false for keys it does not know, so that keyPressEvent can hand them to the base class.
// End on an empty list asks go for position -1, which go drops before using it.
bool CropperTab::run_key(int key)
{
    switch (key) {
        case Qt::Key_Left:
            go(-1);
            return true;
        case Qt::Key_Right:
            go(1);
            return true;
        case Qt::Key_Home:
            go(0, true);
            return true;
        case Qt::Key_End:
            go(static_cast<int>(images_.size()) - 1, true);
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            crop_current();
            return true;
        default:
            return false;
    }
}

void CropperTab::keyPressEvent(QKeyEvent* event)
{
    const bool crop_key = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (crop_key && !cropper_return_is_for_canvas()) {
        // The base class ignores the event, which lets it travel on to the parent widget instead
        // of ending here.
        QWidget::keyPressEvent(event);
        return;
    }
    if (!run_key(event->key())) {
        QWidget::keyPressEvent(event);
    }
}

// Lists the folder and chooses which image to start on. images_ is assigned only when the listing
// succeeds, so after a failure the previous list and index still stand while the status line shows
// the message. The exception then goes on to the caller.
void CropperTab::load_folder()
{
    const fs::path folder = path_of(folder_->text());
    try {
        std::error_code error;
        // The error_code overloads report problems without throwing. A path that does not exist
        // passes this test and is left to list_images; only an existing non-folder is refused
        // here.
        if (!folder.empty() && fs::exists(folder, error) && !fs::is_directory(folder, error)) {
            throw std::runtime_error("Not a folder: " + platform::display_path(folder));
        }
        try {
            images_ = list_images(folder);
        } catch (const fs::filesystem_error& failure) {
            // Rewords the library's error so that the message names the folder; the outer catch
            // shows it like the one above.
            throw std::runtime_error("Cannot read the folder " + platform::display_path(folder) + ": " +
                                     failure.code().message() + ".");
        }
    } catch (const std::exception& failure) {
        status_->setText(QString::fromStdString(failure.what()));
        throw;
    }
    const std::string wanted = settings_.get_string(SECTION, "current_image_name", "");
    const auto found = std::find_if(images_.begin(), images_.end(), [&](const fs::path& image) {
        return platform::utf8_of(image.filename()) == wanted;
    });
    // A name that is gone, or an empty list, gives index 0. The image is remembered by name, so
    // files added before it do not shift the choice.
    index_ = found == images_.end() ? 0 : static_cast<int>(found - images_.begin());
    load_current();
}

void CropperTab::load_current()
{
    if (images_.empty()) {
        status_->setText("No images found.");
        // The folder typed is kept even when it holds nothing yet.
        save_state();
        return;
    }
    const int count = static_cast<int>(images_.size());
    // The neighbours on both sides, the next one listed first: at index 2 of 5 these are images 3
    // and 1, at index 0 just image 1.
    std::vector<fs::path> ahead;
    if (index_ + 1 < count) {
        ahead.push_back(images_[index_ + 1]);
    }
    if (index_ > 0) {
        ahead.push_back(images_[index_ - 1]);
    }
    canvas_->load_image(images_[index_], stored_region(settings_.get(SECTION, "crop_rect")), ahead);
    // The index counts from 0 and the display from 1, so the first of five reads (1/5). The file
    // name is joined on after the arg calls, so a %1 inside it stays as it is.
    status_->setText(qt_path(images_[index_].filename()) + QString(" (%1/%2)").arg(index_ + 1).arg(count));
    save_state();
}

void CropperTab::go(int step, bool absolute)
{
    if (images_.empty()) {
        return;
    }
    const int target = absolute ? step : index_ + step;
    // Stops at both ends: with 5 images, one step right from index 4 aims at 5 and is held at 4.
    // The empty check above must come first, since the upper bound would otherwise be -1, below
    // the lower one.
    index_ = std::clamp(target, 0, static_cast<int>(images_.size()) - 1);
    load_current();
}

void CropperTab::store_crop(int x, int y, int width, int height, bool save)
{
    settings_.set(SECTION, "crop_rect", Json::array({x, y, width, height}), save);
}

// Writes the controls into the section key by key, so entries not named here, such as crop_rect,
// keep their values.
void CropperTab::save_state()
{
    settings_.edit([this](Json& data) {
        Json& section = data[SECTION];
        // A missing section arrives as null, and one of the wrong type could not take named
        // members; both start over as an empty object.
        if (!section.is_object()) {
            section = Json::object();
        }
        section["folder_path"] = folder_->text().toStdString();
        // An emptied field is stored as the default suffix, which is therefore what shows at the
        // next start.
        section["suffix"] =
            suffix_->text().isEmpty() ? std::string(DEFAULT_CROP_SUFFIX) : suffix_->text().toStdString();
        section["keep_proportions"] = keep_proportions_->isChecked();
        section["overwrite_mode"] = file_handling_->currentText().toStdString();
        // With no images the stored name is left alone. While a path is being typed the list may
        // be empty for a moment, and the remembered image can still be found once the path is
        // complete.
        if (!images_.empty()) {
            section["current_image_name"] = platform::utf8_of(images_[index_].filename());
            section["current_image_index"] = index_;
        }
    });
    settings_.save();
}

void CropperTab::crop_current()
{
    if (!canvas_->image_path()) {
        return;
    }
    const fs::path source = *canvas_->image_path();
    const fs::path output = crop_output_path(source, suffix_->text().toStdString());
    try {
        // The work after this uses the path that crop_to_file returns, not the one asked for.
        const fs::path written = crop_to_file(source, canvas_->crop(), output,
                                              overwrite_mode_of(file_handling_->currentText().toStdString()));
        // A crop may replace a picture of the folder that was decoded ahead.
        canvas_->decoder()->forget(written);
        status_->setText("Image cropped: " + qt_path(written.filename()));
        result_->show_file(written);
    } catch (const std::exception& failure) {
        // Seen where the user looked, and put on record like any failure of a
        // handler.
        status_->setText(QString::fromStdString(failure.what()));
        throw;
    }
}

void CropperTab::load_organizer_image(const QString& path)
{
    const QFileInfo file(path);
    if (!file.isFile()) {
        return;
    }
    // The name must be stored before the folder loads, because load_folder reads it to choose the
    // index. Saving is off here, as load_current saves once the image is found.
    settings_.set(SECTION, "current_image_name", file.fileName().toStdString(), false);
    const QString folder = file.absolutePath();
    // setText with unchanged text sends no textChanged, so the same folder has to be reloaded by
    // hand; a different one loads through the signal.
    if (folder_->text() == folder) {
        load_folder();
    } else {
        folder_->setText(folder);
    }
}

void CropperTab::load_organizer_folder_field(const QString& folder)
{
    // Choosing the folder already shown must still list it again, and the signal would stay silent
    // for equal text.
    if (folder_->text() == folder) {
        load_folder();
    } else {
        folder_->setText(folder);
    }
}

}  // namespace qmr
