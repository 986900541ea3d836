#pragma once

#include "ui/tabs/openpose_3d/editor_view.h"

class QWebEngineDownloadRequest;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace qmr {

// The editor page in a Qt WebEngine view, on a profile of its own that keeps
// nothing on disk; downloads the page starts go where download_target says,
// and one that grows past MAX_PAGE_DOWNLOAD_BYTES is cut off and removed.
class WebEditorView : public EditorView {
    Q_OBJECT
public:
    explicit WebEditorView(QWidget* parent = nullptr);
    ~WebEditorView() override;

    void load_page(const QString& file) override;
    void run_script(const QString& script, ScriptCallback callback) override;
    void set_background(const QColor& colour) override;

protected:
    bool event(QEvent* event) override;

private:
    void on_download_requested(QWebEngineDownloadRequest* download);

    QWebEngineProfile* profile_;
    QWebEngineView* view_;
    QWebEnginePage* page_;
};

}  // namespace qmr
