#pragma once

#include <string>
#include <vector>

#include "core/commands/command_result.h"
#include "core/config/json_io.h"

namespace qmr {

class SettingsStore;

struct CommandParameter {
    std::string name;
    bool required = false;
    Json default_value = nullptr;
    std::string description;
};

// Where a command's handler lives: in the core, or in the engines library,
// which the dispatcher loads for it (the core stays free of Qt so that a
// headless start maps nothing it does not need).
enum class CommandHome { core, engines };

struct CommandSchema {
    std::string section;
    std::string action;
    std::vector<CommandParameter> parameters;
    bool modifies_files = false;
    bool long_running = false;
    CommandHome home = CommandHome::core;
};

using CommandHandler = CommandResult (*)(SettingsStore& settings, const std::string& action, const Json& parameters);

// Joins a handler to its command when the library holding it is loaded: each
// section's unit defines one static registration per action.
struct CommandRegistration {
    CommandRegistration(const char* section, const char* action, CommandHandler handler);
};

// The handler registered for (section, action), or nullptr.
CommandHandler find_command_handler(const std::string& section, const std::string& action);

// The registered commands in their order of entry; filled on first use.
const std::vector<CommandSchema>& registered_commands();

// Fills the registry with the built-in commands unless it holds entries.
void register_default_commands();

// The registered command for (section, action), or nullptr.
const CommandSchema* find_command(const std::string& section, const std::string& action);

// {"commands": [...]}, sorted by section and then action.
Json command_schema_json();

}  // namespace qmr
