#include "engines/jobs/jobs.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/base/platform.h"
#include "core/logs/debug.h"
#include "core/logs/logger.h"

namespace qmr {

namespace {

std::mutex registry_mutex;
std::condition_variable registry_changed;
int live_threads = 0;

}  // namespace

struct TabJob::State {
    std::string name;
    JobFunction function;
    CancelFlag cancel;
    std::atomic<bool> running{false};
    // Cleared when the TabJob goes away; guarded so that a worker never posts
    // to an object that is being destroyed.
    std::mutex target_mutex;
    JobSignals* target = nullptr;

    // Queues `call(signals)` to the interface thread. Posted calls are
    // delivered in order, and dropped with the object if it goes away first.
    template <typename Call>
    void post(Call&& call)
    {
        std::lock_guard lock(target_mutex);
        if (target) {
            QMetaObject::invokeMethod(
                target, [target = target, call = std::forward<Call>(call)] { call(target); }, Qt::QueuedConnection);
        }
    }
};

TabJob::TabJob(std::string name, JobFunction function)
    : state_(std::make_shared<State>()), signals_(std::make_unique<JobSignals>())
{
    state_->name = std::move(name);
    state_->function = std::move(function);
    state_->target = signals_.get();
}

TabJob::~TabJob()
{
    state_->cancel.set();
    std::lock_guard lock(state_->target_mutex);
    state_->target = nullptr;
}

bool TabJob::running() const { return state_->running.load(); }

const CancelFlag& TabJob::cancel_flag() const { return state_->cancel; }

const std::string& TabJob::name() const { return state_->name; }

void TabJob::stop() { state_->cancel.set(); }

namespace {

// The message, two line feeds and the stack text of a failure; a fixed text
// when even that cannot be made (no memory left), so the run still ends
// with its notifications.
QString describe_failure(const std::exception_ptr& failure) noexcept
{
    try {
        return QString::fromStdString(failure_message(failure) + "\n\n" + stack_text(failure));
    } catch (...) {
        return QStringLiteral("The job failed, and its failure could not be described.");
    }
}

}  // namespace

void TabJob::start()
{
    if (state_->running.exchange(true)) {
        return;
    }
    state_->cancel.clear();
    {
        std::lock_guard lock(registry_mutex);
        ++live_threads;
    }
    // Marks the run as over however the thread ends, so that running() and
    // wait_for_running_jobs() never wait for a thread that is gone.
    // The waiters hear of it while the lock is held: one that sees no thread
    // left returns only once this thread has let go of the registry, so the
    // program may end (and destroy the registry) right away.
    const auto end_run = [](State& state) {
        state.running.store(false);
        std::lock_guard lock(registry_mutex);
        --live_threads;
        registry_changed.notify_all();
    };
    try {
        std::thread worker = start_thread("QMR-" + state_->name, [state = state_, end_run] {
            struct RunEnd {
                State& state;
                decltype(end_run) end;
                ~RunEnd() { end(state); }
            } run_end{*state, end_run};
            run_job(*state);
        });
        worker.detach();
    } catch (const std::system_error& error) {
        // No thread to run on: the run fails like any other, so the tab gets
        // its button back.
        end_run(*state_);
        const QString text =
            QString::fromStdString("Cannot start a worker thread: " + std::string(error.what()) + "\n\n");
        state_->post([text](JobSignals* target) { emit target->failed(text); });
        state_->post([](JobSignals* target) { emit target->finished(JobResult()); });
    }
}

void TabJob::run_job(State& state)
{
    const JobContext context{
        state.cancel,
        [&state](const std::string& line) {
            state.post([text = QString::fromStdString(line)](JobSignals* target) { emit target->log(text); });
        },
        [&state](int value, const std::string& line) {
            state.post([value, text = QString::fromStdString(line)](JobSignals* target) {
                emit target->progress(value, text);
            });
        },
    };
    JobResult result;
    bool ok = false;
    try {
        result = state.function(context);
        ok = true;
    } catch (...) {
        const QString text = describe_failure(std::current_exception());
        state.post([text](JobSignals* target) { emit target->failed(text); });
    }
    if (ok) {
        state.post([result = std::move(result)](JobSignals* target) { emit target->finished(result); });
    } else {
        state.post([](JobSignals* target) { emit target->finished(JobResult()); });
    }
}

int running_job_count()
{
    std::lock_guard lock(registry_mutex);
    return live_threads;
}

bool wait_for_running_jobs(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(registry_mutex);
    return registry_changed.wait_for(lock, timeout, [] { return live_threads == 0; });
}

}  // namespace qmr
