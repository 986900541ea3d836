#include "app/app_main.h"

#include <cstdio>
#include <iostream>

#include "core/logs/debug.h"
#include "core/logs/logging_setup.h"
#include "app/library_loader.h"
#include "core/commands/execute.h"
#include "core/config/paths.h"
#include "core/config/settings.h"

namespace qmr {

int run_headless(const std::vector<std::string>& arguments, StepLogger& steps)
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
            SettingsStore settings;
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
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return result.success ? 0 : 2;
}

int app_main(const std::vector<std::string>& arguments)
{
    ensure_resource_dirs();
    LoggingSetup logging = configure_logging();
    StepLogger steps(logging.logger);
    install_exception_logging(logging.logger, layout().LOG_DIR);
    if (arguments.size() >= 3) {
        return run_headless(arguments, steps);
    }
    return start_window(arguments, logging.logger, steps);
}

}  // namespace qmr
