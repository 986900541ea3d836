#pragma once

#include <string>

#include "core/commands/command_result.h"

namespace qmr {

class SettingsStore;

// `settings get --key [section.]key` and `settings set --key ... --value ...`.
CommandResult run_settings_command(SettingsStore& settings, const std::string& action, const Json& parameters);

}  // namespace qmr
