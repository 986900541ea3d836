// `scenarios run --path F [--dry_run]`: the runner needs the ComfyUI client.

#include <stdexcept>

#include "core/base/platform.h"
#include "core/base/text.h"
#include "core/commands/execute.h"
#include "core/commands/registry.h"
#include "core/scenarios/scenario.h"
#include "engines/commands/headless_run.h"
#include "engines/scenarios/scenario_runner.h"

namespace qmr {

namespace {

CommandResult scenarios_run_command(SettingsStore& settings, const std::string& action, const Json& parameters)
{
    const ScenarioProject project =
        load_scenario(platform::path_of_utf8(parameter_text(parameters.value("path", Json()))));
    const auto dry = parameters.find("dry_run");
    const std::string dry_text = dry == parameters.end() ? std::string() : lower_ascii(parameter_text(*dry));
    const bool dry_run = dry_text == "1" || dry_text == "true" || dry_text == "yes";
    // A stop ends the run the way the tab's "Stop" does.
    HeadlessRun stop;
    std::vector<std::string> lines;
    ScenarioRunResult run;
    try {
        run = ScenarioRunner(settings).run(
            project, stop.cancel(), [&lines](const std::string& line) { lines.push_back(line); },
            [](int, const std::string&) {}, dry_run);
    } catch (const std::exception&) {
        // Whatever step the stop ended, it is answered as every command's is.
        if (stop.cancel().is_set()) {
            throw std::runtime_error("Process cancelled.");
        }
        throw;
    }
    CommandResult result =
        CommandResult::ok("scenarios", action, dry_run ? "Scenario dry run complete." : "Scenario complete.");
    result.output_files = run.joined_outputs;
    result.warnings = run.warnings;
    result.data["metadata_path"] = run.metadata_path;
    result.data["logs"] = lines;
    return result;
}

const CommandRegistration SCENARIOS_RUN("scenarios", "run", scenarios_run_command);

}  // namespace

}  // namespace qmr
