// `interpolate run --path P [--mode File|Folder --speed_percent N --fps N
// --width N --height N]`: the tab's retiming run without the window.

#include <stdexcept>

#include "core/base/platform.h"
#include "core/base/values.h"
#include "core/commands/overrides.h"
#include "core/commands/registry.h"
#include "engines/commands/headless_run.h"
#include "engines/interpolate/interpolate.h"

namespace qmr {

namespace {

// Speed and frame rate are real numbers even where their saved defaults
// (100, 30) look whole, so they are laid over the section here rather than
// by the default's type, which would refuse or cut "66.667".
constexpr const char* REAL_KEYS[] = {"speed_percent", "fps"};

Json run_values(const SettingsStore& settings, const Json& parameters)
{
    Json whole_typed = parameters.is_object() ? parameters : Json::object();
    for (const char* key : REAL_KEYS) {
        whole_typed.erase(key);
    }
    Json section = section_with_overrides(settings, "interpolate", whole_typed);
    for (const char* key : REAL_KEYS) {
        if (parameters.is_object() && parameters.contains(key)) {
            section[key] = require_real_number(parameters[key], key);
        }
    }
    if (parameters.is_object() && parameters.contains("mode")) {
        const std::string mode = text_value(parameters["mode"]);
        if (mode != MODE_FILE && mode != MODE_FOLDER) {
            throw std::invalid_argument("Not a source type for mode: " + mode + " (File or Folder)");
        }
    }
    return section;
}

CommandResult interpolate_run_command(SettingsStore& settings, const std::string& action, const Json& parameters)
{
    const InterpolateJob job = interpolate_job_from_section(run_values(settings, parameters));
    HeadlessRun run;
    const InterpolateResult done = run_pipeline(job, run.context());
    CommandResult result = CommandResult::ok("interpolate", action, done.message);
    for (const auto& output : done.outputs) {
        result.output_files.push_back(platform::display_path(output));
    }
    result.data["output_folder"] = platform::display_path(done.folder);
    result.data["output_files"] = result.output_files;
    result.data["logs"] = run.lines();
    return result;
}

const CommandRegistration INTERPOLATE_RUN("interpolate", "run", interpolate_run_command);

}  // namespace

}  // namespace qmr
