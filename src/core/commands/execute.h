#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/commands/command_result.h"
#include "core/config/json_io.h"

namespace qmr {

class SettingsStore;

struct CliCommand {
    std::string section;
    std::string action;
    Json parameters = Json::object();
};

// `program section action [--name value ...]`; nothing with fewer than three
// entries. "--some-name" becomes "some_name"; a name followed by another name
// or by nothing is the flag true; stray words are skipped; later wins.
std::optional<CliCommand> parse_cli_args(const std::vector<std::string>& arguments);

// Nothing when the command may run, else the failure to report.
std::optional<CommandResult> validate_command(const std::string& section, const std::string& action,
                                              const Json& parameters);

// Validates, dispatches and turns every failure into a result; never throws.
CommandResult execute_command(SettingsStore& settings, const std::string& section, const std::string& action,
                              const Json& parameters = Json::object());

// Runs the `commands` array of a command set in order, stopping after the first
// failed command.
std::vector<CommandResult> execute_command_set(SettingsStore& settings, const Json& command_set);

// "" stays "", up to 8 characters give "***", longer text keeps its first and
// last four characters around "...".
std::string redact(const std::string& text);

// Runs a command whose handler lives in the engines library.
using ToolCommandRunner = CommandResult (*)(SettingsStore& settings, const std::string& section,
                                            const std::string& action, const Json& parameters);

// Marks the engines as present in this program (tests that link them);
// otherwise the first command that needs them loads the engines library,
// whose handlers register themselves as it loads.
void set_tool_command_runner(ToolCommandRunner runner);

// A parameter as text: strings as they are, the bare-flag true as "true".
std::string parameter_text(const Json& value);

}  // namespace qmr
