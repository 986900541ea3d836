// `encode_brand run --video_path P [--brand B --include_logo 0|1
// --include_watermark 0|1 --is_3d 0|1]`: the tab's branding run without the
// window.

#include "core/base/platform.h"
#include "core/commands/overrides.h"
#include "core/commands/registry.h"
#include "engines/commands/headless_run.h"
#include "engines/encode_brand/encode_brand.h"

namespace qmr {

namespace {

// Lays the parameters over the saved section, builds the job from that and hands it to the
// pipeline with the run's context. Nothing is caught here, so a bad value or a stopped run leaves
// as an exception and yields no result.
CommandResult brand_run_command(SettingsStore& settings, const std::string& action, const Json& parameters)
{
    const Json section = section_with_overrides(settings, "encode_brand", parameters);
    const BrandJob job = brand_job_from_section(section);
    // A stop that was held back while the job was being read is picked up by this constructor,
    // which sets the cancel flag before the pipeline starts.
    HeadlessRun run;
    const auto output = run_brand_pipeline(job, run.context());
    CommandResult result = CommandResult::ok("encode_brand", action, "Complete: " + platform::display_path(output));
    result.output_files = {platform::display_path(output)};
    result.data["output_path"] = platform::display_path(output);
    result.data["logs"] = run.lines();
    return result;
}

const CommandRegistration BRAND_RUN("encode_brand", "run", brand_run_command);

}  // namespace

}  // namespace qmr
