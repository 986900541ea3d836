// `duplicate_speed_up run --folder_path F [--duplicates N --speed_up N
// --final N --final_speed N]` and `duplicate_speed_up revert --folder_path F`:
// the tab's run and Revert without the window.

#include "core/base/platform.h"
#include "core/base/values.h"
#include "core/commands/overrides.h"
#include "core/commands/registry.h"
#include "engines/commands/headless_run.h"
#include "engines/duplicate_speed_up/duplicate_speed_up.h"

namespace qmr {

namespace {

Json shown_paths(const std::vector<std::filesystem::path>& paths)
{
    Json list = Json::array();
    for (const auto& path : paths) {
        list.push_back(platform::display_path(path));
    }
    return list;
}

CommandResult run_command(SettingsStore& settings, const std::string& action, const Json& parameters)
{
    HeadlessRun run;
    const Json section = section_with_overrides(settings, "duplicate_speed_up", parameters);
    const DuplicateJob job = duplicate_job_from_section(section);
    const DuplicateOutcome outcome = run_duplicate_speed_up(job, run.context());
    CommandResult result = CommandResult::ok("duplicate_speed_up", action, outcome.message);
    for (const auto& path : outcome.written) {
        result.output_files.push_back(platform::display_path(path));
    }
    result.data["numbered"] = shown_paths(outcome.numbered);
    result.data["written"] = shown_paths(outcome.written);
    result.data["logs"] = run.lines();
    return result;
}

CommandResult revert_command(SettingsStore& settings, const std::string& action, const Json& parameters)
{
    // A stop waits for the renaming to finish: Revert is short, and half of
    // it would leave the folder between two states.
    HeadlessRun run;
    const Json section = section_with_overrides(settings, "duplicate_speed_up", parameters);
    const auto folder = platform::path_of_utf8(trimmed_text(text_value(section.value("folder_path", Json("")))));
    const RevertOutcome outcome = revert_duplicate_speed_up(folder);
    if (!outcome.mapping_found) {
        return CommandResult::failure("duplicate_speed_up", action, outcome.message);
    }
    CommandResult result = CommandResult::ok("duplicate_speed_up", action, outcome.message);
    for (const auto& path : outcome.restored) {
        result.output_files.push_back(platform::display_path(path));
    }
    result.data["restored"] = shown_paths(outcome.restored);
    result.data["removed"] = shown_paths(outcome.removed);
    result.data["kept_numbered"] = shown_paths(outcome.kept_numbered);
    result.data["ignored_mapping_lines"] = outcome.ignored_lines;
    return result;
}

const CommandRegistration RUN("duplicate_speed_up", "run", run_command);
const CommandRegistration REVERT("duplicate_speed_up", "revert", revert_command);

}  // namespace

}  // namespace qmr
