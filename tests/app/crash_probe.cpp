// A small program that installs the crash capture and then fails in the way
// its first argument names, so that tests can watch what lands in the logs.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base/platform.h"
#include "core/config/paths.h"
#include "core/logs/debug.h"
#include "core/logs/logging_setup.h"

namespace {

std::atomic<int> workers_waiting{0};

}  // namespace

// Named, and kept out of line, so that the crash record can show them.
[[gnu::noinline]] void render_frame_that_fails() { throw std::runtime_error("worker went wrong"); }

[[gnu::noinline]] void wait_in_worker()
{
    ++workers_waiting;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

[[gnu::noinline]] void fault_in_worker()
{
    while (workers_waiting.load() < 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

// Threads that wait forever in wait_in_worker, named "QMR-waiter_<n>".
void start_waiters(int count)
{
    for (int i = 1; i <= count; ++i) {
        qmr::start_thread("QMR-waiter_" + std::to_string(i), wait_in_worker).detach();
    }
    while (workers_waiting.load() < count) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    qmr::ensure_resource_dirs();
    const qmr::LoggingSetup logging = qmr::configure_logging();
    qmr::install_exception_logging(logging.logger, qmr::layout().LOG_DIR);
    if (mode == "thread-throw") {
        // The failing worker ends; the program carries on and ends normally.
        qmr::start_thread("QMR-render_scenario", render_frame_that_fails).join();
        logging.logger.info("The probe went on after its worker failed.");
        std::cout << "went on" << std::endl;
    } else if (mode == "main-throw") {
        throw std::logic_error("main went wrong");
    } else if (mode == "segv") {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    } else if (mode == "fpe") {
        std::raise(SIGFPE);
    } else if (mode == "segv-with-waiters") {
        start_waiters(2);
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    } else if (mode == "worker-segv") {
        std::thread faulter = qmr::start_thread("QMR-faulter", fault_in_worker);
        start_waiters(1);
        faulter.join();
    }
    return 0;
}
