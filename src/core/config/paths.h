#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qmr {

// The application root that the user sees. An override (the argument, or
// QMR_APP_ROOT when none is passed) wins; otherwise the program lives in its
// executable's folder, or that folder's parent when it is named
// "QMR resources".
std::filesystem::path app_root(const std::optional<std::filesystem::path>& executable = std::nullopt,
                               const std::optional<std::string>& root_override = std::nullopt);

// The resources folder: the executable's own folder when the program lies
// in one named "QMR resources" (whatever the override), otherwise
// app_root()/"QMR resources".
std::filesystem::path resources_dir(const std::optional<std::filesystem::path>& executable = std::nullopt,
                                    const std::optional<std::string>& root_override = std::nullopt);

// Where the program keeps its state. Portable: beside the program, or under
// QMR_APP_ROOT. Per user: a copy whose folder the user cannot write, or one
// installed as a package, keeps its state in the user's data folder
// ("Quillmore" there, laid out as a portable root) and reads the assets it
// ships where they were installed.
enum class DataLayout { portable, per_user };

// What the choice of the roots rests on: read from the running system by
// live_root_facts, given by tests.
struct RootFacts {
    std::filesystem::path executable;
    std::optional<std::string> root_override;
    // Whether this user may write the folder that holds the program (the
    // application root of the portable layout).
    bool program_folder_writable = true;
    // The shipped data folder of an installed copy (the one holding
    // "assets"); nothing when the program does not run from an install.
    std::optional<std::filesystem::path> installed_data;
    // The user's data folder: $XDG_DATA_HOME, else ~/.local/share.
    std::filesystem::path user_data_home;
};

struct Roots {
    DataLayout kind = DataLayout::portable;
    std::filesystem::path app_root;
    std::filesystem::path resources_dir;
    // Where the shipped assets are read; never written by the program.
    std::filesystem::path shipped_assets;
};

inline constexpr const char* USER_DATA_FOLDER_NAME = "Quillmore";

// The roots for the given facts: the override wins (portable there); an
// installed copy or a program folder that is not writable gives the per-user
// layout; otherwise the portable layout beside the program.
Roots choose_roots(const RootFacts& facts);

// The facts of this process: its executable, QMR_APP_ROOT, whether the
// program's folder is writable, whether it runs from an install, and the
// user's data folder.
RootFacts live_root_facts();

// The data folder of an installed copy whose program is `executable`
// (<prefix>/share/quillmore beside <prefix>/lib/quillmore), when it holds the
// shipped assets.
std::optional<std::filesystem::path> installed_data_dir(const std::filesystem::path& executable);

// The user's data folder by the XDG rule: XDG_DATA_HOME when it is an
// absolute path, else HOME/.local/share; nothing when neither is usable.
std::optional<std::filesystem::path> xdg_data_home(const std::optional<std::string>& xdg_data_home_value,
                                                   const std::optional<std::string>& home);

// Whether this process may create files in `folder` (false when it does not
// exist). The superuser may write almost anywhere.
bool folder_is_writable(const std::filesystem::path& folder);

// Every folder and file the system derives from its two roots.
struct Layout {
    std::filesystem::path APP_ROOT;
    std::filesystem::path RESOURCES_DIR;
    std::filesystem::path SRC_DIR;
    // The shipped assets, read in place: R/"assets" in the portable layout,
    // the install's assets folder for an installed copy.
    std::filesystem::path ASSETS_DIR;
    // R/"assets": the asset folders the user adds to (brand kits, LoRA files).
    // The same folder as ASSETS_DIR in the portable layout of a build.
    std::filesystem::path USER_ASSETS_DIR;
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
    DataLayout DATA_LAYOUT = DataLayout::portable;
};

inline constexpr const char* LAUNCHER_READY_EVENT = "Local\\QuillmoreReady";
inline constexpr const char* RESOURCES_FOLDER_NAME = "QMR resources";

Layout make_layout(const std::filesystem::path& app_root, const std::filesystem::path& resources_dir);
Layout make_layout(const Roots& roots);

// The layout of this process, computed from the live values at first use and
// fixed from then on.
const Layout& layout();

// Computes the layout anew from the environment. Only for test programs that
// point QMR_APP_ROOT at a fresh folder per test.
void reload_layout_for_tests();

// Makes `given` the layout of this process. Only for tests of a layout that
// the test machine's own facts would not give.
void use_layout_for_tests(const Layout& given);

// Creates the 19 folders of the layout in their fixed order, with parents;
// existing ones are fine. Once they were made for a layout, later calls in
// the same run return at once. Throws std::filesystem::filesystem_error on
// failure, except where a file stands in a folder's place: that folder is
// left out (blocked_state_folders) and the others are made.
void ensure_resource_dirs();

// A state folder that cannot be used because a file is in its place.
class StateFolderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// For a command that needs one of the layout's folders: returns when it is a
// folder, else throws StateFolderError naming the file in the way.
void require_state_folder(const std::filesystem::path& folder);

// The layout's folders that a file stood in the way of when they were made.
std::vector<std::filesystem::path> blocked_state_folders();

// Creates the folders of `l`. Where the shipped assets are read from another
// folder (an installed copy), only the asset folder the user adds to is
// made, and each shipped brand picture is linked into it, so that the
// built-in brand kit is found beside the user's own. Throws
// std::filesystem::filesystem_error when a folder cannot be made.
void make_resource_dirs(const Layout& l);

}  // namespace qmr
