#pragma once

#include <filesystem>

namespace qmr {

// Answers where assets and tools are. Stateless: any instance will do. The
// shipped assets are read where the layout keeps them (the install, for an
// installed copy); brand kits and LoRA files are the user's own and lie in the
// resources folder. The tool lookups look at the disk on every call, so a
// tool dropped into the resources `bin` folder while the program runs is used
// from the next call on.
class ResourceLocator {
public:
    std::filesystem::path icon_originals_dir() const;
    std::filesystem::path icon_15px_dir() const;
    std::filesystem::path icon_25px_dir() const;
    std::filesystem::path icon_15px(const std::string& name) const;
    std::filesystem::path icon_25px(const std::string& name) const;
    std::filesystem::path splash_dir() const;
    std::filesystem::path splash_image() const;
    std::filesystem::path overlays_dir() const;
    std::filesystem::path openpose_3d_dir() const;
    std::filesystem::path openpose_3d_entrypoint() const;
    std::filesystem::path openpose_3d_output_dir() const;
    std::filesystem::path openpose_3d_saved_poses_dir() const;
    std::filesystem::path comfyui_assets_dir() const;
    std::filesystem::path comfyui_workflows_dir() const;
    std::filesystem::path comfyui_loras_dir() const;
    std::filesystem::path ffmpeg() const;
    std::filesystem::path ffprobe() const;

    bool operator==(const ResourceLocator&) const = default;
};

// The resources `bin` copy, then the platform's fallback folder, then the bare
// name for the system's search path.
std::filesystem::path find_tool(const std::filesystem::path& bundled, const std::string& base);

}  // namespace qmr
