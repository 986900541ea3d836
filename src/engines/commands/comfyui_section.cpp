// `comfyui status` and `comfyui start`.

#include "core/commands/registry.h"
#include "core/config/settings.h"
#include "engines/comfyui/client.h"
#include "engines/commands/headless_run.h"

namespace qmr {

namespace {

// How long a start waits for the server to answer (the client's own default).
constexpr double START_WAIT_SECONDS = 180;

CommandResult comfyui_command(SettingsStore& settings, const std::string& action, const Json&)
{
    // A start waits for the server for minutes: a stop ends the wait.
    HeadlessRun run;
    const ComfyUIClient client(settings.get_string("settings", "comfyui_api_url", DEFAULT_COMFYUI_API_URL));
    const ComfyUIStatus status =
        action == "start" ? client.start_if_needed(settings.get_string("settings", "comfyui_starter_app", ""),
                                                   START_WAIT_SECONDS, &run.cancel())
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
