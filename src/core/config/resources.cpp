/*
 * Joins fixed folder and file names onto the process-wide layout(), so an answer follows whichever
 * roots that layout was built from. Most lookups only compose a path and do not check that
 * anything is there; the entry page and the two tools are chosen by probing the disk through
 * is_file.
 */
#include "core/config/resources.h"

#include <system_error>

#include "core/base/platform.h"
#include "core/config/paths.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

// The error_code overload makes a missing or unreachable path count as not a file instead of
// throwing, so the callers can simply move on to their next candidate.
bool is_file(const fs::path& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

}  // namespace

fs::path ResourceLocator::icon_originals_dir() const { return layout().ASSETS_DIR / "icons" / "originals"; }
fs::path ResourceLocator::icon_15px_dir() const { return layout().ASSETS_DIR / "icons" / "15px"; }
fs::path ResourceLocator::icon_25px_dir() const { return layout().ASSETS_DIR / "icons" / "25px"; }
// The name is taken as UTF-8, whatever narrow encoding the platform uses for paths.
fs::path ResourceLocator::icon_15px(const std::string& name) const { return icon_15px_dir() / fs::u8path(name); }
fs::path ResourceLocator::icon_25px(const std::string& name) const { return icon_25px_dir() / fs::u8path(name); }
fs::path ResourceLocator::splash_dir() const { return layout().ASSETS_DIR / "splash"; }
fs::path ResourceLocator::splash_image() const { return splash_dir() / "quillmore-splash.png"; }
// Brand kits are made by the user, so they live with the user's assets; an
// installed copy links its built-in kit's picture there.
fs::path ResourceLocator::overlays_dir() const { return layout().USER_ASSETS_DIR / "overlays"; }
fs::path ResourceLocator::openpose_3d_dir() const { return layout().ASSETS_DIR / "openpose_3d"; }

fs::path ResourceLocator::openpose_3d_entrypoint() const
{
    // The pinned page wins when it exists; otherwise the page directly in the folder is returned
    // without a check.
    const fs::path pinned = openpose_3d_dir() / "upstream_v0.1.23" / "index.html";
    return is_file(pinned) ? pinned : openpose_3d_dir() / "index.html";
}

fs::path ResourceLocator::openpose_3d_output_dir() const { return layout().OUTPUT_DIR / "openpose_3d"; }
fs::path ResourceLocator::openpose_3d_saved_poses_dir() const { return layout().SAVED_POSES_DIR / "openpose_3d"; }
fs::path ResourceLocator::comfyui_assets_dir() const { return layout().ASSETS_DIR / "comfyui"; }
fs::path ResourceLocator::comfyui_workflows_dir() const { return comfyui_assets_dir() / "workflows"; }
// The LoRA files are not shipped: the user puts them among their own assets.
fs::path ResourceLocator::comfyui_loras_dir() const { return layout().USER_ASSETS_DIR / "comfyui" / "loras"; }

fs::path find_tool(const fs::path& bundled, const std::string& base)
{
    if (is_file(bundled)) {
        return bundled;
    }
    if (const auto fallback = platform::tool_fallback_dir()) {
        const fs::path candidate = *fallback / platform::executable_name(base);
        if (is_file(candidate)) {
            return candidate;
        }
    }
    // Nothing was found on disk, so the bare name goes back unchecked, and a missing tool shows
    // only when it is started.
    return fs::path(base);
}

fs::path ResourceLocator::ffmpeg() const { return find_tool(layout().FFMPEG_PATH, "ffmpeg"); }
fs::path ResourceLocator::ffprobe() const { return find_tool(layout().FFPROBE_PATH, "ffprobe"); }

}  // namespace qmr
