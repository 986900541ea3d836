#include "engines/commands/headless_run.h"

#include <cstdio>
#include <mutex>
#include <thread>

#include "engines/media/process.h"

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <csignal>
#endif

namespace qmr {

namespace {

std::mutex output_mutex;
std::mutex lines_mutex;

void write_error_line(const std::string& line)
{
    std::lock_guard lock(output_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Which run a stop signal is for. Held for the life of the process (never
// destroyed, so a signal during the exit finds it whole).
struct StopTarget {
    std::mutex mutex;
    CancelFlag* active = nullptr;
    bool stop_pending = false;
};

StopTarget& stop_target()
{
    static auto* target = new StopTarget;
    return *target;
}

void on_stop_requested()
{
    StopTarget& target = stop_target();
    std::lock_guard lock(target.mutex);
    write_error_line("Stop requested.");
    if (target.active) {
        target.active->set();
    } else {
        target.stop_pending = true;
    }
}

#ifndef _WIN32
// The signal handler only writes one byte into this pipe; a watcher thread
// turns it into the cancel flag, which is not safe to touch from a handler.
int stop_signal_pipe[2] = {-1, -1};

// Set by the handler itself, so that a stop held back during the start is
// seen by the run at once, before the watcher has passed it on.
volatile std::sig_atomic_t stop_signalled = 0;

extern "C" void on_stop_signal(int)
{
    stop_signalled = 1;
    const char byte = 's';
    [[maybe_unused]] const auto written = ::write(stop_signal_pipe[1], &byte, 1);
}

void install_stop_signals()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        if (::pipe2(stop_signal_pipe, O_CLOEXEC) != 0) {
            return;
        }
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
        // The headless start held the signals back until now: one that came
        // meanwhile arrives here and stops the run at its start.
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        std::thread([read_end = stop_signal_pipe[0]] {
            char byte = 0;
            while (::read(read_end, &byte, 1) == 1) {
                on_stop_requested();
            }
        }).detach();
        ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    });
}
#else
void install_stop_signals() {}
#endif

}  // namespace

HeadlessRun::HeadlessRun()
    : context_{cancel_,
               [this](const std::string& line) {
                   {
                       std::lock_guard lock(lines_mutex);
                       lines_.push_back(line);
                   }
                   write_error_line(line);
               },
               [](int value, const std::string& text) { write_error_line("[" + std::to_string(value) + "%] " + text); }}
{
    install_stop_signals();
    StopTarget& target = stop_target();
    std::lock_guard lock(target.mutex);
    target.active = &cancel_;
#ifndef _WIN32
    target.stop_pending = target.stop_pending || stop_signalled != 0;
#endif
    if (target.stop_pending) {
        cancel_.set();
    }
}

HeadlessRun::~HeadlessRun()
{
    StopTarget& target = stop_target();
    std::lock_guard lock(target.mutex);
    if (target.active == &cancel_) {
        target.active = nullptr;
    }
}

void HeadlessRun::check_stop() const
{
    if (cancel_.is_set()) {
        throw MediaError("Process cancelled.");
    }
}

}  // namespace qmr
