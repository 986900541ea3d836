/*
 * Runs TabJob bodies on their own threads while the test's thread pumps the Qt event loop, and
 * checks what arrives there and in which order. A body reports through its JobContext, the job's
 * signals carry the reports over, and Recorder stores them as strings until the finished signal
 * sets done. Without a call to wait() nothing here processes events, so the tests call it before
 * they compare the recorded list. The cancel flag is the other shared state: stop() sets it,
 * start() clears it, and the bodies wait on it.
 */
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QSignalSpy>

#include "core/base/platform.h"
#include "engines/jobs/jobs.h"
#include "engines/media/process.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

// Records every notification in the order the interface thread sees them.
struct Recorder {
    // The connected lambdas hold this, so a Recorder must not be moved and must stay alive for as
    // long as events of its job are still processed.
    explicit Recorder(TabJob& job)
    {
        QObject::connect(job.job_signals(), &JobSignals::log,
                         [this](const QString& text) { events.push_back("log:" + text.toStdString()); });
        QObject::connect(job.job_signals(), &JobSignals::progress, [this](int value, const QString& text) {
            events.push_back("progress:" + std::to_string(value) + ":" + text.toStdString());
        });
        QObject::connect(job.job_signals(), &JobSignals::failed, [this](const QString& text) {
            // Only the first line of the text goes into the event list, which keeps comparisons
            // exact; the whole text with its details stays in failure.
            events.push_back("failed:" + text.section('\n', 0, 0).toStdString());
            failure = text.toStdString();
        });
        QObject::connect(job.job_signals(), &JobSignals::finished, [this](const JobResult& value) {
            events.push_back(value.has_value() ? "finished:value" : "finished:none");
            result = value;
            done = true;
        });
    }
    // Returns false when the time runs out before the finished signal. done is not reset here, so
    // a second run needs it set back to false first, or this returns at once.
    bool wait(std::chrono::milliseconds timeout = 10s)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!done && std::chrono::steady_clock::now() < until) {
            // The slots run inside this call, on the waiting thread, so the members of Recorder
            // need no lock.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return done;
    }
    std::vector<std::string> events;
    std::string failure;
    JobResult result;
    bool done = false;
};

TEST(Jobs, NotificationsArriveInOrderOnTheInterfaceThread)
{
    std::thread::id handler_thread;
    TabJob job("render_clip", [](const JobContext& context) -> JobResult {
        // The thread name travels in the log text, which shows that the body ran on a thread named
        // after the job, with the prefix "QMR-".
        context.log("first " + platform::current_thread_name());
        context.progress(50, "half");
        context.log("second");
        return std::string("out.mp4");
    });
    Recorder recorder(job);
    QObject::connect(job.job_signals(), &JobSignals::log,
                     [&handler_thread] { handler_thread = std::this_thread::get_id(); });
    job.start();
    ASSERT_TRUE(recorder.wait());
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"log:first QMR-render_clip", "progress:50:half", "log:second",
                                                         "finished:value"}));
    EXPECT_EQ(std::any_cast<std::string>(recorder.result), "out.mp4");
    EXPECT_EQ(handler_thread, std::this_thread::get_id());
    // The finished signal alone is not taken as the end of the job, so the test waits for the
    // running jobs before it asks running().
    EXPECT_TRUE(wait_for_running_jobs(5s));
    EXPECT_FALSE(job.running());
}

TEST(Jobs, AFailureIsReportedThenFinishedWithNothing)
{
    TabJob job("explode", [](const JobContext& context) -> JobResult {
        context.log("about to fail");
        throw MediaError("Process cancelled.");
    });
    Recorder recorder(job);
    job.start();
    ASSERT_TRUE(recorder.wait());
    EXPECT_EQ(recorder.events,
              (std::vector<std::string>{"log:about to fail", "failed:Process cancelled.", "finished:none"}));
    // rfind with position 0 returns 0 only when the text starts with the pattern: the message, a
    // blank line, then the exception type with the message again.
    EXPECT_EQ(recorder.failure.rfind("Process cancelled.\n\nqmr::MediaError: Process cancelled.\n", 0), 0u)
        << recorder.failure;
}

TEST(Jobs, StartTwiceRunsOnceAndStopSetsTheFlag)
{
    std::atomic<int> runs{0};
    TabJob job("wait_for_stop", [&runs](const JobContext& context) -> JobResult {
        ++runs;
        // wait_for returns true once the flag is set, so the body lasts until stop() and cannot
        // end by itself.
        while (!context.cancel.wait_for(10ms)) {
        }
        return {};
    });
    job.stop();  // idle: only sets the flag
    EXPECT_TRUE(job.cancel_flag().is_set());
    Recorder recorder(job);
    // The first start() clears the flag left by the idle stop(); the second finds the job running
    // and must not start another body, which runs == 1 proves below.
    job.start();
    job.start();
    EXPECT_FALSE(job.cancel_flag().is_set());
    EXPECT_TRUE(job.running());
    std::this_thread::sleep_for(50ms);
    job.stop();
    ASSERT_TRUE(recorder.wait());
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"finished:none"}));
    // A finished job may run again.
    recorder.done = false;
    job.start();
    // The stop may come before the body has looked at the flag even once. The flag stays set, so
    // the first wait_for still sees it.
    job.stop();
    ASSERT_TRUE(recorder.wait());
    EXPECT_EQ(runs.load(), 2);
}

TEST(Jobs, StopEndsARunningFfmpegChild)
{
    TabJob job("encode", [](const JobContext& context) -> JobResult {
        RunOptions options;
        options.cancel = &context.cancel;
        options.log = context.log;
        // The option -re feeds the input at its own rate, so this encode would last about a minute
        // and the stop after 300 ms hits a running child.
        run_process(
            ffmpeg_args({"-y", "-re", "-f", "lavfi", "-i", "testsrc=size=32x32:rate=5", "-t", 60, "-f", "null", "-"}),
            options);
        return {};
    });
    Recorder recorder(job);
    job.start();
    std::this_thread::sleep_for(300ms);
    job.stop();
    ASSERT_TRUE(recorder.wait(8s));
    ASSERT_GE(recorder.events.size(), 2u);
    // How many log lines come first depends on ffmpeg, so the failure is looked up from the end,
    // just before "finished:none".
    EXPECT_EQ(recorder.events[recorder.events.size() - 2], "failed:Process cancelled.");
}

TEST(Jobs, AJobOutlivingItsOwnerEndsQuietly)
{
    // Declared outside the inner block because the body writes it after the TabJob object is gone.
    std::atomic<bool> saw_cancel{false};
    {
        auto job = std::make_unique<TabJob>("orphan", [&saw_cancel](const JobContext& context) -> JobResult {
            context.cancel.wait_for(10s);
            // Tells a real cancel from a wait that just ran out after 10 s. Nobody calls stop()
            // here, so the flag can only come from the job's destruction.
            saw_cancel = context.cancel.is_set();
            context.log("nobody hears this");
            return 1;
        });
        Recorder recorder(*job);
        job->start();
        std::this_thread::sleep_for(20ms);
    }  // the owner goes away while the job runs
    EXPECT_TRUE(wait_for_running_jobs(5s));
    EXPECT_TRUE(saw_cancel.load());
    QCoreApplication::processEvents();  // posted notifications went with the owner
}

}  // namespace
}  // namespace qmr
