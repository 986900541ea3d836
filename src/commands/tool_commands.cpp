/*
 * Routes a tool command by its section name and turns the outcome into a CommandResult. ComfyUI is
 * the one section handled; a different section gets a failure result, not an exception.
 */
#include "commands/tool_commands.h"

#include "comfyui/client.h"
#include "core/settings.h"

namespace qmr {

namespace {

CommandResult comfyui_command(SettingsStore& settings, const std::string& action)
{
    const ComfyUIClient client(settings.get_string("settings", "comfyui_api_url", DEFAULT_COMFYUI_API_URL));
    // Only the exact text "start" may launch anything; every other action just queries the status.
    const ComfyUIStatus status = action == "start"
                                     ? client.start_if_needed(settings.get_string("settings", "comfyui_starter_app", ""))
                                     : client.status();
    CommandResult result = status.reachable ? CommandResult::ok("comfyui", action, status.message)
                                            : CommandResult::failure("comfyui", action, status.message);
    // The status goes along on failure too, so callers can read its details either way.
    result.data = status.to_json();
    return result;
}

}  // namespace

CommandResult execute_tool_command(SettingsStore& settings, const std::string& section, const std::string& action,
                                   const Json& parameters)
{
    if (section == "comfyui") {
        return comfyui_command(settings, action);
    }
    return CommandResult::failure(section, action, "Command is registered but not implemented.");
}

}  // namespace qmr
