#include "core/config/paths.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/base/platform.h"

#ifdef _WIN32
#include <io.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

// Where an installed copy's shipped data lies, seen from the folder of its
// program: set by the build from the install folders (cmake/Package.cmake).
#ifndef QMR_INSTALLED_DATA_RELATIVE
#define QMR_INSTALLED_DATA_RELATIVE "../../share/quillmore"
#endif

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

fs::path app_root(const std::optional<fs::path>& executable, const std::optional<std::string>& root_override)
{
    const auto override_text = live_override(root_override);
    if (override_text && !override_text->empty()) {
        fs::path root = fs::absolute(fs::u8path(*override_text)).lexically_normal();
        // "/y/z/.." normalises to "/y/": keep the folder's own name last.
        return root.has_filename() || root == root.root_path() ? root : root.parent_path();
    }
    const fs::path folder = fs::absolute(live_executable(executable)).parent_path();
    return is_resources_folder_name(folder) ? folder.parent_path() : folder;
}

fs::path resources_dir(const std::optional<fs::path>& executable, const std::optional<std::string>& root_override)
{
    const fs::path folder = fs::absolute(live_executable(executable)).parent_path();
    if (is_resources_folder_name(folder)) {
        return folder;
    }
    return app_root(executable, root_override) / RESOURCES_FOLDER_NAME;
}

std::optional<fs::path> xdg_data_home(const std::optional<std::string>& xdg_data_home_value,
                                      const std::optional<std::string>& home)
{
    // The XDG rule: a relative value is invalid and is ignored.
    if (xdg_data_home_value && !xdg_data_home_value->empty()) {
        const fs::path given = platform::path_of_utf8(*xdg_data_home_value);
        if (given.is_absolute()) {
            return given.lexically_normal();
        }
    }
    if (home && !home->empty()) {
        const fs::path given = platform::path_of_utf8(*home);
        if (given.is_absolute()) {
            return (given / ".local" / "share").lexically_normal();
        }
    }
    return std::nullopt;
}

namespace {

fs::path live_user_data_home()
{
#ifdef _WIN32
    for (const char* name : {"LOCALAPPDATA", "APPDATA"}) {
        const auto value = platform::environment(name);
        if (value && !value->empty()) {
            return platform::path_of_utf8(*value);
        }
    }
    return {};
#else
    if (auto found = xdg_data_home(platform::environment("XDG_DATA_HOME"), platform::environment("HOME"))) {
        return *found;
    }
    // A service or `env -i` may start us without HOME: ask the user database.
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_dir && *entry->pw_dir) {
        return fs::path(entry->pw_dir) / ".local" / "share";
    }
    return {};
#endif
}

}  // namespace

bool folder_is_writable(const fs::path& folder)
{
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        return false;
    }
#ifdef _WIN32
    return ::_waccess(folder.c_str(), 2) == 0;
#else
    return ::access(folder.c_str(), W_OK) == 0;
#endif
}

std::optional<fs::path> installed_data_dir(const fs::path& executable)
{
    const fs::path data =
        (fs::absolute(executable).parent_path() / fs::u8path(QMR_INSTALLED_DATA_RELATIVE)).lexically_normal();
    std::error_code error;
    if (fs::is_directory(data / "assets", error)) {
        return data;
    }
    return std::nullopt;
}

RootFacts live_root_facts()
{
    RootFacts facts;
    facts.executable = platform::executable_path();
    facts.root_override = platform::environment("QMR_APP_ROOT");
    facts.installed_data = installed_data_dir(facts.executable);
    facts.program_folder_writable = folder_is_writable(app_root(facts.executable, std::string()));
    facts.user_data_home = live_user_data_home();
    return facts;
}

Roots choose_roots(const RootFacts& facts)
{
    Roots roots;
    const std::string override_text = facts.root_override.value_or(std::string());
    // The folder of a program that is not installed: its own resources folder
    // holds the shipped assets.
    const fs::path beside_program = resources_dir(facts.executable, std::string());
    if (override_text.empty() && (facts.installed_data || !facts.program_folder_writable)) {
        if (facts.user_data_home.empty()) {
            throw std::runtime_error("Cannot find a folder for Quillmore's data: set HOME or XDG_DATA_HOME.");
        }
        roots.kind = DataLayout::per_user;
        roots.app_root = facts.user_data_home / USER_DATA_FOLDER_NAME;
        roots.resources_dir = roots.app_root / RESOURCES_FOLDER_NAME;
        roots.shipped_assets = facts.installed_data ? *facts.installed_data / "assets" : beside_program / "assets";
        return roots;
    }
    roots.kind = DataLayout::portable;
    roots.app_root = app_root(facts.executable, override_text);
    roots.resources_dir = resources_dir(facts.executable, override_text);
    // An installed copy given a root of its own still reads its shipped assets
    // where they were installed.
    roots.shipped_assets = facts.installed_data ? *facts.installed_data / "assets" : roots.resources_dir / "assets";
    return roots;
}

Layout make_layout(const Roots& roots)
{
    Layout l = make_layout(roots.app_root, roots.resources_dir);
    l.ASSETS_DIR = roots.shipped_assets;
    l.DATA_LAYOUT = roots.kind;
    return l;
}

Layout make_layout(const fs::path& a, const fs::path& r)
{
    Layout l;
    l.APP_ROOT = a;
    l.RESOURCES_DIR = r;
    l.SRC_DIR = r / "src";
    l.ASSETS_DIR = r / "assets";
    l.USER_ASSETS_DIR = r / "assets";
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
        current_layout = std::make_unique<Layout>(make_layout(choose_roots(live_root_facts())));
    }
    return *current_layout;
}

namespace {

// The layout whose folders were made in this run: every save asks for them,
// and nineteen folder checks per keystroke in a path field add up.
std::unique_ptr<Layout> ensured_layout;
std::mutex ensured_mutex;
// The folders of the layout that a file stood in the way of, at the last
// making.
std::vector<fs::path> blocked_folders;
std::mutex blocked_mutex;

bool same_roots(const Layout& a, const Layout& b)
{
    return a.APP_ROOT == b.APP_ROOT && a.RESOURCES_DIR == b.RESOURCES_DIR && a.ASSETS_DIR == b.ASSETS_DIR;
}

// Links each shipped brand picture into the user's brand kit folder. A link
// of ours that points elsewhere (an older install) is pointed here again; a
// file of the user's own with the same name is left alone. Failures only
// cost the built-in kit its picture, so they are not raised.
void link_shipped_overlays(const fs::path& shipped, const fs::path& own)
{
    std::error_code error;
    for (fs::directory_iterator it(shipped, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (!it->is_regular_file(ignored)) {
            continue;
        }
        const fs::path link = own / it->path().filename();
        const fs::file_status status = fs::symlink_status(link, ignored);
        if (fs::is_symlink(status)) {
            if (fs::read_symlink(link, ignored) == it->path()) {
                continue;
            }
            fs::remove(link, ignored);
        } else if (fs::exists(status)) {
            continue;
        }
        fs::create_symlink(it->path(), link, ignored);
    }
}

}  // namespace

void use_layout_for_tests(const Layout& given)
{
    {
        std::lock_guard lock(ensured_mutex);
        ensured_layout.reset();
    }
    std::lock_guard lock(layout_mutex);
    current_layout = std::make_unique<Layout>(given);
}

void reload_layout_for_tests() { use_layout_for_tests(make_layout(choose_roots(live_root_facts()))); }

void make_resource_dirs(const Layout& l)
{
    const fs::path& r = l.RESOURCES_DIR;
    const fs::path& a = l.APP_ROOT;
    // The shipped asset folders are made only where the assets are kept
    // beside the state; an installed copy reads them from the install.
    const bool shipped_here = l.ASSETS_DIR == l.USER_ASSETS_DIR;
    const fs::path none;
    const fs::path folders[] = {
        r,
        shipped_here ? r / "assets" / "icons" / "originals" : none,
        shipped_here ? r / "assets" / "icons" / "15px" : none,
        shipped_here ? r / "assets" / "icons" / "25px" : none,
        shipped_here ? r / "assets" / "splash" : none,
        l.USER_ASSETS_DIR / "overlays",
        shipped_here ? r / "assets" / "openpose_3d" : none,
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
    std::vector<fs::path> blocked;
    for (const fs::path& folder : folders) {
        if (folder.empty()) {
            continue;
        }
        try {
            fs::create_directories(folder);
        } catch (const fs::filesystem_error& error) {
            // A file where a folder belongs stops only the commands that use
            // that folder (they name it through require_state_folder); the
            // other folders are still made.
            if (error.code() != std::errc::file_exists && error.code() != std::errc::not_a_directory) {
                throw;
            }
            blocked.push_back(folder);
        }
    }
    {
        std::lock_guard lock(blocked_mutex);
        blocked_folders = std::move(blocked);
    }
    if (!shipped_here) {
        link_shipped_overlays(l.ASSETS_DIR / "overlays", l.USER_ASSETS_DIR / "overlays");
    }
}

void require_state_folder(const fs::path& folder)
{
    ensure_resource_dirs();
    std::error_code error;
    if (fs::is_directory(folder, error)) {
        return;
    }
    // The folder itself or one of its parents may be the file in the way.
    fs::path in_the_way = folder;
    for (fs::path at = folder; !at.empty() && at != at.parent_path(); at = at.parent_path()) {
        const fs::file_status status = fs::status(at, error);
        if (fs::exists(status) && !fs::is_directory(status)) {
            in_the_way = at;
            break;
        }
    }
    throw StateFolderError(platform::display_path(in_the_way) +
                           " is a file where Quillmore keeps a folder: move or remove it, then try again.");
}

std::vector<fs::path> blocked_state_folders()
{
    std::lock_guard lock(blocked_mutex);
    return blocked_folders;
}

void ensure_resource_dirs()
{
    const Layout& l = layout();
    std::lock_guard lock(ensured_mutex);
    if (ensured_layout && same_roots(*ensured_layout, l)) {
        return;
    }
    make_resource_dirs(l);
    ensured_layout = std::make_unique<Layout>(l);
}

}  // namespace qmr
