#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/base/platform.h"
#include "core/config/paths.h"
#include "core/config/resources.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

struct RootCase {
    const char* name;
    const char* executable;
    bool packaged;
    std::optional<std::string> override_root;
    const char* app_root;
    const char* resources;
};

void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }

class RootRules : public ::testing::TestWithParam<RootCase> {};

TEST_P(RootRules, FindsBothRoots)
{
    const RootCase& c = GetParam();
    EXPECT_EQ(app_root(fs::path(c.executable), c.packaged, c.override_root), fs::path(c.app_root));
    EXPECT_EQ(resources_dir(fs::path(c.executable), c.packaged, c.override_root), fs::path(c.resources));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RootRules,
    ::testing::Values(
        RootCase{"beside_program", "/opt/q/quillmore", true, "", "/opt/q", "/opt/q/QMR resources"},
        RootCase{"inside_resources_folder_any_case", "/x/QMR Resources/quillmore", true, "", "/x", "/x/QMR Resources"},
        RootCase{"override_wins_for_root", "/opt/q/quillmore", true, "/y", "/y", "/y/QMR resources"},
        RootCase{"resources_folder_beats_override", "/x/qmr resources/quillmore", true, "/y", "/y", "/x/qmr resources"},
        RootCase{"override_is_normalised", "/opt/q/quillmore", true, "/y/./z/..", "/y", "/y/QMR resources"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RootRules, DevelopmentLayoutSitsAboveTheSourceFolder)
{
    const fs::path expected = source_root().parent_path();
    EXPECT_EQ(app_root(fs::path("/anything/quillmore"), false, ""), expected);
    EXPECT_EQ(resources_dir(fs::path("/x/QMR resources/quillmore"), false, ""), expected / "QMR resources");
    EXPECT_EQ(app_root(fs::path("/anything/quillmore"), false, "/y"), fs::path("/y"));
}

TEST(RootRules, RelativeOverrideIsMadeAbsolute)
{
    EXPECT_EQ(app_root(fs::path("/opt/q/quillmore"), true, "rel"), fs::current_path() / "rel");
}

class Layout : public test::TempRootTest {};

TEST_F(Layout, OverrideFromTheEnvironmentPlacesEveryPath)
{
    const auto& l = layout();
    EXPECT_EQ(l.APP_ROOT, root());
    EXPECT_EQ(l.RESOURCES_DIR, resources());
    EXPECT_EQ(l.SETTINGS_PATH, resources() / "config" / "settings.json");
    EXPECT_EQ(l.DEV_MODE_MARKER_PATH, resources() / "config" / "development_mode.local");
    EXPECT_EQ(l.ORGANIZER_CACHE_DIR, root() / "output" / ".cache" / "organizer_thumbnails");
    EXPECT_EQ(l.FFMPEG_PATH, resources() / "bin" / platform::executable_name("ffmpeg"));
}

TEST_F(Layout, EnsureResourceDirsMakesExactlyTheLayoutFolders)
{
    ensure_resource_dirs();
    ensure_resource_dirs();  // a second call finds everything in place
    std::vector<std::string> made;
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
        if (entry.is_directory()) {
            made.push_back(fs::relative(entry.path(), root()).generic_string());
        }
    }
    std::sort(made.begin(), made.end());
    const std::vector<std::string> expected = {
        "QMR resources",
        "QMR resources/assets",
        "QMR resources/assets/icons",
        "QMR resources/assets/icons/15px",
        "QMR resources/assets/icons/25px",
        "QMR resources/assets/icons/originals",
        "QMR resources/assets/openpose_3d",
        "QMR resources/assets/overlays",
        "QMR resources/assets/splash",
        "QMR resources/bin",
        "QMR resources/build",
        "QMR resources/config",
        "QMR resources/logs",
        "QMR resources/saved_poses",
        "QMR resources/saved_poses/openpose_3d",
        "QMR resources/scenario_runs",
        "QMR resources/scenarios",
        "output",
        "output/.cache",
        "output/.cache/organizer_thumbnails",
        "output/openpose_3d",
        "output/scenarios",
        "output/scenarios/joined",
        "output/scenarios/last_frames",
    };
    EXPECT_EQ(made, expected);
}

TEST_F(Layout, EnsureResourceDirsReportsAFolderItCannotMake)
{
    test::write_text(resources() / "config", "a file where a folder belongs");
    EXPECT_THROW(ensure_resource_dirs(), fs::filesystem_error);
}

TEST_F(Layout, ToolLookupLooksAtTheDiskOnEveryCall)
{
    ResourceLocator locator;
    EXPECT_EQ(locator.ffmpeg(), fs::path("ffmpeg"));
    EXPECT_EQ(locator.ffprobe(), fs::path("ffprobe"));
    test::write_text(layout().FFMPEG_PATH, "#!/bin/sh\n");
    EXPECT_EQ(locator.ffmpeg(), layout().FFMPEG_PATH);
    EXPECT_EQ(locator.ffprobe(), fs::path("ffprobe"));
}

TEST_F(Layout, OpenPoseEntrypointPrefersThePinnedCopy)
{
    ResourceLocator locator;
    EXPECT_EQ(locator.openpose_3d_entrypoint(), resources() / "assets" / "openpose_3d" / "index.html");
    const fs::path pinned = resources() / "assets" / "openpose_3d" / "upstream_v0.1.23" / "index.html";
    test::write_text(pinned, "<html></html>");
    EXPECT_EQ(locator.openpose_3d_entrypoint(), pinned);
    EXPECT_EQ(locator.splash_image(), resources() / "assets" / "splash" / "quillmore-splash.png");
    EXPECT_EQ(locator.icon_25px("play.png"), resources() / "assets" / "icons" / "25px" / "play.png");
    EXPECT_EQ(locator.comfyui_loras_dir(), resources() / "assets" / "comfyui" / "loras");
    EXPECT_EQ(locator.openpose_3d_output_dir(), root() / "output" / "openpose_3d");
    EXPECT_TRUE(locator == ResourceLocator());
}

}  // namespace
}  // namespace qmr
