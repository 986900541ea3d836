// `encode_merge prepare --source_folder F`: points the Encode Merge tab at a
// folder. It stays in the core: it needs nothing but the settings.

#include <filesystem>

#include "core/base/platform.h"
#include "core/commands/command_result.h"
#include "core/commands/execute.h"
#include "core/commands/registry.h"
#include "core/config/settings.h"

namespace qmr {

namespace {

CommandResult prepare_command(SettingsStore& settings, const std::string& action, const Json& parameters)
{
    const std::string folder = parameter_text(parameters.value("source_folder", Json()));
    std::error_code error;
    if (!std::filesystem::is_directory(platform::path_of_utf8(folder), error)) {
        return CommandResult::failure("encode_merge", action, "Source folder not found: " + folder);
    }
    settings.set("encode_merge", "source_folder", folder);
    CommandResult result = CommandResult::ok("encode_merge", action, "Encode/Merge source folder prepared.");
    result.updated_settings["encode_merge.source_folder"] = folder;
    return result;
}

const CommandRegistration PREPARE("encode_merge", "prepare", prepare_command);

}  // namespace

}  // namespace qmr
