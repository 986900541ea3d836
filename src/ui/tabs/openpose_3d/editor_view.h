#pragma once

// The embedded editor page as the 3D OpenPose Kit tab sees it. The web
// engine behind it is large: its one implementation lives in the web view
// library (libquillmore_webview.so, src/webview/), which the tab loads when
// it is first shown, so that starting the window never loads the engine.

#include <filesystem>
#include <functional>
#include <optional>

#include <QColor>
#include <QString>
#include <QVariant>
#include <QWidget>

namespace qmr {

class EditorView : public QWidget {
    Q_OBJECT
public:
    using ScriptCallback = std::function<void(const QVariant& result)>;
    // The full path a download the page starts is saved under, or nothing to
    // refuse it. Called on the interface thread; must not throw.
    using DownloadTarget = std::function<std::optional<std::filesystem::path>(const QString& suggested_name)>;

    explicit EditorView(QWidget* parent = nullptr);
    ~EditorView() override;

    // Loads a local page file; page_loaded follows.
    virtual void load_page(const QString& file) = 0;
    // Runs the script in the page's own world and hands its result to the
    // callback (which may never come when the page goes first).
    virtual void run_script(const QString& script, ScriptCallback callback) = 0;
    // The colour shown where the page draws nothing, and before it loads.
    virtual void set_background(const QColor& colour) = 0;

    DownloadTarget download_target;

signals:
    void page_loaded(bool ok);
    // The page's process ended unexpectedly.
    void page_stopped(const QString& reason);
    // A line for the application log (downloads and their limits).
    void log_line(bool error, const QString& line);
    // A message the page wrote to its console, cut to a few hundred characters.
    void page_message(const QString& line);
};

// What the web view library exports as EDITOR_VIEW_FACTORY.
using MakeEditorView = EditorView* (*)(QWidget* parent);
inline constexpr const char* EDITOR_VIEW_LIBRARY = "quillmore_webview";
inline constexpr const char* EDITOR_VIEW_FACTORY = "qmr_make_editor_view";

}  // namespace qmr
