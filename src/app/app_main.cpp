#include "app/app_main.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string_view>
#include <system_error>

#include "app/library_loader.h"
#include "core/commands/execute.h"
#include "core/commands/registry.h"
#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/logs/debug.h"
#include "core/logs/logging_setup.h"

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#endif

namespace qmr {

namespace fs = std::filesystem;

namespace {

bool standard_output_closed = false;

// The commands that change settings.json. They hold the settings lock from
// loading to saving, so that two of them running at once take turns instead
// of one saving over the other's change.
constexpr std::pair<std::string_view, std::string_view> SETTINGS_CHANGING_COMMANDS[] = {
    {"settings", "set"},
    {"scenarios", "load"},
    {"encode_merge", "prepare"},
};

bool changes_settings(const std::string& section, const std::string& action)
{
    for (const auto& [changing_section, changing_action] : SETTINGS_CHANGING_COMMANDS) {
        if (section == changing_section && action == changing_action) {
            return true;
        }
    }
    return false;
}

bool is_not_writable(const std::error_code& code)
{
    return code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
           code == std::errc::read_only_file_system;
}

// Writes all of `text` to standard output; false, with the reason on standard
// error, when it did not get there (closed, full, or a broken pipe).
bool write_standard_output(const std::string& text)
{
    errno = 0;
    bool written = !standard_output_closed && std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
                   std::fflush(stdout) == 0;
    if (written) {
        return true;
    }
    const int reason = standard_output_closed ? EBADF : errno;
    std::cerr << "Quillmore: cannot write the result to standard output: "
              << std::error_code(reason ? reason : EIO, std::generic_category()).message() << "\n"
              << std::flush;
    return false;
}

}  // namespace

void guard_standard_streams()
{
#ifndef _WIN32
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // open() takes the lowest free number, which is this one: the lower
        // ones are open by now.
        const int taken = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (taken >= 0 && taken != fd) {
            ::close(taken);
        }
        if (fd == 1) {
            standard_output_closed = true;
        }
    }
#endif
}

std::string usage_text()
{
    std::string text = std::string(APP_NAME) + " " + APP_VERSION +
                       "\n"
                       "\n"
                       "Usage:\n"
                       "  quillmore                                        open the window\n"
                       "  quillmore <section> <action> [--name value ...]  run one command\n"
                       "  quillmore --help                                 show this text\n"
                       "  quillmore --version                              show the version\n"
                       "\n"
                       "A command prints one JSON result on standard output and exits with status 0\n"
                       "when it succeeds and 2 when it fails. Parameter names may be written with\n"
                       "\"-\" or \"_\". \"quillmore commands schema\" lists the commands as JSON.\n"
                       "\n"
                       "Commands:\n";
    const Json schema = command_schema_json();
    for (const Json& command : schema["commands"]) {
        std::string line = "  " + command["section"].get<std::string>() + " " + command["action"].get<std::string>();
        for (const Json& parameter : command["parameters"]) {
            const std::string name = parameter["name"].get<std::string>();
            std::string shown = "--" + name;
            if (!parameter["default"].is_boolean()) {
                shown += " <" + name + ">";
            }
            line += " " + (parameter["required"].get<bool>() ? shown : "[" + shown + "]");
        }
        text += line + "\n";
    }
    return text;
}

void hold_stop_signals()
{
#ifndef _WIN32
    // A command too short to have a run finishes and answers. Called before
    // any thread starts, so that every thread holds them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
#endif
}

int run_headless(const std::vector<std::string>& arguments, const Logger& logger, StepLogger& steps)
{
    steps.step("starting command import", "parse CLI command");
    CommandResult result;
    const auto command = parse_cli_args(arguments);
    // Text that cannot be printed as JSON shows with replacement characters.
    const std::string section = to_valid_utf8(command->section);
    const std::string action = to_valid_utf8(command->action);
    bool utf8 = true;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        utf8 = utf8 && is_valid_utf8(arguments[i]);
    }
    if (!utf8) {
        result = CommandResult::failure(section, action, "Command-line arguments must be UTF-8 text.");
    } else {
        try {
            const SettingsLock lock = changes_settings(command->section, command->action)
                                          ? SettingsLock::HeldUntilClosed
                                          : SettingsLock::PerSave;
            SettingsStore settings({}, logger, lock);
            result = execute_command(settings, command->section, command->action, command->parameters);
        } catch (const std::exception& error) {
            result = CommandResult::failure(section, action, error.what());
        }
    }
    std::string text;
    try {
        text = result.to_json();
    } catch (const std::exception& error) {
        text = CommandResult::failure(section, action, error.what()).to_json();
    }
    if (!write_standard_output(text + "\n")) {
        return 1;
    }
    return result.success ? 0 : 2;
}

int app_main(const std::vector<std::string>& arguments)
{
    // These two need no folders, logs or display.
    if (arguments.size() == 2 && (arguments[1] == "--help" || arguments[1] == "-h")) {
        return write_standard_output(usage_text()) ? 0 : 1;
    }
    if (arguments.size() == 2 && arguments[1] == "--version") {
        return write_standard_output(std::string(APP_NAME) + " " + APP_VERSION + "\n") ? 0 : 1;
    }
    // In a folder the user cannot write to (an installed copy), commands
    // that need not write still run; the others answer that the folder is
    // not writable when they try. Any other trouble with the folders stops
    // the start.
    try {
        ensure_resource_dirs();
    } catch (const fs::filesystem_error& error) {
        if (!is_not_writable(error.code())) {
            throw;
        }
    }
    LoggingSetup logging;
    try {
        logging = configure_logging();
    } catch (const std::exception& error) {
        std::cerr << "Quillmore: cannot write the logs, going on without them: " << error.what() << "\n" << std::flush;
    }
    StepLogger steps(logging.logger);
    install_exception_logging(logging.logger, layout().LOG_DIR);
    if (arguments.size() >= 3) {
        return run_headless(arguments, logging.logger, steps);
    }
    return start_window(arguments, logging.logger, steps);
}

}  // namespace qmr
