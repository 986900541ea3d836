#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/settings.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

class Settings : public test::TempRootTest {
protected:
    fs::path settings_path() const { return resources() / "config" / "settings.json"; }
    void write_settings(const std::string& text) { test::write_text(settings_path(), text); }
};

TEST_F(Settings, DefaultsAreSavedInTheirOrderAndExactFormat)
{
    SettingsStore store;
    store.save();
    const std::string expected =
        test::read_text(fs::path(QMR_TEST_DATA_DIR) / "core" / "data" / "default_settings.json");
    EXPECT_EQ(test::read_text(settings_path()), expected);
}

TEST_F(Settings, FileValuesMergeIntoTheDefaults)
{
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
    EXPECT_EQ(store.get("organizer", "splitter_sizes"), Json::parse("[10, 20]"));
    // Objects merge member by member and keep the defaults' order.
    EXPECT_EQ(store.get("duplicate_speed_up", "crop").dump(), R"({"top":24,"bottom":0,"left":3,"right":12})");
}

TEST_F(Settings, UnknownMembersSurviveAndFollowTheDefaultSections)
{
    write_settings(R"({"zzz_extra": {"kept": true}, "window": {"custom": 1, "width": 1400}})");
    SettingsStore store;
    store.save();
    const Json saved = Json::parse(test::read_text(settings_path()));
    std::vector<std::string> order;
    for (auto it = saved.begin(); it != saved.end(); ++it) {
        order.push_back(it.key());
    }
    ASSERT_EQ(order.size(), 14u);
    EXPECT_EQ(order.front(), "active_tab");
    EXPECT_EQ(order[12], "encode_merge");
    EXPECT_EQ(order.back(), "zzz_extra");
    EXPECT_EQ(saved["window"].dump(), R"({"width":1400,"height":900,"maximized":false,"custom":1})");
}

TEST_F(Settings, RemovedKeysNeverReachMemory)
{
    write_settings(R"({"settings": {"openai_api_key": "sk-1", "openai_model": "m", "comfyui_root": "/c"},
                      "talk": {"x": 1}})");
    SettingsStore store;
    EXPECT_FALSE(store.get("settings").contains("openai_api_key"));
    EXPECT_FALSE(store.get("settings").contains("openai_model"));
    EXPECT_EQ(store.get("settings", "comfyui_root"), "/c");
    EXPECT_FALSE(store.data().contains("talk"));
}

struct BadFileCase {
    const char* name;
    std::string text;
};

void PrintTo(const BadFileCase& c, std::ostream* os)
{
    *os << c.name;
}

class BadSettingsFile : public Settings, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadSettingsFile, LoadsDefaultsAndStaysUntilTheNextSave)
{
    write_settings(GetParam().text);
    SettingsStore store;
    EXPECT_EQ(store.data(), settings_defaults());
    EXPECT_EQ(test::read_text(settings_path()), GetParam().text);
    store.set("window", "width", 1300);
    EXPECT_EQ(Json::parse(test::read_text(settings_path()))["window"]["width"], 1300);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadSettingsFile,
    ::testing::Values(BadFileCase{"empty", ""}, BadFileCase{"broken", "{\"window\": {"},
                      BadFileCase{"array", "[1, 2, 3]"}, BadFileCase{"string", "\"text\""},
                      BadFileCase{"not_utf8", "{\"settings\": {\"brand_name\": \"\xFF\xFE\"}}"},
                      BadFileCase{"deeply_nested", "{\"x\": " + std::string(200000, '[') + std::string(200000, ']') + "}"},
                      BadFileCase{"huge", "{\"x\": \"" + std::string(SETTINGS_MAX_BYTES, 'a') + "\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Settings, WrongTypesNeverBreakReaders)
{
    write_settings(R"({"settings": "not a section", "window": {"width": "wide", "height": 700.9, "maximized": 1}})");
    SettingsStore store;
    EXPECT_EQ(store.get("settings", "comfyui_api_url", "fallback"), "fallback");
    EXPECT_EQ(store.get_int("window", "width", 1280), 1280);
    EXPECT_EQ(store.get_int("window", "height", 900), 700);
    EXPECT_EQ(store.get_bool("window", "maximized", false), false);
    EXPECT_EQ(store.get_string("window", "width", ""), "wide");
    EXPECT_EQ(store.get_number("window", "height", 0), 700.9);
    // A set repairs the section that is not an object.
    store.set("settings", "comfyui_root", "/c");
    EXPECT_EQ(store.get("settings"), Json::parse(R"({"comfyui_root": "/c"})"));
}

TEST_F(Settings, GetAndSetFollowTheirRules)
{
    SettingsStore store;
    EXPECT_EQ(store.get("nosuch"), Json::object());
    EXPECT_EQ(store.get("window", "nosuch", 7), 7);
    EXPECT_EQ(store.get("nosuch", "key"), nullptr);
    store.set("window", "width", 1300, false);
    EXPECT_EQ(store.get("window", "width"), 1300);
    EXPECT_FALSE(fs::exists(settings_path()));
    store.set_active_tab("trim_clip");
    EXPECT_EQ(Json::parse(test::read_text(settings_path()))["active_tab"], "trim_clip");
    EXPECT_EQ(store.edit([](Json& data) { return data["window"]["width"].get<int>(); }), 1300);
}

TEST_F(Settings, NonAsciiTextRoundTripsThroughEscapes)
{
    const std::string text = "Caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x8E\xAC";
    {
        SettingsStore store;
        store.set("encode_merge", "title", text);
    }
    const std::string saved = test::read_text(settings_path());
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
                store.set("scenarios", "key_" + std::to_string(w) + "_" + std::to_string(i), i, i % 5 == 0);
                store.edit([](Json& data) { data["window"]["width"] = data["window"]["width"].get<int>() + 1; });
            }
            store.save();
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    const Json saved = Json::parse(test::read_text(settings_path()));
    EXPECT_EQ(saved["window"]["width"], 1280 + 200);
    EXPECT_EQ(saved["scenarios"].size(), 9u + 200u);
}

TEST_F(Settings, SaveFailureIsReportedAndLeavesNothingBehind)
{
    // A folder standing where the file belongs makes the final replace fail.
    const fs::path target = resources() / "config" / "blocked.json";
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
