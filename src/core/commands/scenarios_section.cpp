/*
 * Handles the load and save actions of the scenarios section and enters both handlers in the
 * registry through static registrations. Load reads a project from disk, remembers its path in the
 * settings and returns its content; save writes a new project that carries only a name. Neither
 * handler catches exceptions, so a failed read or write passes to the caller.
 */
#include "core/base/platform.h"
#include "core/commands/command_result.h"
#include "core/commands/execute.h"
#include "core/commands/registry.h"
#include "core/config/settings.h"
#include "core/scenarios/scenario.h"

namespace qmr {

namespace {

namespace fs = std::filesystem;

// `scenarios load --path F` and `scenarios save [--path F] [--name N]`; `run`
// needs the engines.
CommandResult load_command(SettingsStore& settings, const std::string& action, const Json& parameters)
{
    {
        ScenarioProject project =
            load_scenario(platform::path_of_utf8(parameter_text(parameters.value("path", Json()))));
        // Set only after load_scenario has returned: a load that throws leaves the remembered path
        // as it was.
        settings.set("scenarios", "last_scenario_path", project.current_path);
        CommandResult result = CommandResult::ok("scenarios", action, "Loaded scenario: " + project.name);
        result.data = project.to_dict();
        return result;
    }
}

CommandResult save_command(SettingsStore&, const std::string& action, const Json& parameters)
{
    ScenarioProject project;
    const std::string name = parameter_text(parameters.value("name", Json()));
    project.name = name.empty() ? UNTITLED_SCENARIO : name;
    const std::string path = parameter_text(parameters.value("path", Json()));
    // An empty or absent path becomes nullopt, which leaves the place to save_scenario; the path
    // it returns is the one reported.
    const fs::path written =
        save_scenario(project, path.empty() ? std::nullopt : std::optional<fs::path>(platform::path_of_utf8(path)));
    CommandResult result = CommandResult::ok("scenarios", action, "Saved scenario: " + platform::display_path(written));
    result.output_files = {platform::display_path(written)};
    return result;
}

const CommandRegistration LOAD("scenarios", "load", load_command);
const CommandRegistration SAVE("scenarios", "save", save_command);

}  // namespace

}  // namespace qmr
