// A small program that installs the crash capture and then fails in the way
// its first argument names, so that tests can watch what lands in the logs.

#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/logs/debug.h"
#include "core/logs/logging_setup.h"
#include "core/config/paths.h"
#include "core/base/platform.h"

// Named, and kept out of line, so that the crash record can show it.
[[gnu::noinline]] void render_frame_that_fails()
{
    throw std::runtime_error("worker went wrong");
}

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    qmr::ensure_resource_dirs();
    const qmr::LoggingSetup logging = qmr::configure_logging();
    qmr::install_exception_logging(logging.logger, qmr::layout().LOG_DIR);
    if (mode == "thread-throw") {
        std::thread worker([] {
            qmr::platform::set_current_thread_name("QMR-render_scenario");
            render_frame_that_fails();
        });
        worker.join();
    } else if (mode == "main-throw") {
        throw std::logic_error("main went wrong");
    } else if (mode == "segv") {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    } else if (mode == "fpe") {
        std::raise(SIGFPE);
    }
    return 0;
}
