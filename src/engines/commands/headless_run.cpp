#include "engines/commands/headless_run.h"

#include <cstdio>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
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

#ifndef _WIN32
// The signal handler only writes one byte into this pipe; a watcher thread
// turns it into the cancel flag, which is not safe to touch from a handler.
int signal_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int)
{
    const char byte = 's';
    [[maybe_unused]] const auto written = ::write(signal_pipe[1], &byte, 1);
}
#endif

}  // namespace

struct HeadlessRun::SignalWatch {
#ifndef _WIN32
    struct sigaction old_interrupt {};
    struct sigaction old_terminate {};
    std::thread watcher;
    bool installed = false;

    explicit SignalWatch(CancelFlag& cancel)
    {
        if (::pipe2(signal_pipe, O_CLOEXEC) != 0) {
            return;
        }
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, &old_interrupt);
        ::sigaction(SIGTERM, &action, &old_terminate);
        installed = true;
        watcher = std::thread([&cancel, read_end = signal_pipe[0]] {
            char byte = 0;
            while (::read(read_end, &byte, 1) == 1) {
                if (byte == 'q') {
                    return;
                }
                write_error_line("Stop requested.");
                cancel.set();
            }
        });
    }

    ~SignalWatch()
    {
        if (!installed) {
            return;
        }
        ::sigaction(SIGINT, &old_interrupt, nullptr);
        ::sigaction(SIGTERM, &old_terminate, nullptr);
        const char quit = 'q';
        [[maybe_unused]] const auto written = ::write(signal_pipe[1], &quit, 1);
        watcher.join();
        ::close(signal_pipe[0]);
        ::close(signal_pipe[1]);
        signal_pipe[0] = signal_pipe[1] = -1;
    }
#else
    explicit SignalWatch(CancelFlag&) {}
#endif
};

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
    , watch_(std::make_unique<SignalWatch>(cancel_))
{
}

HeadlessRun::~HeadlessRun() = default;

}  // namespace qmr
