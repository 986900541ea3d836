/*
 * Installs a workflow and two LoRA files from the program's resources into a ComfyUI folder.
 * provision_wan22_assets checks the root, then walks a table of source and destination pairs and
 * records each one as installed, existing, missing or failed. The copying goes through copy_whole,
 * which reports trouble by throwing; the loop turns that into an error entry, so the remaining
 * files still get their turn.
 */
#include "core/comfyui/assets.h"

#include <random>
#include <system_error>

#include "core/base/platform.h"
#include "core/config/resources.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

// Copies through a temporary file beside the destination and renames it into
// place, so that a copy that breaks off never leaves a partial file that a
// later call would take for an installed one.
void copy_whole(const fs::path& source, const fs::path& destination)
{
    // One engine per thread, so concurrent copies share no generator state. Its number, 0 to
    // 999999, makes it unlikely that two copies pick the same temporary name.
    static thread_local std::mt19937 engine{std::random_device{}()};
    const fs::path partial = destination.parent_path() / (platform::utf8_of(destination.filename()) + ".partial-" +
                                                          std::to_string(engine() % 1000000));
    std::error_code error;
    fs::copy_file(source, partial, fs::copy_options::overwrite_existing, error);
    // Each step runs only while error is clear, so a failed copy skips the rename and the
    // destination name never appears for it.
    if (!error) {
        fs::last_write_time(partial, fs::last_write_time(source, error), error);
    }
    if (!error) {
        fs::permissions(partial, fs::status(source, error).permissions(), error);
    }
    if (!error) {
        // Another copy may have arrived meanwhile; it is kept.
        if (fs::exists(destination)) {
            fs::remove(partial);
            return;
        }
        fs::rename(partial, destination, error);
    }
    if (error) {
        // A separate code keeps the cleanup from overwriting the failure that is about to be
        // thrown.
        std::error_code ignored;
        fs::remove(partial, ignored);
        throw fs::filesystem_error(error.message(), source, destination, error);
    }
}

}  // namespace

ProvisionResult provision_wan22_assets(const std::string& comfyui_root)
{
    ProvisionResult result;
    const fs::path root = platform::path_of_utf8(comfyui_root);
    std::error_code error;
    if (comfyui_root.empty() || !fs::is_directory(root, error)) {
        result.errors.push_back("Configured ComfyUI root folder was not found.");
        return result;
    }
    const ResourceLocator locator;
    const std::vector<std::pair<fs::path, fs::path>> assets = {
        {locator.comfyui_workflows_dir() / WAN22_WORKFLOW_FILE,
         root / "user" / "default" / "workflows" / WAN22_WORKFLOW_FILE},
        {locator.comfyui_loras_dir() / WAN22_HIGH_NOISE_LORA, root / "models" / "loras" / WAN22_HIGH_NOISE_LORA},
        {locator.comfyui_loras_dir() / WAN22_LOW_NOISE_LORA, root / "models" / "loras" / WAN22_LOW_NOISE_LORA},
    };
    for (const auto& [source, destination] : assets) {
        if (!fs::is_regular_file(source, error)) {
            result.missing_bundled.push_back(platform::utf8_of(source.filename()));
            continue;
        }
        // symlink_status does not follow links, so a link whose target is gone also counts as
        // existing and stays untouched.
        if (fs::exists(fs::symlink_status(destination, error))) {
            result.existing.push_back(destination);
            continue;
        }
        try {
            fs::create_directories(destination.parent_path());
            copy_whole(source, destination);
            result.installed.push_back(destination);
        } catch (const std::exception& failure) {
            result.errors.push_back(platform::utf8_of(destination.filename()) + ": " + failure.what());
        }
    }
    return result;
}

}  // namespace qmr
