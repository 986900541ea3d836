/*
 * Checks how the program picks the folders for its own state and for its shipped assets, from path
 * rules up to real folders on disk. The table-driven suites feed in made-up paths and compare the
 * paths that come back. The fixture-based tests work on a layout shared by the whole process: a
 * fixture puts it in place first, then layout(), ensure_resource_dirs(), ResourceLocator and
 * SettingsStore read it without being handed it. Questions that depend on permissions are asked in
 * a child process under another user, which can hand back no more than one string.
 */
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/platform.h"
#include "core/config/paths.h"
#include "core/config/resources.h"
#include "core/config/settings.h"
#include "file_faults.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// An override_root of "" is expected to act like none at all: the first row passes "" and still
// gets /opt/q, the folder of the executable.
struct RootCase {
    const char* name;
    const char* executable;
    std::optional<std::string> override_root;
    const char* app_root;
    const char* resources;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RootCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }

class RootRules : public ::testing::TestWithParam<RootCase> {};

// Both functions get the same two inputs, yet the resources folder does not simply hang below the
// root. In the row resources_folder_beats_override the root is /y while the resources stay in
// /x/qmr resources, where the program itself lies.
TEST_P(RootRules, FindsBothRoots)
{
    const RootCase& c = GetParam();
    EXPECT_EQ(app_root(fs::path(c.executable), c.override_root), fs::path(c.app_root));
    EXPECT_EQ(resources_dir(fs::path(c.executable), c.override_root), fs::path(c.resources));
}

// The last row asks for more than lexical normalisation: std::filesystem turns "/y/./z/.." into
// "/y/" with a trailing slash, and a path comparison tells that apart from the expected "/y". The
// lambda gives the rows their test names, so a name must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RootRules,
    ::testing::Values(
        RootCase{"beside_program", "/opt/q/quillmore", "", "/opt/q", "/opt/q/QMR resources"},
        RootCase{"inside_resources_folder_any_case", "/x/QMR Resources/quillmore", "", "/x", "/x/QMR Resources"},
        RootCase{"override_wins_for_root", "/opt/q/quillmore", "/y", "/y", "/y/QMR resources"},
        RootCase{"resources_folder_beats_override", "/x/qmr resources/quillmore", "/y", "/y", "/x/qmr resources"},
        RootCase{"override_is_normalised", "/opt/q/quillmore", "/y/./z/..", "/y", "/y/QMR resources"}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST may share the name RootRules with the fixture class, because the table's tests are
// registered under "Cases/RootRules".
TEST(RootRules, RelativeOverrideIsMadeAbsolute)
{
    // The expected path is built from the current folder, so the test holds wherever it is
    // started.
    EXPECT_EQ(app_root(fs::path("/opt/q/quillmore"), "rel"), fs::current_path() / "rel");
}

// The fields from executable to installed_data are the input, and those from kind on are the
// expected result. The user's data folder is the same for the whole table and is therefore set in
// the test body.
struct LayoutCase {
    const char* name;
    const char* executable;
    std::optional<std::string> override_root;
    bool writable;
    std::optional<std::string> installed_data;
    DataLayout kind;
    const char* app_root;
    const char* resources;
    const char* shipped_assets;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class LayoutChoice : public ::testing::TestWithParam<LayoutCase> {};

// The facts are filled in by hand, so a row can describe a read-only medium or an installed copy
// without either existing on the machine that runs the tests.
TEST_P(LayoutChoice, PlacesStateAndShippedAssets)
{
    const LayoutCase& c = GetParam();
    RootFacts facts;
    facts.executable = c.executable;
    facts.root_override = c.override_root;
    facts.program_folder_writable = c.writable;
    // With no value in the row the fact stays unset, which keeps "not an installed copy" apart
    // from an install at some odd path.
    if (c.installed_data) {
        facts.installed_data = fs::path(*c.installed_data);
    }
    facts.user_data_home = "/home/ann/.local/share";
    const Roots roots = choose_roots(facts);
    EXPECT_EQ(roots.kind, c.kind);
    EXPECT_EQ(roots.app_root, fs::path(c.app_root));
    EXPECT_EQ(roots.resources_dir, fs::path(c.resources));
    EXPECT_EQ(roots.shipped_assets, fs::path(c.shipped_assets));
}

constexpr auto PORTABLE = DataLayout::portable;
constexpr auto PER_USER = DataLayout::per_user;

// The rows fix an order of precedence. A non-empty override gives the portable layout, even over a
// read-only folder. Otherwise an install gives the per-user layout, even where the folder is
// writable, and failing both, writability decides. Shipped assets follow their own rule: an
// install supplies them whatever the override says, so with root /y they still come from
// /usr/share/quillmore/assets.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayoutChoice,
    ::testing::Values(
        LayoutCase{"build_folder_keeps_state_beside_the_program", "/src/build/quillmore", std::nullopt, true,
                   std::nullopt, PORTABLE, "/src/build", "/src/build/QMR resources", "/src/build/QMR resources/assets"},
        LayoutCase{"read_only_folder_keeps_state_per_user", "/media/q/quillmore", std::nullopt, false, std::nullopt,
                   PER_USER, "/home/ann/.local/share/Quillmore", "/home/ann/.local/share/Quillmore/QMR resources",
                   "/media/q/QMR resources/assets"},
        LayoutCase{"read_only_resources_folder_is_read_in_place", "/media/q/QMR Resources/quillmore", "", false,
                   std::nullopt, PER_USER, "/home/ann/.local/share/Quillmore",
                   "/home/ann/.local/share/Quillmore/QMR resources", "/media/q/QMR Resources/assets"},
        LayoutCase{"installed_copy_reads_the_install", "/usr/lib/quillmore/quillmore", std::nullopt, false,
                   "/usr/share/quillmore", PER_USER, "/home/ann/.local/share/Quillmore",
                   "/home/ann/.local/share/Quillmore/QMR resources", "/usr/share/quillmore/assets"},
        // The superuser may write /usr/lib/quillmore, but that is the package's.
        LayoutCase{"installed_copy_stays_per_user_for_the_superuser", "/usr/lib/quillmore/quillmore", std::nullopt,
                   true, "/usr/share/quillmore", PER_USER, "/home/ann/.local/share/Quillmore",
                   "/home/ann/.local/share/Quillmore/QMR resources", "/usr/share/quillmore/assets"},
        LayoutCase{"override_wins_over_a_read_only_folder", "/media/q/quillmore", "/y", false, std::nullopt, PORTABLE,
                   "/y", "/y/QMR resources", "/y/QMR resources/assets"},
        LayoutCase{"override_of_an_installed_copy_still_reads_the_install", "/usr/lib/quillmore/quillmore", "/y", false,
                   "/usr/share/quillmore", PORTABLE, "/y", "/y/QMR resources", "/usr/share/quillmore/assets"},
        LayoutCase{"empty_override_is_none", "/usr/lib/quillmore/quillmore", "", false, "/usr/share/quillmore",
                   PER_USER, "/home/ann/.local/share/Quillmore", "/home/ann/.local/share/Quillmore/QMR resources",
                   "/usr/share/quillmore/assets"}),
    [](const auto& info) { return std::string(info.param.name); });

// No override is set and the folder is not writable, so the per-user layout is the one left, and
// user_data_home is deliberately not filled in.
TEST(LayoutChoice, PerUserLayoutWithoutAUserFolderSaysWhy)
{
    RootFacts facts;
    facts.executable = "/usr/lib/quillmore/quillmore";
    facts.program_folder_writable = false;
    // The exception is caught by hand because its exact text is part of the check: it has to tell
    // the user which variables to set.
    try {
        choose_roots(facts);
        // Reached when choose_roots returned normally; FAIL then leaves the test at once.
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Cannot find a folder for Quillmore's data: set HOME or XDG_DATA_HOME.");
    }
}

// An expected value of nullopt means that no data folder can be named, which the caller must be
// able to tell from a path.
struct DataHomeCase {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> expected;
};

void PrintTo(const DataHomeCase& c, std::ostream* os) { *os << c.name; }

class DataHome : public ::testing::TestWithParam<DataHomeCase> {};

TEST_P(DataHome, FollowsTheXdgRule)
{
    const DataHomeCase& c = GetParam();
    const auto found = xdg_data_home(c.xdg, c.home);
    // ASSERT rather than EXPECT: if a folder was expected and none was found, the test has to stop
    // before *found is read below.
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (c.expected) {
        EXPECT_EQ(*found, fs::path(*c.expected));
    }
}

// An empty or relative first value falls through to the home folder, and that must be absolute
// too. With "data" and /home/ann the answer is /home/ann/.local/share; with "ann" as the home
// there is no answer, rather than one that would change with the current folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataHome,
    ::testing::Values(DataHomeCase{"xdg_wins", "/data/ann", "/home/ann", "/data/ann"},
                      DataHomeCase{"relative_xdg_is_ignored", "data", "/home/ann", "/home/ann/.local/share"},
                      DataHomeCase{"empty_xdg_is_ignored", "", "/home/ann", "/home/ann/.local/share"},
                      DataHomeCase{"home_alone", std::nullopt, "/home/ann/", "/home/ann/.local/share"},
                      DataHomeCase{"relative_home_is_no_home", std::nullopt, "ann", std::nullopt},
                      DataHomeCase{"neither", std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A scratch folder that other users may enter (QTemporaryDir makes its
// folder for its owner alone).
class OpenTempDir {
public:
    // The resulting mode is 0755: group and others may list and enter the folder but not write to
    // it. A child running as another user can thus reach the subfolders, and each test decides
    // which of those it opens for writing.
    OpenTempDir()
    {
        path_ = fs::path(dir_.path().toStdString());
        fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    }
    // The reference and the folder behind it last as long as this object does.
    const fs::path& path() const { return path_; }

private:
    // Owns the folder on disk: its destructor deletes the folder with its contents, so tests need
    // no clean-up of their own.
    QTemporaryDir dir_;
    fs::path path_;
};

// Runs `action` in a child process as an ordinary user and returns its
// answer: the superuser may write any folder, so when the tests run as root
// the child becomes "nobody" first. Empty when the child cannot be made.
std::string as_ordinary_user(const std::function<std::string()>& action)
{
    // What the action does to the user id or the environment stays in the child, so the tests that
    // follow in this process are not affected.
    const std::string answer = test::answer_of_child([&]() -> std::string {
        // The order matters. Supplementary groups and the group id can be changed only while the
        // process is still privileged, so the user id goes last. The chain stops at the first call
        // that fails, and the child then reports that instead of running the action with too many
        // rights. When the tests do not run as root, none of the three calls is made.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            return "cannot become nobody";
        }
        // A changed user makes the process undumpable, which hides its own
        // /proc/self/exe from it.
        ::prctl(PR_SET_DUMPABLE, 1);
        // An exception cannot cross the process boundary, so it travels as text and shows up in
        // the caller's comparison.
        try {
            return action();
        } catch (const std::exception& error) {
            return std::string("exception: ") + error.what();
        }
    });
    // The callers compare with a non-empty text, so a child that could not be made fails the test
    // instead of passing unnoticed.
    return answer == "pipe failed" ? std::string() : answer;
}

TEST(WritableFolder, AnswersForThisUser)
{
    OpenTempDir dir;
    const fs::path open = dir.path() / "open";
    const fs::path closed = dir.path() / "closed";
    fs::create_directories(open);
    fs::create_directories(closed);
    // Set separately because create_directories creates with a mode cut by the umask, which
    // commonly takes write permission from others.
    fs::permissions(open, fs::perms::all);
    // Even the owner gets no write bit here. When the tests run as an ordinary user, the child is
    // the folder's owner and still has to be refused.
    fs::permissions(closed, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    test::write_text(dir.path() / "file", "x");
    // Asked directly in this process, which may be root. The closed folder is left out here, since
    // root could write to it in spite of its mode.
    EXPECT_TRUE(folder_is_writable(open));
    EXPECT_FALSE(folder_is_writable(dir.path() / "missing"));
    EXPECT_FALSE(folder_is_writable(dir.path() / "file"));
    // Each folder gives its name when writable and "-" when not, so the expected "open -" checks
    // both answers in one string.
    const std::string answer = as_ordinary_user([&] {
        return std::string(folder_is_writable(open) ? "open" : "-") + " " +
               (folder_is_writable(closed) ? "closed" : "-");
    });
    EXPECT_EQ(answer, "open -");
}

TEST(InstalledData, IsFoundBesideTheProgramFolderOfAnInstall)
{
    // Stands in for a prefix such as /usr, with the program in lib/quillmore and its data in
    // share/quillmore.
    OpenTempDir prefix;
    const fs::path program = prefix.path() / "lib" / "quillmore" / "quillmore";
    test::write_text(program, "");
    // The same program path has no answer now and has one after the data folder is made, so the
    // result depends on what is on disk and not on the shape of the path alone.
    EXPECT_EQ(installed_data_dir(program), std::nullopt);
    fs::create_directories(prefix.path() / "share" / "quillmore" / "assets");
    EXPECT_EQ(installed_data_dir(program), prefix.path() / "share" / "quillmore");
    // A build folder is no install.
    EXPECT_EQ(installed_data_dir(platform::executable_path()), std::nullopt);
}

// An ordinary user runs a program whose folder only root may write (this
// test program in its build folder, when the tests run as root): the state
// goes to the user's data folder, and the settings are saved there.
TEST(LiveLayout, ARootOwnedProgramFolderKeepsAnOrdinaryUsersStateInTheirDataFolder)
{
    // Without root the child would stay the same user, who may well own the build folder; the
    // layout would then be portable and the expectation below wrong.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run as another user whom the build folder refuses";
    }
    OpenTempDir dir;
    const fs::path home = dir.path() / "home";
    fs::create_directories(home);
    // The child is neither owner nor group member of this folder, yet it has to create .local
    // inside it.
    fs::permissions(home, fs::perms::all);
    const std::string answer = as_ordinary_user([&] {
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("QMR_APP_ROOT");
        // Comes after the environment changes because it works the layout out again from them.
        // Without it the child would go on with the layout inherited from the parent, which was
        // not worked out for this user or this home.
        reload_layout_for_tests();
        SettingsStore store;
        // Setting a value is expected to write the file at once and to make the folders it needs:
        // nothing here calls ensure_resource_dirs() or a separate save.
        store.set("window", "width", 1400);
        const auto& l = layout();
        // Four answers are joined with "|" because one string is what the child can return; a
        // mismatch then shows them side by side.
        return std::string(l.DATA_LAYOUT == DataLayout::per_user ? "per user" : "portable") + "|" +
               l.APP_ROOT.string() + "|" + (fs::is_regular_file(l.SETTINGS_PATH) ? "saved" : "not saved") + "|" +
               l.ASSETS_DIR.string();
    });
    const fs::path root = home / ".local" / "share" / "Quillmore";
    // The state moves to the user's folder, but the assets are still read beside the test program.
    EXPECT_EQ(answer, "per user|" + root.string() + "|saved|" +
                          (platform::executable_path().parent_path() / "QMR resources" / "assets").string());
    // Looked up again from the parent with a path written out by hand, so this does not lean on
    // the layout the child reported.
    EXPECT_TRUE(fs::is_regular_file(root / "QMR resources" / "config" / "settings.json"));
}

// Lists what lies below a folder as relative paths, with "/" after a folder and " -> target" after
// a link. Links are tested first because is_directory() follows them, and a link to a folder would
// otherwise pass for a real one.
std::vector<std::string> tree(const fs::path& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        found.push_back(entry.path().lexically_relative(folder).generic_string() +
                        (entry.is_symlink()     ? " -> " + fs::read_symlink(entry.path()).string()
                         : entry.is_directory() ? "/"
                                                : ""));
    }
    // Directory iteration has no fixed order. Sorting goes by byte value, which puts "QMR
    // resources" before "output" and ".cache" before "openpose_3d" in the expected lists.
    std::sort(found.begin(), found.end());
    return found;
}

// An installed copy: the shipped assets in an install folder, the state in
// the user's data folder.
class PerUserLayout : public ::testing::Test {
protected:
    // The shipped files are written before the layout is put in place. The test bodies can
    // therefore rely on both, and none of them has to build an install first.
    void SetUp() override
    {
        install_ = temp_.path() / "usr" / "share" / "quillmore";
        test::write_text(install_ / "assets" / "overlays" / "larkmoor.png", "png");
        test::write_text(install_ / "assets" / "icons" / "25px" / "play.png", "png");
        test::write_text(install_ / "assets" / "splash" / "quillmore-splash.png", "png");
        test::write_text(install_ / "assets" / "openpose_3d" / "index.html", "<html></html>");
        RootFacts facts;
        facts.executable = temp_.path() / "usr" / "lib" / "quillmore" / "quillmore";
        // Stated as a fact and not made true on disk, so the tests take the read-only path even
        // when they run as root.
        facts.program_folder_writable = false;
        facts.installed_data = install_;
        facts.user_data_home = temp_.path() / "home" / ".local" / "share";
        // Replaces the layout for the whole process until TearDown.
        use_layout_for_tests(make_layout(choose_roots(facts)));
    }

    // Runs while temp_ still exists, so the shared layout does not go on naming a folder that has
    // been deleted.
    void TearDown() override { reload_layout_for_tests(); }

    // Written out by hand instead of being read from layout(), so that the tests compare the
    // layout with something independent of it.
    fs::path user_root() const { return temp_.path() / "home" / ".local" / "share" / "Quillmore"; }
    fs::path user_resources() const { return user_root() / "QMR resources"; }
    fs::path shipped(const std::string& name) const { return install_ / "assets" / name; }

    // googletest makes a new fixture object for each test, so each one starts with a new, empty
    // folder.
    OpenTempDir temp_;
    fs::path install_;
};

TEST_F(PerUserLayout, MakesTheStateFoldersAndLeavesTheInstallAlone)
{
    // Taken before the calls, so that anything added to or removed from the install shows as a
    // difference.
    const std::vector<std::string> installed = tree(install_);
    // Called twice because the second run meets the folders and the link made by the first and
    // must accept them.
    ensure_resource_dirs();
    ensure_resource_dirs();
    EXPECT_EQ(tree(install_), installed);
    // What is missing matters as much as what is there: no icons, splash or openpose_3d folder
    // appears under assets, because those are read from the install. The overlays folder is made,
    // with a link to the shipped picture in it.
    const std::vector<std::string> expected = {
        "QMR resources/",
        "QMR resources/assets/",
        "QMR resources/assets/overlays/",
        "QMR resources/assets/overlays/larkmoor.png -> " + shipped("overlays/larkmoor.png").string(),
        "QMR resources/bin/",
        "QMR resources/build/",
        "QMR resources/config/",
        "QMR resources/logs/",
        "QMR resources/saved_poses/",
        "QMR resources/saved_poses/openpose_3d/",
        "QMR resources/scenario_runs/",
        "QMR resources/scenarios/",
        "output/",
        "output/.cache/",
        "output/.cache/organizer_thumbnails/",
        "output/openpose_3d/",
        "output/scenarios/",
        "output/scenarios/joined/",
        "output/scenarios/last_frames/",
    };
    EXPECT_EQ(tree(user_root()), expected);
}

TEST_F(PerUserLayout, ShippedAssetsAreReadFromTheInstallAndTheUsersOwnFromTheDataFolder)
{
    const ResourceLocator locator;
    EXPECT_EQ(locator.icon_25px("play.png"), shipped("icons/25px/play.png"));
    EXPECT_EQ(locator.splash_image(), shipped("splash/quillmore-splash.png"));
    EXPECT_EQ(locator.openpose_3d_entrypoint(), shipped("openpose_3d/index.html"));
    // SetUp ships no workflows folder, so the locator is expected to name the place without
    // checking that it exists.
    EXPECT_EQ(locator.comfyui_workflows_dir(), shipped("comfyui/workflows"));
    // Unlike the icons and the splash picture, overlays are looked up on the user's side, where
    // links to the shipped ones stand beside the user's own.
    EXPECT_EQ(locator.overlays_dir(), user_resources() / "assets" / "overlays");
    EXPECT_EQ(locator.comfyui_loras_dir(), user_resources() / "assets" / "comfyui" / "loras");
    EXPECT_EQ(locator.openpose_3d_saved_poses_dir(), user_resources() / "saved_poses" / "openpose_3d");
    EXPECT_EQ(locator.openpose_3d_output_dir(), user_root() / "output" / "openpose_3d");
    EXPECT_EQ(layout().SETTINGS_PATH, user_resources() / "config" / "settings.json");
    EXPECT_EQ(layout().FFMPEG_PATH, user_resources() / "bin" / "ffmpeg");
    SettingsStore store;
    store.set("window", "width", 1400);
    // Read through a second store object, so the value cannot come from the memory of the first.
    EXPECT_EQ(SettingsStore().get("window", "width"), 1400);
}

TEST_F(PerUserLayout, BuiltInBrandPictureLinkFollowsTheInstallAndSparesTheUsersOwnFile)
{
    const fs::path overlays = user_resources() / "assets" / "overlays";
    fs::create_directories(overlays);
    // A link left by an install elsewhere is pointed at this one; a picture of
    // the user's own under a shipped name stays.
    fs::create_symlink("/old/place/larkmoor.png", overlays / "larkmoor.png");
    // SetUp ships just one overlay, so a second is added here to clash with the user's file of the
    // same name.
    test::write_text(shipped("overlays/watermark.png"), "shipped");
    test::write_text(overlays / "watermark.png", "mine");
    ensure_resource_dirs();
    // read_symlink returns the text of the link without following it, so this shows where the link
    // points and not merely that it works.
    EXPECT_EQ(fs::read_symlink(overlays / "larkmoor.png"), shipped("overlays/larkmoor.png"));
    EXPECT_FALSE(fs::is_symlink(overlays / "watermark.png"));
    EXPECT_EQ(test::read_text(overlays / "watermark.png"), "mine");
}

// Here state and assets share one tree: root() is the application folder and resources() the
// resources folder inside it.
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

// Only folders are collected, so files do not count. The list is compared whole, and a folder too
// many fails the test just as a missing one does. Unlike the per-user layout, this one includes
// the icons, splash and openpose_3d folders.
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

// A file where a folder belongs stops only what needs that folder: the
// others are made, and the one in the way is named when it is asked for.
TEST_F(Layout, EnsureResourceDirsMakesTheOthersAndNamesAFileInTheWay)
{
    // Both files are put in place before the folders are made. One blocks a single folder; the
    // other blocks a whole branch.
    test::write_text(resources() / "config", "a file where a folder belongs");
    test::write_text(root() / "output", "another");
    ASSERT_NO_THROW(ensure_resource_dirs());
    EXPECT_TRUE(fs::is_directory(resources() / "logs"));
    EXPECT_TRUE(fs::is_directory(resources() / "scenarios"));
    // Counted by folder that cannot be had, not by file in the way: two files account for six
    // entries.
    EXPECT_EQ(blocked_state_folders().size(), 6u);  // config, and the five under output
    EXPECT_NO_THROW(require_state_folder(layout().LOG_DIR));
    // Pairs the folder asked for with the path the message must name. For the thumbnail cache that
    // is output, two levels further up, because that is what the user has to move.
    for (const auto& [folder, named] : {std::pair{layout().CONFIG_DIR, resources() / "config"},
                                        std::pair{layout().ORGANIZER_CACHE_DIR, root() / "output"}}) {
        try {
            require_state_folder(folder);
            // ADD_FAILURE does not leave the function, so the second pair is still tried.
            ADD_FAILURE() << "no error for " << folder;
        } catch (const StateFolderError& error) {
            EXPECT_EQ(std::string(error.what()),
                      named.string() + " is a file where Quillmore keeps a folder: move or remove it, then try again.");
        }
    }
    // The file in the way is the user's and must come through with its contents unchanged.
    EXPECT_EQ(test::read_text(resources() / "config"), "a file where a folder belongs");
}

TEST_F(Layout, ToolLookupLooksAtTheDiskOnEveryCall)
{
    ResourceLocator locator;
    // With no file in the bin folder the answer is the bare program name and not a path.
    EXPECT_EQ(locator.ffmpeg(), fs::path("ffmpeg"));
    EXPECT_EQ(locator.ffprobe(), fs::path("ffprobe"));
    test::write_text(layout().FFMPEG_PATH, "#!/bin/sh\n");
    // The same locator object gives a new answer once the file exists, so nothing may be
    // remembered between calls. Each tool is looked up by itself: ffprobe still gets its bare
    // name.
    EXPECT_EQ(locator.ffmpeg(), layout().FFMPEG_PATH);
    EXPECT_EQ(locator.ffprobe(), fs::path("ffprobe"));
}

TEST_F(Layout, OpenPoseEntrypointPrefersThePinnedCopy)
{
    ResourceLocator locator;
    // The unversioned folder is the fallback for as long as the pinned copy is not on disk.
    EXPECT_EQ(locator.openpose_3d_entrypoint(), resources() / "assets" / "openpose_3d" / "index.html");
    const fs::path pinned = resources() / "assets" / "openpose_3d" / "upstream_v0.1.23" / "index.html";
    test::write_text(pinned, "<html></html>");
    EXPECT_EQ(locator.openpose_3d_entrypoint(), pinned);
    EXPECT_EQ(locator.splash_image(), resources() / "assets" / "splash" / "quillmore-splash.png");
    EXPECT_EQ(locator.icon_25px("play.png"), resources() / "assets" / "icons" / "25px" / "play.png");
    EXPECT_EQ(locator.comfyui_loras_dir(), resources() / "assets" / "comfyui" / "loras");
    EXPECT_EQ(locator.openpose_3d_output_dir(), root() / "output" / "openpose_3d");
    // The lookups above leave nothing in the object that would make it differ from a new one.
    EXPECT_TRUE(locator == ResourceLocator());
}

}  // namespace
}  // namespace qmr
