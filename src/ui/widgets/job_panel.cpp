/*
 * Runs one background job at a time for a tab and shows its course, turning the clicked run button
 * into Stop meanwhile. A click goes to request_stop first and reaches the tab as run_requested
 * only when nothing runs. start_job stores the callbacks, locks the host and starts the job, whose
 * notices then update the widgets. The finished notice leads to on_ended, which unlocks the host,
 * restores the buttons and picks the finished, stopped or failed path from has_failure_ and
 * stop_requested_.
 */
#include "ui/widgets/job_panel.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/shell/tab_host.h"
#include "ui/widgets/result_line.h"
#include "ui/widgets/widgets.h"

namespace qmr {

namespace {

constexpr const char* STOP_LABEL = "Stop";
constexpr const char* STOP_ICON = "stop";
constexpr const char* STOPPED_TEXT = "Stopped";

// A child's command line and its running counters ("frame= ... time=...")
// belong in a log; a status line shows the job's own words and progress.
bool is_child_output(const QString& line)
{
    const QString text = line.trimmed();
    return text.startsWith("Running: ") || text.startsWith("frame=") || text.startsWith("size=");
}

}  // namespace

// Cuts at the first empty line, which divides the message from its stack text: "Bad
// input\n\ntrace" gives "Bad input". Text without such a line is returned whole, trimmed.
QString failure_message_only(const QString& text)
{
    const qsizetype end = text.indexOf("\n\n");
    return (end < 0 ? text : text.left(end)).trimmed();
}

JobPanel::JobPanel(JobPanelSetup setup, QWidget* parent) : QWidget(parent), setup_(std::move(setup))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(UI_SPACING);

    QPushButton* run = make_button(setup_.run_label, setup_.run_icon, this);
    run->setToolTip(setup_.run_tooltip);
    // Registered first, since run_button() returns the front entry. The idle label is kept because
    // the button's own text changes to Stop during a run.
    run_buttons_.push_back({run, setup_.run_label});
    connect(run, &QPushButton::clicked, this, [this, run] { on_clicked(run); });
    column->addWidget(run);

    progress_ = new QProgressBar(this);
    column->addWidget(progress_);
    status_ = new QLabel("", this);
    column->addWidget(status_);
    result_ = new ResultLine(this);
    column->addWidget(result_);
    if (setup_.with_log) {
        log_ = new LogPanel(this);
        column->addWidget(log_, 1);
    } else {
        column->addStretch(1);
    }
}

// Destroying the job sets its cancel flag and detaches its worker.
JobPanel::~JobPanel() = default;

// Leaves the button out of the panel's layout. Its entry in run_buttons_ is what lets on_ended
// give back its label and icon.
QPushButton* JobPanel::add_run_button(const QString& label, const QString& tooltip)
{
    QPushButton* button = make_button(label, setup_.run_icon, this);
    button->setToolTip(tooltip);
    run_buttons_.push_back({button, label});
    connect(button, &QPushButton::clicked, this, [this, button] { on_clicked(button); });
    return button;
}

void JobPanel::on_clicked(QPushButton* button)
{
    if (!request_stop()) {
        emit run_requested(button);
    }
}

bool JobPanel::request_stop()
{
    if (!running_) {
        return false;
    }
    // This only asks: running_ stays true and the button stays Stop until on_ended runs, and the
    // job may still deliver a complete result.
    job_->stop();
    stop_requested_ = true;
    if (log_ && !setup_.stop_text_in_status) {
        log_->append_line(setup_.stop_text);
    } else {
        status_->setText(setup_.stop_text);
    }
    return true;
}

// Without a log panel, child output goes to the host's debug log so that it can't overwrite the
// status line; with no host either, it is dropped.
void JobPanel::show_log_line(const QString& text)
{
    if (log_) {
        log_->append_line(text);
    } else if (!is_child_output(text)) {
        status_->setText(text);
    } else if (TabHost* host = tab_host(this)) {
        host->logger().debug("Job " + job_name_ + ": " + text.toStdString());
    }
}

bool JobPanel::start_job(const std::string& name, JobFunction function, std::function<void(const JobResult&)> finished,
                         std::function<void(const QString&)> failed, std::function<void()> stopped,
                         std::function<QString()> stop_report, QPushButton* button)
{
    if (running_) {
        return false;
    }
    QPushButton* stop_button = button ? button : run_button();
    // The state of the earlier run is cleared before the new job exists, so a stale stop or
    // failure can't decide how this run ends.
    running_ = true;
    stop_requested_ = false;
    has_failure_ = false;
    failure_.clear();
    finished_ = std::move(finished);
    failed_ = std::move(failed);
    stopped_ = std::move(stopped);
    stop_report_ = std::move(stop_report);
    job_name_ = name;
    result_->clear();

    stop_button->setText(STOP_LABEL);
    apply_button_icon(stop_button, STOP_ICON);
    set_busy(true, stop_button);

    // The previous run's job has ended; replacing it here, never inside its
    // own notification, keeps its signals object alive while it emits.
    job_ = std::make_unique<TabJob>(name, std::move(function));
    JobSignals* notices = job_->job_signals();
    connect(notices, &JobSignals::log, this, &JobPanel::show_log_line);
    connect(notices, &JobSignals::progress, this, [this](int value, const QString& text) {
        progress_->setValue(value);
        status_->setText(text);
    });
    connect(notices, &JobSignals::failed, this, [this](const QString& message) {
        // A flag besides the text lets a failure with an empty message still count as one when
        // on_ended looks.
        has_failure_ = true;
        failure_ = message;
    });
    connect(notices, &JobSignals::finished, this, &JobPanel::on_ended);
    job_->start();
    return true;
}

void JobPanel::on_ended(const JobResult& result)
{
    // Reset before the callbacks run, because start_job refuses while running_ is set.
    running_ = false;
    set_busy(false, nullptr);
    for (const RunButton& run : run_buttons_) {
        run.button->setText(run.label);
        apply_button_icon(run.button, setup_.run_icon);
    }
    // The callbacks may start the next run, so take them first.
    auto finished = std::move(finished_);
    auto failed = std::move(failed_);
    auto stopped = std::move(stopped_);
    auto stop_report = std::move(stop_report_);
    if (!has_failure_) {
        // Also after a stop that came too late to count: the work is whole.
        progress_->setValue(100);
        if (finished) {
            finished(result);
        }
    } else if (stop_requested_) {
        progress_->setValue(0);
        // The report is asked for only now, once the job has ended; without one, or with an empty
        // one, the status reads Stopped.
        const QString report = stop_report ? stop_report() : QString();
        show_stopped(report.isEmpty() ? QString(STOPPED_TEXT) : report);
        if (stopped) {
            stopped();
        }
    } else {
        progress_->setValue(0);
        // The log and the failed callback get the whole text, while the window gets only the part
        // before the stack text.
        log_failure(failure_);
        show_failure(failure_message_only(failure_));
        if (failed) {
            failed(failure_);
        }
    }
    // Comes after the callbacks, so running() is already true again if one of them started a new
    // run.
    emit run_ended();
}

void JobPanel::show_stopped(const QString& report)
{
    status_->setText(report);
    if (log_) {
        log_->append_line(report);
    }
}

void JobPanel::log_failure(const QString& text) const
{
    // The window shows the message; the run log gets it too, and the debug
    // log the whole failure with its stack text for whoever looks into it.
    TabHost* host = tab_host(const_cast<JobPanel*>(this));
    if (!host) {
        return;
    }
    const Logger logger = host->logger();
    logger.error("Job " + job_name_ + " failed: " + failure_message_only(text).toStdString());
    logger.debug("Job " + job_name_ + " failure in full:\n" + text.toStdString());
}

void JobPanel::show_failure(const QString& message)
{
    switch (setup_.failure_shown) {
        case FailureShown::LogAndStatus:
            if (log_) {
                log_->append_line("ERROR: " + message);
            }
            status_->setText("Failed");
            break;
        case FailureShown::StatusOnly:
            status_->setText("Failed");
            break;
        case FailureShown::FirstLine: {
            // The message arrives trimmed, so its first line is empty only when the whole message
            // is. "Bad input\nline 7" shows as "Failed: Bad input".
            const QString first = message.section('\n', 0, 0);
            status_->setText("Failed: " + (first.isEmpty() ? setup_.unknown_failure : first));
            if (log_) {
                log_->append_line("ERROR: " + message);
            }
            break;
        }
    }
}

void JobPanel::set_busy(bool busy, QPushButton* stop_button)
{
    // A panel without a tab host still runs its jobs, just without the lock on other inputs.
    if (TabHost* host = tab_host(this)) {
        host->set_app_busy(busy, stop_button);
    }
}

}  // namespace qmr
