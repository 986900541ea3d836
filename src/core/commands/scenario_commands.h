#pragma once

#include <string>

#include "core/commands/command_result.h"

namespace qmr {

class SettingsStore;

// `scenarios load --path F` and `scenarios save [--path F] [--name N]`.
CommandResult run_scenario_file_command(SettingsStore& settings, const std::string& action, const Json& parameters);

}  // namespace qmr
