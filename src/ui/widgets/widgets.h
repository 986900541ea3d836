#pragma once

#include <QPixmap>
#include <QString>
#include <QTextEdit>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace qmr {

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

// A label, a path field and a "Browse..." button in one row.
class PathPicker : public QWidget {
    Q_OBJECT
public:
    explicit PathPicker(const QString& label, const QString& mode = QStringLiteral("file"), QWidget* parent = nullptr);

    // The field's text without surrounding blanks and quotes.
    QString text() const;
    void setText(const QString& value);
    void setToolTip(const QString& text);
    // Opens the chooser at the current path (or the home folder).
    void browse();
    // Where browse() starts.
    QString browse_start() const;

    QString mode;
    QLabel* label;
    QLineEdit* edit;
    QPushButton* button;
};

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
