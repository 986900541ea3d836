#pragma once

#include <string>

#include "core/commands/command_result.h"

namespace qmr {

class SettingsStore;

// Runs a command whose handler the engines registered (their sections' units
// in this folder), as the dispatcher would once it has loaded them.
CommandResult execute_tool_command(SettingsStore& settings, const std::string& section, const std::string& action,
                                   const Json& parameters);

}  // namespace qmr
