#include "ui/widgets/job_panel.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/shell/tab_host.h"
#include "ui/widgets/widgets.h"

namespace qmr {

namespace {

constexpr const char* STOP_LABEL = "Stop";
constexpr const char* STOP_ICON = "stop";
// What a job that returned after a stop request is reported with: the words
// the process layer uses for a stopped ffmpeg run.
constexpr const char* STOPPED_MESSAGE = "Process cancelled.";

}  // namespace

JobPanel::JobPanel(JobPanelSetup setup, QWidget* parent) : QWidget(parent), setup_(std::move(setup))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(UI_SPACING);

    QPushButton* run = make_button(setup_.run_label, setup_.run_icon, this);
    run->setToolTip(setup_.run_tooltip);
    run_buttons_.push_back({run, setup_.run_label});
    connect(run, &QPushButton::clicked, this, [this, run] { on_clicked(run); });
    column->addWidget(run);

    progress_ = new QProgressBar(this);
    column->addWidget(progress_);
    status_ = new QLabel("", this);
    column->addWidget(status_);
    if (setup_.with_log) {
        log_ = new LogPanel(this);
        column->addWidget(log_, 1);
    } else {
        column->addStretch(1);
    }
}

// Destroying the job sets its cancel flag and detaches its worker.
JobPanel::~JobPanel() = default;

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
    job_->stop();
    stop_requested_ = true;
    if (log_ && !setup_.stop_text_in_status) {
        log_->append_line(setup_.stop_text);
    } else {
        status_->setText(setup_.stop_text);
    }
    return true;
}

void JobPanel::show_log_line(const QString& text)
{
    if (log_) {
        log_->append_line(text);
    } else {
        status_->setText(text);
    }
}

bool JobPanel::start_job(const std::string& name, JobFunction function, std::function<void(const JobResult&)> finished,
                         std::function<void(const QString&)> failed, std::function<void()> stopped, QPushButton* button)
{
    if (running_) {
        return false;
    }
    QPushButton* stop_button = button ? button : run_button();
    running_ = true;
    stop_requested_ = false;
    has_failure_ = false;
    failure_.clear();
    finished_ = std::move(finished);
    failed_ = std::move(failed);
    stopped_ = std::move(stopped);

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
        has_failure_ = true;
        failure_ = message;
    });
    connect(notices, &JobSignals::finished, this, &JobPanel::on_ended);
    job_->start();
    return true;
}

void JobPanel::on_ended(const JobResult& result)
{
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
    // A job that returns only whole work finished although a stop came too late.
    const bool finished_anyway = setup_.result_after_stop_is_whole && !has_failure_ && result.has_value();
    if (stop_requested_ && !finished_anyway) {
        show_failure(has_failure_ ? failure_ : QString(STOPPED_MESSAGE));
        if (stopped) {
            stopped();
        }
    } else if (has_failure_) {
        show_failure(failure_);
        if (failed) {
            failed(failure_);
        }
    } else {
        progress_->setValue(100);
        if (finished) {
            finished(result);
        }
    }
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
    if (TabHost* host = tab_host(this)) {
        host->set_app_busy(busy, stop_button);
    }
}

}  // namespace qmr
