#pragma once

#include <string>
#include <vector>

#include "core/config/json_io.h"

namespace qmr {

struct CommandParameter {
    std::string name;
    bool required = false;
    Json default_value = nullptr;
    std::string description;
};

struct CommandSchema {
    std::string section;
    std::string action;
    std::vector<CommandParameter> parameters;
    bool modifies_files = false;
    bool long_running = false;
};

// The registered commands in their order of entry; filled on first use.
const std::vector<CommandSchema>& registered_commands();

// Fills the registry with the built-in commands unless it holds entries.
void register_default_commands();

// The registered command for (section, action), or nullptr.
const CommandSchema* find_command(const std::string& section, const std::string& action);

// {"commands": [...]}, sorted by section and then action.
Json command_schema_json();

}  // namespace qmr
