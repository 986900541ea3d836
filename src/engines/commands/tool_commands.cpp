#include "engines/commands/tool_commands.h"

#include "engines/comfyui/client.h"
#include "core/commands/execute.h"
#include "core/base/platform.h"
#include "core/config/settings.h"
#include "engines/image_effect/image_effects.h"
#include "core/scenarios/scenario.h"
#include "engines/scenarios/scenario_runner.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace qmr {

namespace {

CommandResult comfyui_command(SettingsStore& settings, const std::string& action)
{
    const ComfyUIClient client(settings.get_string("settings", "comfyui_api_url", DEFAULT_COMFYUI_API_URL));
    const ComfyUIStatus status = action == "start"
                                     ? client.start_if_needed(settings.get_string("settings", "comfyui_starter_app", ""))
                                     : client.status();
    CommandResult result = status.reachable ? CommandResult::ok("comfyui", action, status.message)
                                            : CommandResult::failure("comfyui", action, status.message);
    result.data = status.to_json();
    return result;
}

namespace fs = std::filesystem;

// An effect value: absent, empty or false is 0, a bare flag is 1, text must
// hold a number.
double effect_number(const Json& parameters, const char* name)
{
    const auto found = parameters.find(name);
    if (found == parameters.end() || found->is_null()) {
        return 0;
    }
    if (found->is_boolean()) {
        return found->get<bool>() ? 1 : 0;
    }
    if (found->is_number()) {
        return found->get<double>();
    }
    const std::string text = parameter_text(*found);
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return 0;
    }
    const std::string trimmed = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    char* end = nullptr;
    const double value = std::strtod(trimmed.c_str(), &end);
    if (end != trimmed.c_str() + trimmed.size() || !std::isfinite(value)) {
        throw std::invalid_argument("Not a number for " + std::string(name) + ": " + text);
    }
    return value;
}

int whole_number(const Json& parameters, const char* name)
{
    const std::string text = parameter_text(parameters.value(name, Json()));
    const auto first = text.find_first_not_of(" \t");
    const std::string trimmed =
        first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t") - first + 1);
    const char* begin = trimmed.c_str() + (trimmed.rfind('+', 0) == 0 ? 1 : 0);
    int value = 0;
    const auto [end, error] = std::from_chars(begin, trimmed.c_str() + trimmed.size(), value);
    if (trimmed.empty() || error != std::errc() || end != trimmed.c_str() + trimmed.size()) {
        throw std::invalid_argument("Not a whole number for " + std::string(name) + ": " + text);
    }
    return value;
}

fs::path path_parameter(const Json& parameters, const char* name)
{
    return platform::path_of_utf8(parameter_text(parameters.value(name, Json())));
}

CommandResult image_effect_command(const std::string& action, const Json& parameters)
{
    const fs::path input = path_parameter(parameters, "input_path");
    const fs::path output = path_parameter(parameters, "output_path");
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
    apply_effects(input, output, values);
    CommandResult result = CommandResult::ok("image_effect", action, "Image effect output: " + platform::display_path(output));
    result.output_files = {platform::display_path(output)};
    return result;
}

CommandResult crop_command(const std::string& action, const Json& parameters)
{
    const fs::path input = path_parameter(parameters, "input_path");
    const fs::path output = path_parameter(parameters, "output_path");
    std::error_code error;
    if (!fs::is_regular_file(input, error)) {
        return CommandResult::failure("cropper", action, "Input file not found: " + platform::display_path(input));
    }
    const int x = whole_number(parameters, "x");
    const int y = whole_number(parameters, "y");
    const int width = whole_number(parameters, "width");
    const int height = whole_number(parameters, "height");
    if (width <= 0 || height <= 0) {
        throw std::invalid_argument("The crop width and height must be above 0.");
    }
    if (output.has_parent_path() && !fs::is_directory(output.parent_path(), error)) {
        throw std::runtime_error("Cannot write " + platform::display_path(output) + ": its folder does not exist.");
    }
    // Parts of the box outside the picture come out as zero-valued pixels,
    // in the picture's own pixel format.
    const QImage cut = read_image(input).copy(QRect(x, y, width, height));
    if (cut.isNull()) {
        throw std::runtime_error("The crop box of " + std::to_string(width) + " x " + std::to_string(height) +
                                 " pixels is too large.");
    }
    write_image(cut, output);
    CommandResult result = CommandResult::ok("cropper", action, "Cropped image output: " + platform::display_path(output));
    result.output_files = {platform::display_path(output)};
    return result;
}

CommandResult scenario_run_command(SettingsStore& settings, const std::string& action, const Json& parameters)
{
    const ScenarioProject project = load_scenario(path_parameter(parameters, "path"));
    const auto dry = parameters.find("dry_run");
    std::string dry_text = dry == parameters.end() ? std::string() : parameter_text(*dry);
    std::transform(dry_text.begin(), dry_text.end(), dry_text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool dry_run = dry_text == "1" || dry_text == "true" || dry_text == "yes";
    const CancelFlag never;
    std::vector<std::string> lines;
    const ScenarioRunResult run = ScenarioRunner(settings).run(
        project, never, [&lines](const std::string& line) { lines.push_back(line); }, [](int, const std::string&) {},
        dry_run);
    CommandResult result =
        CommandResult::ok("scenarios", action, dry_run ? "Scenario dry run complete." : "Scenario complete.");
    result.output_files = run.joined_outputs;
    result.data["metadata_path"] = run.metadata_path;
    result.data["logs"] = lines;
    return result;
}

}  // namespace

CommandResult execute_tool_command(SettingsStore& settings, const std::string& section, const std::string& action,
                                   const Json& parameters)
{
    if (section == "comfyui") {
        return comfyui_command(settings, action);
    }
    if (section == "image_effect") {
        return image_effect_command(action, parameters);
    }
    if (section == "cropper") {
        return crop_command(action, parameters);
    }
    if (section == "scenarios" && action == "run") {
        return scenario_run_command(settings, action, parameters);
    }
    return CommandResult::failure(section, action, "Command is registered but not implemented.");
}

}  // namespace qmr
