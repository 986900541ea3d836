#include "core/config/paths.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/base/platform.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

bool is_resources_folder_name(const fs::path& folder)
{
    std::string name = folder.filename().string();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name == "qmr resources";
}

fs::path live_executable(const std::optional<fs::path>& executable)
{
    return executable ? *executable : platform::executable_path();
}

std::optional<std::string> live_override(const std::optional<std::string>& root_override)
{
    return root_override ? root_override : platform::environment("QMR_APP_ROOT");
}

}  // namespace

bool is_packaged() { return true; }

fs::path source_root() { return fs::path(QMR_SOURCE_ROOT); }

fs::path app_root(const std::optional<fs::path>& executable, std::optional<bool> packaged,
                  const std::optional<std::string>& root_override)
{
    const auto override_text = live_override(root_override);
    if (override_text && !override_text->empty()) {
        fs::path root = fs::absolute(fs::u8path(*override_text)).lexically_normal();
        // "/y/z/.." normalises to "/y/": keep the folder's own name last.
        return root.has_filename() || root == root.root_path() ? root : root.parent_path();
    }
    if (packaged.value_or(is_packaged())) {
        const fs::path folder = fs::absolute(live_executable(executable)).parent_path();
        return is_resources_folder_name(folder) ? folder.parent_path() : folder;
    }
    // Development: the source `src` folder lies in the resources folder, whose
    // parent is the application root.
    return source_root().parent_path();
}

fs::path resources_dir(const std::optional<fs::path>& executable, std::optional<bool> packaged,
                       const std::optional<std::string>& root_override)
{
    if (packaged.value_or(is_packaged())) {
        const fs::path folder = fs::absolute(live_executable(executable)).parent_path();
        if (is_resources_folder_name(folder)) {
            return folder;
        }
    }
    return app_root(executable, packaged, root_override) / RESOURCES_FOLDER_NAME;
}

Layout make_layout(const fs::path& a, const fs::path& r)
{
    Layout l;
    l.APP_ROOT = a;
    l.RESOURCES_DIR = r;
    l.SRC_DIR = r / "src";
    l.ASSETS_DIR = r / "assets";
    l.CONFIG_DIR = r / "config";
    l.LOG_DIR = r / "logs";
    l.BIN_DIR = r / "bin";
    l.BUILD_DIR = r / "build";
    l.OUTPUT_DIR = a / "output";
    l.ORGANIZER_CACHE_DIR = a / "output" / ".cache" / "organizer_thumbnails";
    l.SAVED_POSES_DIR = r / "saved_poses";
    l.SCENARIOS_DIR = r / "scenarios";
    l.SCENARIO_RUNS_DIR = r / "scenario_runs";
    l.SETTINGS_PATH = r / "config" / "settings.json";
    l.DEV_MODE_MARKER_PATH = r / "config" / "development_mode.local";
    l.FFMPEG_PATH = r / "bin" / platform::executable_name("ffmpeg");
    l.FFPROBE_PATH = r / "bin" / platform::executable_name("ffprobe");
    return l;
}

namespace {

std::mutex layout_mutex;
std::unique_ptr<Layout> current_layout;

}  // namespace

const Layout& layout()
{
    std::lock_guard lock(layout_mutex);
    if (!current_layout) {
        current_layout = std::make_unique<Layout>(make_layout(app_root(), resources_dir()));
    }
    return *current_layout;
}

void reload_layout_for_tests()
{
    std::lock_guard lock(layout_mutex);
    current_layout = std::make_unique<Layout>(make_layout(app_root(), resources_dir()));
}

void ensure_resource_dirs()
{
    const Layout& l = layout();
    const fs::path& r = l.RESOURCES_DIR;
    const fs::path& a = l.APP_ROOT;
    const fs::path folders[] = {
        r,
        r / "assets" / "icons" / "originals",
        r / "assets" / "icons" / "15px",
        r / "assets" / "icons" / "25px",
        r / "assets" / "splash",
        r / "assets" / "overlays",
        r / "assets" / "openpose_3d",
        r / "config",
        r / "logs",
        r / "bin",
        r / "build",
        a / "output" / "openpose_3d",
        a / "output" / ".cache" / "organizer_thumbnails",
        a / "output" / "scenarios",
        a / "output" / "scenarios" / "last_frames",
        a / "output" / "scenarios" / "joined",
        r / "saved_poses" / "openpose_3d",
        r / "scenarios",
        r / "scenario_runs",
    };
    for (const fs::path& folder : folders) {
        fs::create_directories(folder);
    }
}

}  // namespace qmr
