// `cropper crop --input_path P --output_path Q --x X --y Y --width W --height H`.

#include <climits>
#include <filesystem>
#include <stdexcept>

#include "core/base/platform.h"
#include "core/base/values.h"
#include "core/commands/execute.h"
#include "core/commands/registry.h"
#include "engines/commands/headless_run.h"
#include "engines/cropper/crop.h"

namespace qmr {

namespace {

namespace fs = std::filesystem;

int coordinate(const Json& parameters, const char* name)
{
    const long long value = require_whole_number(parameters.value(name, Json()), name);
    if (value < INT_MIN || value > INT_MAX) {
        throw std::invalid_argument("Out of range for " + std::string(name) + ": " + std::to_string(value));
    }
    return static_cast<int>(value);
}

CommandResult crop_command(SettingsStore&, const std::string& action, const Json& parameters)
{
    const fs::path input = platform::path_of_utf8(parameter_text(parameters.value("input_path", Json())));
    const fs::path output = platform::path_of_utf8(parameter_text(parameters.value("output_path", Json())));
    // Installed first, so that a stop at any moment is answered.
    HeadlessRun run;
    std::error_code error;
    if (!fs::is_regular_file(input, error)) {
        return CommandResult::failure("cropper", action, "Input file not found: " + platform::display_path(input));
    }
    // In 64 bits: a position near the int limit plus a width never wraps.
    const CropBox box{coordinate(parameters, "x"), coordinate(parameters, "y"), coordinate(parameters, "width"),
                      coordinate(parameters, "height")};
    run.check_stop();
    crop_image_file(input, output, box);
    CommandResult result =
        CommandResult::ok("cropper", action, "Cropped image output: " + platform::display_path(output));
    result.output_files = {platform::display_path(output)};
    return result;
}

const CommandRegistration CROP("cropper", "crop", crop_command);

}  // namespace

}  // namespace qmr
