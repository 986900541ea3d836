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

// Marks the engines library as loaded (engines_entry.h): its handlers are
// registered, and the first command that needs them no longer loads it.
void mark_engines_loaded();

// A parameter as text: strings as they are, the bare-flag true as "true".
std::string parameter_text(const Json& value);

}  // namespace qmr
