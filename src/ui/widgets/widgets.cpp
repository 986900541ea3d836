#include "ui/widgets/widgets.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

#include "core/config/resources.h"
#include "core/config/settings.h"
#include "engines/base/qt_paths.h"
#include "engines/images/fit_picture.h"
#include "ui/widgets/path_drop.h"

namespace qmr {

namespace {

// The `contains` parts must be written in lower case, since they are searched for in lowered text.
struct IconRule {
    QStringList contains;
    QStringList exactly;
    const char* icon;
};

// First match wins; `contains` compares in lower case, `exactly` as written.
const std::vector<IconRule>& icon_rules()
{
    // Row order settles texts that fit several rows: "Reset crop" gets "revert", because that row
    // stands before "crop". Parts also match inside words, so "Reload" gets "play".
    static const std::vector<IconRule> RULES = {
        {{"browse"}, {}, "browse"},
        {{"load"}, {}, "play"},
        {{"process", "duplicate"}, {}, "play"},
        {{"stop"}, {}, "stop"},
        {{"revert", "reset"}, {}, "revert"},
        {{"trim"}, {}, "trim"},
        {{"export"}, {}, "export"},
        {{"crop"}, {}, "crop"},
        {{"show original"}, {}, "image_effect"},
        {{"previous"}, {"<", "<<"}, "previous"},
        {{"next"}, {">", ">>"}, "next"},
        {{"test", "effect"}, {}, "image_effect"},
    };
    return RULES;
}

bool icon_exists(const QString& icon_name) { return !icon_name.isEmpty() && QFileInfo(icon_path(icon_name)).isFile(); }

}  // namespace

QString icon_path(const QString& icon_name)
{
    return QString::fromStdString(ResourceLocator().icon_25px((icon_name + ".png").toStdString()).string());
}

QString guess_icon(const QString& text)
{
    const QString lower = text.toLower();
    for (const IconRule& rule : icon_rules()) {
        for (const QString& part : rule.contains) {
            if (lower.contains(part)) {
                return rule.icon;
            }
        }
        // Symbols must be the entire text: "<" gives "previous", while "a < b" matches nothing
        // here.
        if (rule.exactly.contains(text)) {
            return rule.icon;
        }
    }
    return {};
}

void apply_button_icon(QPushButton* button, const QString& icon_name)
{
    // With no such file the button keeps its text and any icon it already had.
    if (!icon_exists(icon_name)) {
        return;
    }
    button->setIcon(QIcon(icon_path(icon_name)));
    button->setIconSize(QSize(BUTTON_ICON_SIZE, BUTTON_ICON_SIZE));
    // The check lets the icon be changed repeatedly without the padding piling up. A later
    // setText() elsewhere drops the padding until this runs again.
    if (!button->text().startsWith(ICON_TEXT_PADDING)) {
        button->setText(ICON_TEXT_PADDING + button->text());
    }
}

QPushButton* make_button(const QString& text, const QString& icon_name, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    // The guess uses the caller's text before padding is added, which the exact matches depend on.
    apply_button_icon(button, icon_name.isEmpty() ? guess_icon(text) : icon_name);
    return button;
}

QPushButton* make_icon_button(const QString& icon_name, const QString& tooltip, int size, QWidget* parent)
{
    auto* button = new QPushButton(parent);
    button->setObjectName("IconButton");
    button->setCursor(Qt::PointingHandCursor);
    button->setFixedSize(size, size);
    // The theme pads buttons by 12px on each side, 24px of width, which would squeeze the icon in
    // a small square.
    button->setStyleSheet("padding: 0px;");
    if (icon_exists(icon_name)) {
        // A picture file comes first; only "up" and "down" fall back to the style's own arrows,
        // and other missing names leave the button blank.
        button->setIcon(QIcon(icon_path(icon_name)));
    } else if (icon_name == "up" || icon_name == "down") {
        button->setIcon(button->style()->standardIcon(icon_name == "up" ? QStyle::SP_ArrowUp : QStyle::SP_ArrowDown));
    }
    button->setIconSize(QSize(BUTTON_ICON_SIZE, BUTTON_ICON_SIZE));
    if (!tooltip.isEmpty()) {
        button->setToolTip(tooltip);
    }
    return button;
}

QPushButton* make_thin_button(const QString& text, const QString& icon_name, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName("ThinButton");
    button->setCursor(Qt::PointingHandCursor);
    button->setFixedHeight(26);
    button->setStyleSheet("padding: 0px 4px;");
    // Unlike make_button(), no icon is guessed and the text is not padded.
    if (icon_exists(icon_name)) {
        button->setIcon(QIcon(icon_path(icon_name)));
        button->setIconSize(QSize(18, 18));
    }
    return button;
}

namespace {

// A remembered folder, when it still exists.
QString remembered_folder(const SettingsStore& settings, const std::string& section, const std::string& key)
{
    if (section.empty()) {
        return {};
    }
    const QString folder = QString::fromStdString(settings.get_string(section, key, ""));
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QString();
}

}  // namespace

QString dialog_start_folder(const SettingsStore* settings, const std::string& section, const std::string& key,
                            const QString& current)
{
    const QString path = current.trimmed();
    const QFileInfo info(path);
    // A bare name that names nothing says nothing of where the user was.
    if (!path.isEmpty() && (info.exists() || info.isAbsolute())) {
        if (info.isDir()) {
            return QDir::toNativeSeparators(info.absoluteFilePath());
        }
        // A file, or a path that is gone: the folder that holds it, when
        // that is still there.
        if (info.absoluteDir().exists()) {
            return QDir::toNativeSeparators(info.absolutePath());
        }
    }
    if (settings) {
        for (const auto& [from, name] :
             {std::pair(section, key), std::pair(std::string(BROWSE_SECTION), std::string("last_folder"))}) {
            const QString folder = remembered_folder(*settings, from, name);
            if (!folder.isEmpty()) {
                return folder;
            }
        }
    }
    return QDir::homePath();
}

void remember_dialog_folder(SettingsStore& settings, const std::string& section, const std::string& key,
                            const QString& folder)
{
    const std::string text = QDir::toNativeSeparators(folder).toStdString();
    try {
        if (!section.empty()) {
            settings.set(section, key, text, false);
        }
        settings.set(BROWSE_SECTION, "last_folder", text, false);
        settings.save();
    } catch (const std::exception&) {
    }
}

PathPicker::PathPicker(const QString& label_text, const QString& picker_mode, QWidget* parent)
    : QWidget(parent)
    , mode(picker_mode)
    , label(new QLabel(label_text, this))
    , edit(new QLineEdit(this))
    , button(make_button("Browse...", "browse", this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(UI_SPACING);
    layout->addWidget(label);
    layout->addWidget(edit, 1);
    layout->addWidget(button);
    connect(button, &QPushButton::clicked, this, &PathPicker::browse);
    choose = [this](QWidget* parent_widget, const QString& title, const QString& start) {
        return mode == "folder" ? QFileDialog::getExistingDirectory(parent_widget, title, start)
                                : QFileDialog::getOpenFileName(parent_widget, title, start);
    };
    // The field too: it would otherwise take a dropped file's address as text.
    auto* drops = new PathDropFilter({picker_route(this)}, this);
    drops->watch(this);
    drops->watch(edit);
}

QString PathPicker::text() const
{
    // A path pasted in quotes, such as "C:\clips\a.mp4", comes back bare. Trimming happens first,
    // so blanks inside the quotes stay; a lone quote ends as an empty text.
    QString value = edit->text().trimmed();
    while (value.startsWith('"')) {
        value.remove(0, 1);
    }
    while (value.endsWith('"')) {
        value.chop(1);
    }
    return value;
}

void PathPicker::setText(const QString& value) { edit->setText(value); }

void PathPicker::setToolTip(const QString& text)
{
    // QWidget::setToolTip() is not virtual: a call through a QWidget pointer sets the tip on the
    // row alone, not on its three parts.
    QWidget::setToolTip(text);
    label->setToolTip(text);
    edit->setToolTip(text);
    button->setToolTip(text);
}

void PathPicker::remember_browse_folder(SettingsStore& settings, std::string section, std::string key)
{
    settings_ = &settings;
    section_ = std::move(section);
    key_ = std::move(key);
}

QString PathPicker::browse_start() const
{
    const QString current = text();
    // A file chooser shows a file chosen before selected in its folder.
    if (!current.isEmpty() && mode != "folder" && QFileInfo(current).isFile()) {
        return current;
    }
    return dialog_start_folder(settings_, section_, key_, current);
}

void PathPicker::browse()
{
    const QString chosen = choose(this, mode == "folder" ? "Select folder" : "Select file", browse_start());
    if (chosen.isEmpty()) {
        return;
    }
    if (settings_) {
        const QFileInfo info(chosen);
        remember_dialog_folder(*settings_, section_, key_,
                               mode == "folder" ? info.absoluteFilePath() : info.absolutePath());
    }
    edit->setText(QDir::toNativeSeparators(chosen));
}

bool PathPicker::accepts_path(const QString& path) const
{
    const QFileInfo info(path);
    return mode == "folder" ? info.isDir() : info.isFile();
}

void PathPicker::take_path(const QString& path) { edit->setText(QDir::toNativeSeparators(path)); }

void mark_required(QLineEdit* field, const QString& requirement, std::function<bool(const QString&)> met)
{
    field->setPlaceholderText("Required: " + requirement);
    const auto show = [field, met = std::move(met)](const QString& text) {
        const bool unmet = !met(text);
        if (field->property("requirementUnmet").toBool() != unmet || !field->property("requirementUnmet").isValid()) {
            field->setProperty("requirementUnmet", unmet);
            // A property rule of the style sheet is read again only when
            // the widget is polished again.
            field->style()->unpolish(field);
            field->style()->polish(field);
        }
    };
    QObject::connect(field, &QLineEdit::textChanged, field, show);
    show(field->text());
}

LogPanel::LogPanel(QWidget* parent) : QTextEdit(parent)
{
    setReadOnly(true);
    setMinimumHeight(140);
}

void LogPanel::append_line(const QString& text)
{
    append(text);
    // append() follows the end only when the view was already there; this forces it, so each new
    // line also moves a reader who had scrolled up.
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

QPixmap load_pixmap_fit(const QString& path, int width, int height)
{
    const QImage picture = read_picture_fitted(path_of(path), width, height);
    // An unreadable picture becomes a null pixmap, which callers can test with isNull().
    return picture.isNull() ? QPixmap() : QPixmap::fromImage(picture);
}

QSize preview_size(QSize natural, QSize box)
{
    natural = natural.expandedTo(QSize(1, 1));
    box = box.expandedTo(QSize(1, 1));
    if (natural.width() <= box.width() && natural.height() <= box.height()) {
        return natural;
    }
    return natural.scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

QPixmap preview_pixmap(const QImage& image, QSize box, QSize natural)
{
    if (image.isNull()) {
        return {};
    }
    const QSize shown = preview_size(natural.isEmpty() ? image.size() : natural, box);
    if (shown == image.size()) {
        return QPixmap::fromImage(image);
    }
    return QPixmap::fromImage(image.scaled(shown, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void add_form_rows(QVBoxLayout* layout, const QList<QWidget*>& rows)
{
    for (QWidget* row : rows) {
        // Rows keep the list's order and get no stretch; the layout's widget becomes their parent.
        layout->addWidget(row);
    }
}

}  // namespace qmr
