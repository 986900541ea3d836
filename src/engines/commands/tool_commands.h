#pragma once

#include <string>

#include "core/commands/command_result.h"

namespace qmr {

class SettingsStore;

// The commands whose engines live in the tools library: comfyui status and
// start, scenarios run, image_effect apply, cropper crop.
CommandResult execute_tool_command(SettingsStore& settings, const std::string& section, const std::string& action,
                                   const Json& parameters);

}  // namespace qmr
