/*
 * Hosts a local page in a Qt WebEngine view and turns what the page does into signals and files.
 * The constructor ties page, view and profile together, and load results, render process failures
 * and console messages then leave as signals. A download passes through on_download_requested,
 * which asks download_target for a place, refuses what is announced as too large, and otherwise
 * accepts it with two watchers attached. The first watcher cancels a download that grows too big;
 * the second deletes the file of one that was cancelled or interrupted.
 */
#include "webview/web_editor_view.h"

#include <algorithm>
#include <system_error>

#include <QEvent>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "core/base/platform.h"
#include "engines/base/qt_paths.h"
#include "engines/openpose_3d/openpose_files.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

// Rounds up to whole units of 1048576 bytes, so 1 byte gives "1 MB" and 1048577 bytes give "2 MB".
QString megabytes(std::uint64_t bytes) { return QString::number((bytes + (1u << 20) - 1) >> 20) + " MB"; }

QString text_of(const fs::path& path) { return QString::fromStdString(platform::display_path(path)); }

// Counted in QString units; the "..." is added on top, so a cut message is 503 long.
constexpr int PAGE_MESSAGE_MAX_LENGTH = 500;

// The page's console goes to the application's debug log instead of the
// program's standard error.
class EditorPage : public QWebEnginePage {
public:
    EditorPage(QWebEngineProfile* profile, WebEditorView* view) : QWebEnginePage(profile, view), view_(view) {}

protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override
    {
        // Indexed by the level's numeric value; the clamp below keeps an unexpected level inside
        // the array.
        static const char* const LEVELS[] = {"info", "warning", "error"};
        QString text = message.left(PAGE_MESSAGE_MAX_LENGTH);
        if (message.size() > PAGE_MESSAGE_MAX_LENGTH) {
            text += "...";
        }
        // All four texts go into one arg() call, so a "%1" inside the page's own message is not
        // taken for a placeholder.
        emit view_->page_message(
            QString("%1: %2 (%3:%4)")
                .arg(LEVELS[std::clamp(int(level), 0, 2)], text, QUrl(source).fileName(), QString::number(line)));
    }

private:
    WebEditorView* view_;
};

}  // namespace

WebEditorView::WebEditorView(QWidget* parent)
    : EditorView(parent)
    // Without a storage name the profile is kept in memory only.
    , profile_(new QWebEngineProfile(this))
    , view_(new QWebEngineView(this))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    // The page's parent is this widget, not view_, so setPage leaves the ownership here and the
    // destructor has to delete the page itself.
    page_ = new EditorPage(profile_, this);
    view_->setPage(page_);
    column->addWidget(view_);
    connect(page_, &QWebEnginePage::loadFinished, this, &EditorView::page_loaded);
    connect(page_, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                if (status != QWebEnginePage::NormalTerminationStatus) {
                    emit page_stopped(QString("status %1, exit code %2").arg(int(status)).arg(code));
                }
            });
    connect(profile_, &QWebEngineProfile::downloadRequested, this, &WebEditorView::on_download_requested);
}

// Qt deletes child objects in the order they were added, which would take the profile before the
// page. Deleting view and page by hand runs ahead of that; the profile is left to the base class.
WebEditorView::~WebEditorView()
{
    // The page must go before its profile.
    delete view_;
    delete page_;
}

void WebEditorView::load_page(const QString& file) { view_->load(QUrl::fromLocalFile(file)); }

void WebEditorView::run_script(const QString& script, ScriptCallback callback)
{
    // Returns before the script has run; the result reaches the callback later.
    page_->runJavaScript(script, callback);
}

void WebEditorView::set_background(const QColor& colour) { page_->setBackgroundColor(colour); }

bool WebEditorView::event(QEvent* event)
{
    // The page fills the whole widget: it shows the widget's tooltip.
    if (event->type() == QEvent::ToolTipChange) {
        // Qt stores the new text before it sends this event, so toolTip() is already up to date.
        view_->setToolTip(toolTip());
    }
    return EditorView::event(event);
}

void WebEditorView::on_download_requested(QWebEngineDownloadRequest* download)
{
    // An unset download_target counts as a refusal, just like one that returns nullopt; both
    // cancel without a log line here.
    const std::optional<fs::path> path =
        download_target ? download_target(download->suggestedFileName()) : std::nullopt;
    if (!path) {
        download->cancel();
        return;
    }
    // The total is -1 when the size is not known in advance. Such a download passes this test and
    // is held to the limit by the receivedBytes watcher.
    if (download->totalBytes() > static_cast<qint64>(MAX_PAGE_DOWNLOAD_BYTES)) {
        emit log_line(true, "Refused the editor download " + text_of(*path) + ": it is larger than " +
                                megabytes(MAX_PAGE_DOWNLOAD_BYTES) + ".");
        download->cancel();
        return;
    }
    // Folder and name have to be set before accept(), which fixes them.
    download->setDownloadDirectory(qt_path(path->parent_path()));
    download->setDownloadFileName(qt_path(path->filename()));
    // A page that sends more than a download may hold is cut off, and what
    // came of it is removed.
    QPointer<QWebEngineDownloadRequest> request(download);
    const fs::path target = *path;
    connect(download, &QWebEngineDownloadRequest::receivedBytesChanged, this, [this, request, target] {
        // Once cancelled, the state is no longer DownloadInProgress, so further progress signals
        // cannot log or cancel a second time.
        if (request && request->receivedBytes() > static_cast<qint64>(MAX_PAGE_DOWNLOAD_BYTES) &&
            request->state() == QWebEngineDownloadRequest::DownloadInProgress) {
            emit log_line(true, "Stopped the editor download " + text_of(target) + ": it passed " +
                                    megabytes(MAX_PAGE_DOWNLOAD_BYTES) + "; nothing of it was kept.");
            request->cancel();
        }
    });
    connect(download, &QWebEngineDownloadRequest::stateChanged, this,
            [this, request, target](QWebEngineDownloadRequest::DownloadState state) {
                // A cancelled download was already reported by whoever cancelled it, so only an
                // interrupted one is logged below.
                if (state != QWebEngineDownloadRequest::DownloadCancelled &&
                    state != QWebEngineDownloadRequest::DownloadInterrupted) {
                    return;
                }
                // With an error code, remove() does not throw out of the slot when the file cannot
                // be deleted.
                std::error_code ignored;
                fs::remove(target, ignored);
                if (state == QWebEngineDownloadRequest::DownloadInterrupted && request) {
                    emit log_line(true, "The editor download " + text_of(target) +
                                            " failed: " + request->interruptReasonString());
                }
            });
    download->accept();
    emit log_line(false, "Saving editor download: " + text_of(target));
}

}  // namespace qmr

// The tab finds the view through this one function.
extern "C" Q_DECL_EXPORT qmr::EditorView* qmr_make_editor_view(QWidget* parent)
{
    return new qmr::WebEditorView(parent);
}
