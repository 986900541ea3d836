// `image_effect apply --input_path P --output_path Q [--saturation N ...]`.

#include <filesystem>

#include "core/base/platform.h"
#include "core/base/values.h"
#include "core/commands/execute.h"
#include "core/commands/registry.h"
#include "engines/commands/headless_run.h"
#include "engines/image_effect/image_effects.h"
#include "engines/images/image_files.h"

namespace qmr {

namespace {

namespace fs = std::filesystem;

// An effect value: absent, empty or false is 0, a bare flag is 1, text must
// hold a number.
double effect_number(const Json& parameters, const char* name)
{
    const auto found = parameters.find(name);
    if (found == parameters.end() || found->is_null()) {
        return 0;
    }
    if (found->is_string() && trimmed_text(found->get_ref<const std::string&>()).empty()) {
        return 0;
    }
    return require_real_number(*found, name);
}

CommandResult apply_command(SettingsStore&, const std::string& action, const Json& parameters)
{
    const fs::path input = platform::path_of_utf8(parameter_text(parameters.value("input_path", Json())));
    const fs::path output = platform::path_of_utf8(parameter_text(parameters.value("output_path", Json())));
    // Installed first, so that a stop at any moment is answered.
    HeadlessRun run;
    std::error_code error;
    if (!fs::is_regular_file(input, error)) {
        return CommandResult::failure("image_effect", action, "Input file not found: " + platform::display_path(input));
    }
    EffectValues values;
    values.saturation = effect_number(parameters, "saturation");
    values.noise = effect_number(parameters, "noise");
    values.contrast = effect_number(parameters, "contrast");
    values.brightness = effect_number(parameters, "brightness");
    values.bloom = effect_number(parameters, "bloom");
    values.red = effect_number(parameters, "red");
    values.green = effect_number(parameters, "green");
    values.blue = effect_number(parameters, "blue");
    // As apply_effects, with a look at the stop between the steps: the
    // output is written whole or not at all, never left half-made.
    QImage image = read_rgb_image(input);
    run.check_stop();
    image = apply_effects_to_image(image, values);
    run.check_stop();
    if (output.has_parent_path()) {
        fs::create_directories(output.parent_path());
    }
    write_image(image, output);
    CommandResult result =
        CommandResult::ok("image_effect", action, "Image effect output: " + platform::display_path(output));
    result.output_files = {platform::display_path(output)};
    return result;
}

const CommandRegistration APPLY("image_effect", "apply", apply_command);

}  // namespace

}  // namespace qmr
