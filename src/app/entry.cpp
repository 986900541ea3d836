// The process entry: a small bootstrap that records the earliest start-up
// events in files of its own before anything else runs, then calls the main
// entry.

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "app/app_main.h"
#include "core/base/platform.h"
#include "core/config/paths.h"
#include "core/logs/debug.h"
#include "core/logs/logging_setup.h"

#ifdef _WIN32
#include <shellapi.h>
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace {

// The bootstrap's own rule: the override always joins "QMR resources", even
// when the program lies inside such a folder. Without one it writes where the
// program keeps its state (the user's data folder for an installed copy).
fs::path bootstrap_resources_dir()
{
    const auto override_text = qmr::platform::environment("QMR_APP_ROOT");
    if (override_text && !override_text->empty()) {
        return fs::absolute(fs::u8path(*override_text)) / qmr::RESOURCES_FOLDER_NAME;
    }
    return qmr::choose_roots(qmr::live_root_facts()).resources_dir;
}

void boot_log(const fs::path& log_dir, const std::string& message)
{
    std::error_code ignored;
    fs::create_directories(log_dir, ignored);
    std::ofstream out(log_dir / "latest-bootstrap.log", std::ios::app | std::ios::binary);
    out << qmr::platform::local_time_text("%Y-%m-%d %H:%M:%S") << " [BOOT] " << message << "\n";
}

std::vector<std::string> command_line(int argc, char** argv)
{
    std::vector<std::string> arguments;
#ifdef _WIN32
    // The wide command line keeps every character; convert it to UTF-8.
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 0; i < count; ++i) {
        const auto utf8 = fs::path(wide[i]).u8string();
        arguments.emplace_back(utf8.begin(), utf8.end());
    }
    LocalFree(wide);
#else
    for (int i = 0; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
#endif
    return arguments;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 3) {
        qmr::hold_stop_signals();
    }
    qmr::guard_standard_streams();
    fs::path log_dir;
    try {
        log_dir = bootstrap_resources_dir() / "logs";
        std::error_code ignored;
        fs::create_directories(log_dir, ignored);
        qmr::prune_folder(log_dir, qmr::LOG_MAX_AGE);
        boot_log(log_dir, "entrypoint started; preparing import path");
        boot_log(log_dir, "importing quillmore.app.main");
        const std::vector<std::string> arguments = command_line(argc, argv);
        boot_log(log_dir, "calling app main");
        return qmr::app_main(arguments);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        const std::string stack = qmr::stack_text(failure);
        try {
            if (!log_dir.empty()) {
                boot_log(log_dir, "fatal bootstrap exception follows");
                std::ofstream(log_dir / "latest-bootstrap-crash.log", std::ios::binary | std::ios::trunc) << stack;
            }
        } catch (...) {
        }
        qmr::record_uncaught_failure(qmr::current_failure_source(), stack);
        std::cerr << stack << std::flush;
        return 1;
    }
}
