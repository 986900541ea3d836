/*
 * Checks how SettingsStore loads, merges, saves and protects settings.json, also with unreadable
 * files, a full disk and other processes at work. A test usually writes a starting file,
 * constructs a store, which loads at once, and then compares memory through get and the file
 * through read_text. Saves go through a .tmp file beside the target, and a lock file keeps
 * processes apart, so several tests look for leftovers or fork children. Constructing a second
 * store is the usual way to see what really reached the disk.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "core/config/file_lock.h"
#include "core/config/settings.h"
#include "file_faults.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// Names the files that a store constructed without arguments uses below the temporary resource
// folder.
class Settings : public test::TempRootTest {
protected:
    fs::path settings_path() const { return resources() / "config" / "settings.json"; }
    // The place to which the first save moves a settings file that could not be loaded.
    fs::path broken_path() const { return resources() / "config" / "settings.json.broken"; }
    void write_settings(const std::string& text) { test::write_text(settings_path(), text); }
    // Lists the names of unfinished saves in the config folder. The folder has to exist, because
    // the directory iterator throws otherwise.
    std::vector<std::string> temporaries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(resources() / "config")) {
            // extension() gives just the last part, so settings.json.a1b2c3d4.tmp matches whatever
            // stands in the middle.
            if (entry.path().extension() == ".tmp") {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }
};

TEST_F(Settings, DefaultsAreSavedInTheirOrderAndExactFormat)
{
    SettingsStore store;
    store.save();
    // The comparison is byte for byte, so member order, indentation and line ends count too. A
    // changed default needs the same change in this data file.
    const std::string expected =
        test::read_text(fs::path(QMR_TEST_DATA_DIR) / "core" / "data" / "default_settings.json");
    EXPECT_EQ(test::read_text(settings_path()), expected);
}

TEST_F(Settings, FileValuesMergeIntoTheDefaults)
{
    // One member is given, so the height has to come from the defaults of the same section and the
    // other values from sections that the file does not mention.
    write_settings(R"({"window": {"width": 1500}})");
    SettingsStore store;
    EXPECT_EQ(store.get("window", "width"), 1500);
    EXPECT_EQ(store.get("window", "height"), 900);
    EXPECT_EQ(store.get("encode_merge", "fps"), 24);
    EXPECT_EQ(store.get("settings", "comfyui_api_url"), "http://127.0.0.1:8188");
}

TEST_F(Settings, NonObjectValuesReplaceWhole)
{
    write_settings(R"({"cropper": {"crop_rect": {"x": 1, "y": 2}}, "organizer": {"splitter_sizes": [10, 20]},
                      "duplicate_speed_up": {"crop": {"left": 3}}})");
    SettingsStore store;
    EXPECT_EQ(store.get("cropper", "crop_rect"), Json::parse(R"({"x": 1, "y": 2})"));
    // Arrays are replaced as a whole and not merged element by element.
    EXPECT_EQ(store.get("organizer", "splitter_sizes"), Json::parse("[10, 20]"));
    // Objects merge member by member and keep the defaults' order.
    EXPECT_EQ(store.get("duplicate_speed_up", "crop").dump(), R"({"top":24,"bottom":0,"left":3,"right":12})");
}

TEST_F(Settings, UnknownMembersSurviveAndFollowTheDefaultSections)
{
    // The unknown section stands first in the file, so finding it last after the save shows that
    // the defaults set the order.
    write_settings(R"({"zzz_extra": {"kept": true}, "window": {"custom": 1, "width": 1400}})");
    SettingsStore store;
    store.save();
    const Json saved = Json::parse(test::read_text(settings_path()));
    std::vector<std::string> order;
    for (auto it = saved.begin(); it != saved.end(); ++it) {
        order.push_back(it.key());
    }
    // The 13 default members take positions 0 to 12 and the unknown one follows at 13. The
    // assertion also guards the index 12 below.
    ASSERT_EQ(order.size(), 14u);
    EXPECT_EQ(order.front(), "active_tab");
    EXPECT_EQ(order[12], "encode_merge");
    EXPECT_EQ(order.back(), "zzz_extra");
    // The same rule holds inside a section: width keeps its default place although custom came
    // first in the file.
    EXPECT_EQ(saved["window"].dump(), R"({"width":1400,"height":900,"maximized":false,"custom":1})");
}

TEST_F(Settings, RemovedKeysNeverReachMemory)
{
    // Two members are dropped from a section that otherwise stays, and talk is dropped as a whole
    // section. This happens while loading, so a later save cannot write them back.
    write_settings(R"({"settings": {"openai_api_key": "sk-1", "openai_model": "m", "comfyui_root": "/c"},
                      "talk": {"x": 1}})");
    SettingsStore store;
    EXPECT_FALSE(store.get("settings").contains("openai_api_key"));
    EXPECT_FALSE(store.get("settings").contains("openai_model"));
    EXPECT_EQ(store.get("settings", "comfyui_root"), "/c");
    EXPECT_FALSE(store.data().contains("talk"));
}

// The text is a std::string because some cases hold zero bytes, at which a plain C string would
// end.
struct BadFileCase {
    const char* name;
    std::string text;
};

void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

// Takes the fixture from Settings and adds just the parameter interface, since TestWithParam would
// bring in a second ::testing::Test base.
class BadSettingsFile : public Settings, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadSettingsFile, LoadsDefaultsAndIsKeptAsideByTheFirstSave)
{
    write_settings(GetParam().text);
    SettingsStore store;
    EXPECT_EQ(store.data(), settings_defaults());
    // Loading alone leaves the unreadable file as it was. It is moved when the first save needs
    // its place.
    EXPECT_EQ(test::read_text(settings_path()), GetParam().text);
    EXPECT_FALSE(fs::exists(broken_path()));
    store.set("window", "width", 1300);
    EXPECT_EQ(Json::parse(test::read_text(settings_path()))["window"]["width"], 1300);
    // The warning arises while the old file is put aside, so it is fetched after the set. Fetching
    // also empties the list, and the second fetch below therefore shows new warnings alone.
    const std::vector<std::string> warnings = store.take_warnings();
    if (GetParam().text.empty()) {
        // Nothing of the user's to keep.
        EXPECT_FALSE(fs::exists(broken_path()));
        EXPECT_TRUE(warnings.empty());
        return;
    }
    EXPECT_EQ(test::read_text(broken_path()), GetParam().text);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(settings_path().string() + " could not be loaded ("), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("kept as " + broken_path().string()), std::string::npos) << warnings[0];
    // The warning has to stay valid UTF-8 even when the file it speaks of is not.
    EXPECT_TRUE(is_valid_utf8(warnings[0]));
    // Only the first save keeps the file; the next ones have nothing to keep.
    store.set("window", "width", 1301);
    EXPECT_TRUE(store.take_warnings().empty());
    EXPECT_EQ(test::read_text(broken_path()), GetParam().text);
}

// The huge case passes the limit by the 9 characters around its text. In nul_then_garbage the
// explicit length of 35 covers 27 bytes of complete JSON, the zero byte and the word garbage, so a
// reader that stopped at the zero would wrongly accept it. The utf16 case is an empty object with
// two bytes per character. The empty case is the one that leaves no kept file and no warning.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSettingsFile,
    ::testing::Values(BadFileCase{"empty", ""}, BadFileCase{"broken", "{\"window\": {"},
                      BadFileCase{"array", "[1, 2, 3]"}, BadFileCase{"string", "\"text\""},
                      BadFileCase{"not_utf8", "{\"settings\": {\"brand_name\": \"\xFF\xFE\"}}"},
                      BadFileCase{"deeply_nested",
                                  "{\"x\": " + std::string(200000, '[') + std::string(200000, ']') + "}"},
                      BadFileCase{"huge", "{\"x\": \"" + std::string(SETTINGS_MAX_BYTES, 'a') + "\"}"},
                      BadFileCase{"trailing_comma", "{\"window\": {\"width\": 1500,}}"},
                      BadFileCase{"nul_then_garbage", std::string("{\"window\": {\"width\": 1500}}\0garbage", 35)},
                      BadFileCase{"utf16", std::string("{\0}\0", 4)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Settings, AnOlderBrokenFileIsReplacedByTheNewerOne)
{
    // There is room for one kept file, and the newest one wins.
    test::write_text(broken_path(), "older");
    write_settings("{\"newer\": ");
    SettingsStore store;
    store.save();
    EXPECT_EQ(test::read_text(broken_path()), "{\"newer\": ");
    EXPECT_EQ(store.take_warnings().size(), 1u);
}

TEST_F(Settings, AGoodFileIsNeverKeptAside)
{
    write_settings(R"({"window": {"width": 1500}})");
    SettingsStore store;
    store.set("window", "width", 1600);
    EXPECT_FALSE(fs::exists(broken_path()));
    EXPECT_TRUE(store.take_warnings().empty());
}

// A named pipe called settings.json used to block the start for good.
TEST_F(Settings, ANamedPipeIsABrokenFileAndNeverBlocks)
{
    // Opening a pipe for reading normally waits until somebody opens it for writing, and here
    // nobody does.
    test::make_fifo(settings_path());
    // A pointer, because the store is constructed inside the timed action and used after it.
    std::unique_ptr<SettingsStore> store;
    ASSERT_TRUE(test::finishes_within([&] { store = std::make_unique<SettingsStore>(); }, std::chrono::seconds(5),
                                      settings_path()))
        << "loading blocked on the pipe";
    EXPECT_EQ(store->data(), settings_defaults());
    store->set("window", "width", 1300);
    // The pipe itself was renamed, and a regular file now stands in its old place.
    EXPECT_TRUE(fs::is_fifo(broken_path()));
    EXPECT_TRUE(fs::is_regular_file(settings_path()));
    EXPECT_EQ(store->take_warnings().size(), 1u);
}

TEST_F(Settings, ASetThatWouldPassTheReadLimitIsRefused)
{
    {
        SettingsStore store;
        store.set("encode_merge", "title", "kept");
    }
    const std::string before = test::read_text(settings_path());
    SettingsStore store;
    try {
        // This value alone is as long as the whole file may be, so with its quotes and the other
        // members the text must pass the limit.
        store.set("image_effect", "presets", std::string(SETTINGS_MAX_BYTES, 'p'));
        FAIL() << "saved";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("more than the 16 MiB that settings.json may hold; nothing was saved"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_EQ(test::read_text(settings_path()), before);
    // Memory is as the file is, so a later save does not write it either.
    EXPECT_EQ(store.get("image_effect", "presets"), Json::object());
    store.set("encode_merge", "title", "changed");
    EXPECT_EQ(SettingsStore().get("encode_merge", "title"), "changed");
    // Just below the limit is still written and read back.
    const std::size_t room = SETTINGS_MAX_BYTES - test::read_text(settings_path()).size() - 1024;
    // The text fills the file up to about 1024 bytes below the limit, as its two quotes take the
    // place of the two braces of the empty object.
    store.set("image_effect", "presets", std::string(room, 'p'));
    EXPECT_EQ(SettingsStore().get("image_effect", "presets").get<std::string>().size(), room);
}

TEST_F(Settings, AFullDiskSaysSoAndKeepsTheOldFile)
{
    const fs::path folder = resources() / "config";
    fs::create_directories(folder);
    // The action runs with a 256 KiB file system in the config folder and hands its findings back
    // as one string: the error, the title as a fresh store reads it, and the number of temporary
    // files left.
    const std::string answer = test::run_on_small_file_system(folder, "256k", [this]() -> std::string {
        SettingsStore store;
        store.set("encode_merge", "title", "kept");
        try {
            // 512 KiB is far below the limit for settings but twice what the disk holds, so the
            // failure comes from writing.
            store.set("image_effect", "presets", std::string(512 * 1024, 'p'));
            return "saved";
        } catch (const std::exception& error) {
            return std::string(error.what()) + " | " + SettingsStore().get("encode_merge", "title").dump() + " | " +
                   std::to_string(temporaries().size());
        }
    });
    if (answer == "SKIP") {
        GTEST_SKIP() << "no private mounts here";
    }
    EXPECT_EQ(answer, "Cannot write " + settings_path().string() + ": No space left on device. | \"kept\" | 0");
}

TEST_F(Settings, StaleTemporaryFilesGoAtTheStart)
{
    const fs::path config = resources() / "config";
    // Leftovers of settings.json go whatever their middle part is, while the file of another
    // target stays.
    for (const char* name : {"settings.json.a1b2c3d4.tmp", "settings.json.zzzzzzzz.tmp"}) {
        test::write_text(config / name, std::string(1000, 'x'));
    }
    test::write_text(config / "other.json.a1b2c3d4.tmp", "not ours");
    // Constructing the store does the cleaning, and no save is needed for it.
    SettingsStore store;
    EXPECT_EQ(temporaries(), std::vector<std::string>{"other.json.a1b2c3d4.tmp"});
}

TEST_F(Settings, TemporaryFilesStayWhileAnotherProcessHoldsTheLock)
{
    const fs::path config = resources() / "config";
    test::write_text(config / "settings.json.a1b2c3d4.tmp", "a live save");
    // The ready pipe tells the parent that the child holds the lock, and the release pipe tells
    // the child to end. This fixes the order without sleeping.
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        FileLock lock = FileLock::acquire(config / "settings.json.lock", std::chrono::seconds(5));
        char byte = 1;
        (void)!write(ready[1], &byte, 1);
        (void)!read(release[0], &byte, 1);
        // _exit leaves without running the test program's exit handlers, which belong to the
        // parent. The lock ends with the process.
        _exit(0);
    }
    char byte = 0;
    // Waits for the child's byte. Without it the reader below could start before the lock is held
    // and remove the file.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    {
        // A held lock means that the temporary file may belong to a save in progress, so this
        // store loads without cleaning up.
        SettingsStore reader;
    }
    EXPECT_EQ(temporaries().size(), 1u);
    (void)!write(release[1], &byte, 1);
    int status = 0;
    // The child must be gone before the next store starts, because its lock is released when it
    // exits.
    waitpid(holder, &status, 0);
    {
        SettingsStore reader;
    }
    EXPECT_TRUE(temporaries().empty());
}

// Commands that change settings hold the lock from loading to saving: two of
// them at once take turns and neither loses the other's change. The file is
// large enough that loading and saving take a while, and the children start
// together.
TEST_F(Settings, ProcessesThatChangeSettingsTakeTurns)
{
    {
        SettingsStore store;
        store.set("image_effect", "presets", std::string(4 * 1024 * 1024, 'p'));
    }
    constexpr int ROUNDS = 5;
    constexpr int WRITERS = 4;
    for (int round = 0; round < ROUNDS; ++round) {
        int start[2];
        // The pipe serves as a starting gate: the children wait in read until every writing end is
        // closed.
        ASSERT_EQ(pipe(start), 0);
        std::vector<pid_t> children;
        for (int w = 0; w < WRITERS; ++w) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // The child inherits the writing end as well. If it stayed open, the child's own
                // read would not see the end of file.
                close(start[1]);
                char byte = 0;
                (void)!read(start[0], &byte, 1);
                try {
                    // The lock spans loading, changing and saving, until the store is destroyed at
                    // the end of this block. A save writes the whole file, so a process that had
                    // loaded earlier would otherwise erase a key saved in between.
                    SettingsStore store({}, {}, SettingsLock::HeldUntilClosed);
                    store.set("scenarios", "key_" + std::to_string(round) + "_" + std::to_string(w), w);
                } catch (...) {
                    // An exception must not travel on into the test framework's copy in the child,
                    // so it becomes an exit code that the parent checks.
                    _exit(1);
                }
                _exit(0);
            }
            children.push_back(child);
        }
        close(start[0]);
        close(start[1]);  // every child reads end of file at once: go
        for (pid_t child : children) {
            int status = 0;
            waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
    }
    // Five rounds of four writers must leave 20 keys, read here from the file by a new store.
    const Json scenarios = SettingsStore().get("scenarios");
    for (int round = 0; round < ROUNDS; ++round) {
        for (int w = 0; w < WRITERS; ++w) {
            EXPECT_TRUE(scenarios.contains("key_" + std::to_string(round) + "_" + std::to_string(w)))
                << "round " << round << " writer " << w << " was lost";
        }
    }
}

TEST_F(Settings, WrongTypesNeverBreakReaders)
{
    write_settings(R"({"settings": "not a section", "window": {"width": "wide", "height": 700.9, "maximized": 1}})");
    SettingsStore store;
    // A section that is plain text has no members, so the caller's fallback is returned.
    EXPECT_EQ(store.get("settings", "comfyui_api_url", "fallback"), "fallback");
    EXPECT_EQ(store.get_int("window", "width", 1280), 1280);
    // Fractions are cut off and not rounded: 700.9 becomes 700.
    EXPECT_EQ(store.get_int("window", "height", 900), 700);
    // The number 1 is not read as true, so the fallback false comes back.
    EXPECT_EQ(store.get_bool("window", "maximized", false), false);
    EXPECT_EQ(store.get_string("window", "width", ""), "wide");
    EXPECT_EQ(store.get_number("window", "height", 0), 700.9);
    // A set repairs the section that is not an object.
    store.set("settings", "comfyui_root", "/c");
    // The repaired section holds just the new member, as the defaults are not filled in again.
    EXPECT_EQ(store.get("settings"), Json::parse(R"({"comfyui_root": "/c"})"));
}

TEST_F(Settings, GetAndSetFollowTheirRules)
{
    SettingsStore store;
    // A section that does not exist reads as an empty object, whereas a member that does not exist
    // reads as the fallback, or null when none is given.
    EXPECT_EQ(store.get("nosuch"), Json::object());
    EXPECT_EQ(store.get("window", "nosuch", 7), 7);
    EXPECT_EQ(store.get("nosuch", "key"), nullptr);
    // The last argument keeps the change in memory. The file check below also shows that
    // constructing a store writes nothing.
    store.set("window", "width", 1300, false);
    EXPECT_EQ(store.get("window", "width"), 1300);
    EXPECT_FALSE(fs::exists(settings_path()));
    store.set_active_tab("trim_clip");
    EXPECT_EQ(Json::parse(test::read_text(settings_path()))["active_tab"], "trim_clip");
    // edit passes on what its callback returns.
    EXPECT_EQ(store.edit([](Json& data) { return data["window"]["width"].get<int>(); }), 1300);
}

TEST_F(Settings, NonAsciiTextRoundTripsThroughEscapes)
{
    // The text needs two, three and four bytes of UTF-8 for its special characters, so all lengths
    // beyond ASCII are covered.
    const std::string text = "Caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x8E\xAC";
    {
        SettingsStore store;
        store.set("encode_merge", "title", text);
    }
    const std::string saved = test::read_text(settings_path());
    // The file itself stays ASCII. The last character lies above U+FFFF and is written as a
    // surrogate pair, and loading has to join the two halves again.
    EXPECT_NE(saved.find(R"("title": "Caf\u00e9 \u2713 \ud83c\udfac")"), std::string::npos);
    SettingsStore again;
    EXPECT_EQ(again.get("encode_merge", "title"), text);
}

TEST_F(Settings, ConcurrentWritersAndSavesKeepEveryChangeAndAWholeFile)
{
    SettingsStore store;
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&store, w] {
            for (int i = 0; i < 50; ++i) {
                // Saves on every fifth step, so some threads write the file while others are
                // changing the data.
                store.set("scenarios", "key_" + std::to_string(w) + "_" + std::to_string(i), i, i % 5 == 0);
                // Reading and adding happen inside one edit call. A get followed by a set would
                // let two threads read the same width and lose a step.
                store.edit([](Json& data) { data["window"]["width"] = data["window"]["width"].get<int>() + 1; });
            }
            // The last keys, 46 to 49, are set without saving, so this save makes sure that they
            // reach the file.
            store.save();
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    const Json saved = Json::parse(test::read_text(settings_path()));
    // Four threads add 1 fifty times each: 1280 + 200 = 1480. The section likewise ends with its 9
    // default members and 200 new keys.
    EXPECT_EQ(saved["window"]["width"], 1280 + 200);
    EXPECT_EQ(saved["scenarios"].size(), 9u + 200u);
}

TEST_F(Settings, SaveFailureIsReportedAndLeavesNothingBehind)
{
    // A folder standing where the file belongs makes the final replace fail.
    const fs::path target = resources() / "config" / "blocked.json";
    // The folder is given content because a file cannot be renamed over a folder.
    fs::create_directories(target / "kept");
    SettingsStore blocked(target);
    EXPECT_THROW(blocked.save(), std::runtime_error);
    EXPECT_TRUE(fs::is_directory(target / "kept"));
    for (const auto& entry : fs::directory_iterator(resources() / "config")) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
}

}  // namespace
}  // namespace qmr
