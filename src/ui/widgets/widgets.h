#pragma once

#include <functional>
#include <string>

#include <QPixmap>
#include <QString>
#include <QTextEdit>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace qmr {

class SettingsStore;

inline constexpr int UI_SPACING = 11;
inline constexpr int LABEL_FIELD_SPACING = 5;
inline constexpr int BUTTON_ICON_SIZE = 25;
inline constexpr const char* ICON_TEXT_PADDING = "  ";

// The icon base name a button text suggests ("Load Video" gives "play"), or
// "" when none fits.
QString guess_icon(const QString& text);

// A push button with the text unchanged and an icon: the named one, or the one
// the text suggests when no name is given.
QPushButton* make_button(const QString& text, const QString& icon_name = {}, QWidget* parent = nullptr);

// A square button showing only an icon (standard arrows stand in for "up" and
// "down" when their files are missing).
QPushButton* make_icon_button(const QString& icon_name, const QString& tooltip = {}, int size = 30,
                              QWidget* parent = nullptr);

// A low button with a small icon and the text as given.
QPushButton* make_thin_button(const QString& text, const QString& icon_name = {}, QWidget* parent = nullptr);

// Puts the named icon on the button and pads its text; a missing icon file
// changes nothing, so a previous icon stays.
void apply_button_icon(QPushButton* button, const QString& icon_name);

// The 25 px icon file for a base name (it may not exist).
QString icon_path(const QString& icon_name);

// How a picker's Browse asks for a path: a dialog with this title starting
// at `start`; the chosen path, or "" when cancelled. Tests put their own in.
using PathChooser = std::function<QString(QWidget* parent, const QString& title, const QString& start)>;

// The settings section that keeps the folder any file dialog chose from
// last (`last_folder`), where a dialog with no folder of its own yet starts.
inline constexpr const char* BROWSE_SECTION = "browse";

// Where a file or folder dialog starts: the folder of `current` (a folder
// itself, the one holding a file, or the nearest one left of a path that is
// gone) when there is one, else the folder this dialog last chose from (`key`
// of `section`), else the one any dialog last chose from, else the home
// folder. `settings` may be null (nothing remembered).
QString dialog_start_folder(const SettingsStore* settings, const std::string& section, const std::string& key,
                            const QString& current = {});
// Keeps the folder a dialog chose from, for the next dialog of `section` /
// `key` and for every dialog that has none of its own yet. Where a dialog
// starts is a convenience: a settings file that cannot be written keeps the
// folder for this session only and never loses the choice itself.
void remember_dialog_folder(SettingsStore& settings, const std::string& section, const std::string& key,
                            const QString& folder);

// A label, a path field and a "Browse..." button in one row. A file or
// folder dropped on the row goes into the field as if typed (a folder picker
// takes a folder, any other a file).
class PathPicker : public QWidget {
    Q_OBJECT
public:
    explicit PathPicker(const QString& label, const QString& mode = QStringLiteral("file"), QWidget* parent = nullptr);

    // The field's text without surrounding blanks and quotes.
    QString text() const;
    void setText(const QString& value);
    void setToolTip(const QString& text);
    // Opens the chooser at browse_start(); a chosen path replaces the
    // field's text, and its folder is remembered.
    void browse();
    // Where browse() starts: the field's path when it exists, else the
    // folder that holds it, else the folder this picker last chose from,
    // else the one any picker last chose from, else the home folder.
    QString browse_start() const;
    // Keeps the folder of each choice in `key` of `section` (and in the
    // shared BROWSE_SECTION), so that Browse starts there again, also after
    // a restart.
    void remember_browse_folder(SettingsStore& settings, std::string section, std::string key = "last_browse_folder");
    // Whether a dropped path suits the picker's mode.
    bool accepts_path(const QString& path) const;
    // Puts a dropped path into the field, as typing it would.
    void take_path(const QString& path);

    QString mode;
    QLabel* label;
    QLineEdit* edit;
    QPushButton* button;
    // The dialog Browse opens; a file or folder chooser unless replaced.
    PathChooser choose;

private:
    SettingsStore* settings_ = nullptr;
    std::string section_;
    std::string key_;
};

// Marks a field that a run needs: the requirement as its placeholder
// ("Required: at least 3 characters") and, while `met` says the text falls
// short, the theme's amber border (property `requirementUnmet`).
void mark_required(QLineEdit* field, const QString& requirement, std::function<bool(const QString&)> met);

// A read-only log view that keeps the newest line in sight.
class LogPanel : public QTextEdit {
    Q_OBJECT
public:
    explicit LogPanel(QWidget* parent = nullptr);
    void append_line(const QString& text);
};

// read_picture_fitted (engines/images/fit_picture.h) as a pixmap; an empty
// one when the file cannot be read.
QPixmap load_pixmap_fit(const QString& path, int width, int height);

// The size a picture of `natural` pixels is shown at in a box: fitted with
// its proportions kept, but never larger than its own size, so that a small
// source is not blown up until it pixelates. Each side at least 1.
QSize preview_size(QSize natural, QSize box);

// The image scaled smoothly to preview_size in the box. `natural` is the size
// the image stands for when it is a reduced copy (a frame decoded small);
// without it, the image's own size.
QPixmap preview_pixmap(const QImage& image, QSize box, QSize natural = {});

void add_form_rows(QVBoxLayout* layout, const QList<QWidget*>& rows);

}  // namespace qmr
