#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qmr {

// The application root that the user sees. An override (the argument, or
// QMR_APP_ROOT when none is passed) wins; a packaged program lives in its
// executable's folder, or that folder's parent when it is named
// "QMR resources"; a development layout sits above the folder holding `src`.
std::filesystem::path app_root(const std::optional<std::filesystem::path>& executable = std::nullopt,
                               std::optional<bool> packaged = std::nullopt,
                               const std::optional<std::string>& root_override = std::nullopt);

// The resources folder: the executable's own folder when a packaged program
// lies in one named "QMR resources" (whatever the override), otherwise
// app_root()/"QMR resources".
std::filesystem::path resources_dir(const std::optional<std::filesystem::path>& executable = std::nullopt,
                                    std::optional<bool> packaged = std::nullopt,
                                    const std::optional<std::string>& root_override = std::nullopt);

// Whether this build runs as the packaged program. Every built executable
// does; the development layout exists for the rule's sake and its tests.
bool is_packaged();

// The folder that holds this program's source `src` folder.
std::filesystem::path source_root();

// Every folder and file the system derives from its two roots.
struct Layout {
    std::filesystem::path APP_ROOT;
    std::filesystem::path RESOURCES_DIR;
    std::filesystem::path SRC_DIR;
    std::filesystem::path ASSETS_DIR;
    std::filesystem::path CONFIG_DIR;
    std::filesystem::path LOG_DIR;
    std::filesystem::path BIN_DIR;
    std::filesystem::path BUILD_DIR;
    std::filesystem::path OUTPUT_DIR;
    std::filesystem::path ORGANIZER_CACHE_DIR;
    std::filesystem::path SAVED_POSES_DIR;
    std::filesystem::path SCENARIOS_DIR;
    std::filesystem::path SCENARIO_RUNS_DIR;
    std::filesystem::path SETTINGS_PATH;
    std::filesystem::path DEV_MODE_MARKER_PATH;
    std::filesystem::path FFMPEG_PATH;
    std::filesystem::path FFPROBE_PATH;
};

inline constexpr const char* LAUNCHER_READY_EVENT = "Local\\QuillmoreReady";
inline constexpr const char* RESOURCES_FOLDER_NAME = "QMR resources";

Layout make_layout(const std::filesystem::path& app_root, const std::filesystem::path& resources_dir);

// The layout of this process, computed from the live values at first use and
// fixed from then on.
const Layout& layout();

// Computes the layout anew from the environment. Only for test programs that
// point QMR_APP_ROOT at a fresh folder per test.
void reload_layout_for_tests();

// Creates the 19 folders of the layout in their fixed order, with parents;
// existing ones are fine. Once they were made for a layout, later calls in
// the same run return at once. Throws std::filesystem::filesystem_error on
// failure.
void ensure_resource_dirs();

}  // namespace qmr
