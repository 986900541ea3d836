#include "ui/widgets/result_line.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "core/base/platform.h"
#include "engines/base/qt_paths.h"
#include "ui/widgets/widgets.h"

namespace qmr {

namespace {

QString shown(const std::filesystem::path& path) { return QString::fromStdString(platform::display_path(path)); }

QUrl url_of(const std::filesystem::path& path) { return QUrl::fromLocalFile(qt_path(path)); }

}  // namespace

ResultLine::ResultLine(QWidget* parent)
    : QWidget(parent), opener_([](const QUrl& url) { return QDesktopServices::openUrl(url); })
{
    setObjectName("ResultLine");
    // One row as high as its buttons: spare height stays with the page.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(UI_SPACING);
    text_ = new QLabel(this);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A long path wraps rather than widening the tab.
    text_->setWordWrap(true);
    row->addWidget(text_, 1);
    open_ = make_button("Open", "load", this);
    open_->setToolTip("Open the result with the program your desktop uses for it.");
    row->addWidget(open_);
    show_in_folder_ = make_button("Show in folder", "browse", this);
    show_in_folder_->setToolTip("Open the folder that holds the result.");
    row->addWidget(show_in_folder_);
    connect(open_, &QPushButton::clicked, this, [this] { open(open_url_); });
    connect(show_in_folder_, &QPushButton::clicked, this, [this] { open(folder_url_); });
    hide();
}

void ResultLine::show_file(const std::filesystem::path& file)
{
    show_result("Saved " + qt_path(file.filename()) + " in " + shown(file.parent_path()), file, file.parent_path());
}

void ResultLine::show_folder(const std::filesystem::path& folder, int count)
{
    const QString files = count == 1 ? QStringLiteral("1 file") : QString("%1 files").arg(count);
    show_result("Saved " + files + " in " + shown(folder), folder, folder.parent_path());
}

void ResultLine::show_outputs(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& files)
{
    if (files.size() == 1) {
        show_file(files.front());
    } else {
        show_folder(folder, static_cast<int>(files.size()));
    }
}

void ResultLine::show_result(const QString& text, const std::filesystem::path& opened,
                             const std::filesystem::path& folder)
{
    text_->setText(text);
    open_url_ = url_of(opened);
    folder_url_ = url_of(folder);
    show();
}

void ResultLine::clear()
{
    text_->clear();
    open_url_ = QUrl();
    folder_url_ = QUrl();
    hide();
}

void ResultLine::set_opener(UrlOpener opener) { opener_ = std::move(opener); }

void ResultLine::open(const QUrl& url)
{
    if (url.isEmpty() || !opener_) {
        return;
    }
    if (!opener_(url)) {
        text_->setText(text_->text().section('\n', 0, 0) + "\nNo program could open " + url.toLocalFile() + ".");
    }
}

}  // namespace qmr
