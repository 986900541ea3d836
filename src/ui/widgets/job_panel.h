#pragma once

// JobPanel: the run/stop button, progress bar, status line and log panel of a
// tool tab, and the background job behind them.
//
// Making it (in the tab's constructor):
//
//     panel_ = new JobPanel({.run_label = "Process Video",
//                            .run_tooltip = "Start branding the selected video, or stop the current job."},
//                           this);
//     column->addWidget(panel_, 1);
//     connect(panel_, &JobPanel::run_requested, this, &MyTab::on_process);
//
// The parts are public (run_button(), progress_bar(), status_line(),
// log_panel()); a tab may move any of them into its own layout. A tab with a
// second run button (e.g. "Process Image" and "Process Folder") adds it with
// add_run_button(); both emit run_requested with the button clicked, which
// the tab passes on as start()'s last argument so that it becomes Stop.
//
// JobPanelSetup holds each tab's own words: the run label, tooltip and icon,
// whether there is a log panel, the stop text and where it shows, and how a
// failure shows (FailureShown: "ERROR: " + message in the log and "Failed";
// "Failed" alone; or "Failed: " + the message's first line).
//
// Starting a job (in the slot of run_requested; a click while a job runs
// never gets there, the panel stops the job instead):
//
//     void MyTab::on_process()
//     {
//         if (panel_->request_stop()) return;  // only needed when on_process is also called directly
//         save_state();
//         const Request request = ...;  // copy everything the job needs; it must not touch widgets
//         panel_->start("run_pipeline",
//                       [request](const JobContext& context) { return run_my_pipeline(request, context); },
//                       {.finished = [this](const std::filesystem::path& output) { ...status "Complete: "... }});
//     }
//
// The job function runs on a worker thread named "QMR-" + name; its return
// type is the result type (void is allowed: `finished` then takes nothing).
// `context.log` lines go to the log panel (or, without one, replace the status
// line); `context.progress` sets the bar and the status line. The tab changes
// progress or status at start itself if it wants to (the panel leaves them).
//
// While a job runs: the clicked run button reads "Stop" with the stop icon and
// the host's busy lock is on (TabHost::set_app_busy(true, that button)), so
// the tab buttons and the page's other inputs are disabled and only Stop can
// be clicked. Clicking Stop sets the job's cancel flag and shows
// `stop_text` ("Stop requested." unless the tab gives other words) in the log,
// or in the status line when `stop_text_in_status` is set or there is no log.
//
// When the run ends, exactly one of these happens, after the busy lock is off
// and every run button shows its idle label and "play" icon again:
// - it returned and no stop was requested: progress 100, then `finished(result)`;
// - it failed: the failure is shown as `failure_shown` says, then
//   `failed(message)` (the message is the failure's text, two line feeds and
//   its stack text);
// - it ended after a stop request: shown like a failure (with the job's own
//   message, "Process cancelled." from the process layer for a stopped ffmpeg
//   run, or that text when the job returned quietly), then `stopped()`; a
//   result it returned anyway is dropped, since the work may be incomplete,
//   unless `result_after_stop_is_whole` is set: a job that checks the cancel
//   flag itself and returns only finished work is then shown as finished.
// Any callback may be left empty. Destroying the panel (the window closing)
// sets the cancel flag and detaches the job; nothing reaches the tab after.

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <QPushButton>
#include <QString>
#include <QWidget>

#include "engines/jobs/jobs.h"

class QLabel;
class QProgressBar;

namespace qmr {

class LogPanel;

// How the panel shows a failed (or stopped) run.
enum class FailureShown {
    LogAndStatus,  // log "ERROR: " + message, status "Failed"
    StatusOnly,    // status "Failed"; the message is not shown
    FirstLine,     // status "Failed: " + the message's first line (or `unknown_failure`);
                   // log "ERROR: " + message when the panel has a log
};

struct JobPanelSetup {
    QString run_label = {};  // the run button's idle text, e.g. "Process Video"
    QString run_tooltip = {};
    QString run_icon = QStringLiteral("play");
    bool with_log = true;  // false: no log panel; job log lines replace the status line
    QString stop_text = QStringLiteral("Stop requested.");
    bool stop_text_in_status = false;
    FailureShown failure_shown = FailureShown::LogAndStatus;
    QString unknown_failure = QStringLiteral("Unknown error");  // FirstLine with an empty message
    bool result_after_stop_is_whole = false;
};

// What a finished run hands the tab: the result, or nothing for a void job.
template <typename Result>
struct JobFinished {
    using type = std::function<void(const Result&)>;
};
template <>
struct JobFinished<void> {
    using type = std::function<void()>;
};

template <typename Result>
struct JobCallbacks {
    typename JobFinished<Result>::type finished = {};
    std::function<void(const QString& message)> failed = {};
    std::function<void()> stopped = {};
};

class JobPanel : public QWidget {
    Q_OBJECT
public:
    explicit JobPanel(JobPanelSetup setup, QWidget* parent = nullptr);
    ~JobPanel() override;

    QPushButton* run_button() const { return run_buttons_.front().button; }
    // A further run button (for a second scope of the same job); the caller
    // places it. It emits run_requested like the first.
    QPushButton* add_run_button(const QString& label, const QString& tooltip = {});
    QProgressBar* progress_bar() const { return progress_; }
    QLabel* status_line() const { return status_; }
    LogPanel* log_panel() const { return log_; }  // nullptr without a log
    const JobPanelSetup& setup() const { return setup_; }

    // True from start() until the run's end has been handled.
    bool running() const { return running_; }

    // Starts `work` on a worker thread; `button` (default: the run button)
    // becomes Stop. False, and nothing done, while a job runs.
    template <typename Work>
    bool start(const std::string& name, Work work,
               JobCallbacks<std::decay_t<std::invoke_result_t<Work&, const JobContext&>>> callbacks = {},
               QPushButton* button = nullptr)
    {
        using Result = std::decay_t<std::invoke_result_t<Work&, const JobContext&>>;
        JobFunction function = [work = std::move(work)](const JobContext& context) mutable -> JobResult {
            if constexpr (std::is_void_v<Result>) {
                work(context);
                return JobResult(true);
            } else {
                return JobResult(work(context));
            }
        };
        std::function<void(const JobResult&)> deliver;
        if (callbacks.finished) {
            deliver = [finished = std::move(callbacks.finished)](const JobResult& result) {
                if constexpr (std::is_void_v<Result>) {
                    finished();
                } else if (const auto* typed = std::any_cast<Result>(&result)) {
                    finished(*typed);
                }
            };
        }
        return start_job(name, std::move(function), std::move(deliver), std::move(callbacks.failed),
                         std::move(callbacks.stopped), button);
    }

    // Asks a running job to stop and shows the stop text; false when idle.
    bool request_stop();

    // Shows a line the way job log lines are shown.
    void show_log_line(const QString& text);

signals:
    // A run button was clicked while no job runs.
    void run_requested(QPushButton* button);

private:
    struct RunButton {
        QPushButton* button;
        QString label;
    };

    bool start_job(const std::string& name, JobFunction function, std::function<void(const JobResult&)> finished,
                   std::function<void(const QString&)> failed, std::function<void()> stopped, QPushButton* button);
    void on_clicked(QPushButton* button);
    void on_ended(const JobResult& result);
    void show_failure(const QString& message);
    void set_busy(bool busy, QPushButton* stop_button);

    JobPanelSetup setup_;
    std::vector<RunButton> run_buttons_;
    QProgressBar* progress_;
    QLabel* status_;
    LogPanel* log_ = nullptr;
    std::unique_ptr<TabJob> job_;
    bool running_ = false;
    bool stop_requested_ = false;
    bool has_failure_ = false;
    QString failure_;
    std::function<void(const JobResult&)> finished_;
    std::function<void(const QString&)> failed_;
    std::function<void()> stopped_;
};

}  // namespace qmr
