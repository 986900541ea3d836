// `encode_merge run --source_folder F [--title T --width W --height H --fps N
// --cross_x N --truncate N --audio_path P --brand B --brand_intro_mode M]`:
// the tab's merge without the window. (`encode_merge prepare` needs no engine
// and stays in the core.)

#include "core/base/platform.h"
#include "core/commands/overrides.h"
#include "core/commands/registry.h"
#include "engines/commands/headless_run.h"
#include "engines/encode_merge/encode_merge.h"

namespace qmr {

namespace {

CommandResult merge_run_command(SettingsStore& settings, const std::string& action, const Json& parameters)
{
    const Json section = section_with_overrides(settings, "encode_merge", parameters);
    const MergeJob job = merge_job_from_section(section);
    HeadlessRun run;
    const MergeResult merged = run_encode_merge(job, run.context());
    const std::string path = platform::display_path(merged.path);
    CommandResult result = CommandResult::ok("encode_merge", action, "Complete: " + path);
    result.output_files = {path};
    result.data["output_path"] = path;
    result.data["width"] = merged.verified.width;
    result.data["height"] = merged.verified.height;
    result.data["fps"] = merged.verified.fps;
    result.data["duration"] = merged.verified.duration;
    result.data["has_audio"] = merged.verified.has_audio;
    result.data["logs"] = run.lines();
    return result;
}

const CommandRegistration MERGE_RUN("encode_merge", "run", merge_run_command);

}  // namespace

}  // namespace qmr
