// `comfyui status` and `comfyui start`.

#include "core/commands/registry.h"
#include "core/config/settings.h"
#include "engines/comfyui/client.h"

namespace qmr {

namespace {

CommandResult comfyui_command(SettingsStore& settings, const std::string& action, const Json&)
{
    const ComfyUIClient client(settings.get_string("settings", "comfyui_api_url", DEFAULT_COMFYUI_API_URL));
    const ComfyUIStatus status =
        action == "start" ? client.start_if_needed(settings.get_string("settings", "comfyui_starter_app", ""))
                          : client.status();
    CommandResult result = status.reachable ? CommandResult::ok("comfyui", action, status.message)
                                            : CommandResult::failure("comfyui", action, status.message);
    result.data = status.to_json();
    return result;
}

const CommandRegistration STATUS("comfyui", "status", comfyui_command);
const CommandRegistration START("comfyui", "start", comfyui_command);

}  // namespace

}  // namespace qmr
