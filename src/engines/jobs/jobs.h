#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QString>

#include "core/base/cancel.h"
#include "engines/jobs/job_context.h"

namespace qmr {

// What a job hands back; empty after a failure.
using JobResult = std::any;

// The four notifications of a job. They are emitted on the thread that owns
// this object (the interface thread), in the order the job produced them.
class JobSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void log(const QString& text);
    void progress(int value, const QString& text);
    // The failure's message, two line feeds, then its stack text.
    void failed(const QString& text);
    void finished(const qmr::JobResult& result);
};

using JobFunction = std::function<JobResult(const JobContext&)>;

// Runs one job function on a worker thread named "QMR-" + name. Make it on the
// interface thread and connect to job_signals() before start(). Every run ends
// with exactly one `finished`, a failed run emits `failed` just before it
// (also when no thread can be started). Anything that still escapes the
// thread is recorded by the crash capture and ends only that thread.
//
// Destroying the job sets its cancel flag and detaches it: the worker ends on
// its own when the function sees the flag, and nothing it emits afterwards
// reaches anyone, so a window can close while a job still runs.
class TabJob {
public:
    TabJob(std::string name, JobFunction function);
    ~TabJob();

    TabJob(const TabJob&) = delete;
    TabJob& operator=(const TabJob&) = delete;

    bool running() const;
    // Does nothing while running; otherwise clears the cancel flag and starts.
    void start();
    // Sets the cancel flag and returns at once.
    void stop();

    JobSignals* job_signals() const { return signals_.get(); }
    const CancelFlag& cancel_flag() const;
    const std::string& name() const;

private:
    struct State;
    static void run_job(State& state);
    std::shared_ptr<State> state_;
    std::unique_ptr<JobSignals> signals_;
};

// How many job threads are still running in this process.
int running_job_count();

// Waits until every job thread has ended or the time is up; true when none
// runs any more.
bool wait_for_running_jobs(std::chrono::milliseconds timeout);

}  // namespace qmr
