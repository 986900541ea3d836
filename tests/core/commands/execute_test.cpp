/*
 * Runs commands in-process against a settings store in a temporary root and checks the answers as
 * well as the settings file on disk. A single command is first checked for missing parameters,
 * then handled, and an error thrown on the way comes back as a failed result. Batches go through
 * the same path item by item and give a list of results. The fixture sets up the root, the engines
 * and the store in that order, and each test starts from default settings.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/commands/execute.h"
#include "core/commands/registry.h"
#include "core/config/settings.h"
#include "engines/engines_entry.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

class Commands : public test::TempRootTest {
protected:
    void SetUp() override
    {
        // The base makes the temporary root, so it has to run before the store is built; otherwise
        // the store could not work on this test's own settings file.
        test::TempRootTest::SetUp();
        // This program carries the engines itself.
        qmr_use_engines();
        settings_ = std::make_unique<SettingsStore>();
    }
    CommandResult run(const std::string& section, const std::string& action, const Json& parameters = Json::object())
    {
        return execute_command(*settings_, section, action, parameters);
    }
    // Reads the file and not the store, so a value that was changed only in memory does not pass
    // for saved.
    Json saved_settings() { return Json::parse(test::read_text(resources() / "config" / "settings.json")); }

    std::unique_ptr<SettingsStore> settings_;
};

TEST_F(Commands, SchemaListsEveryCommandSorted)
{
    const CommandResult result = run("commands", "schema");
    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.message, "Command schema returned.");
    std::vector<std::string> order;
    // Each entry is flattened to "section action", and the whole list is compared. A command that
    // is added, renamed or removed therefore has to be changed in the expected list too, at its
    // sorted place.
    for (const Json& command : result.data["commands"]) {
        order.push_back(command["section"].get<std::string>() + " " + command["action"].get<std::string>());
    }
    const std::vector<std::string> expected = {"comfyui start",
                                               "comfyui status",
                                               "commands schema",
                                               "cropper crop",
                                               "duplicate_speed_up revert",
                                               "duplicate_speed_up run",
                                               "encode_brand run",
                                               "encode_merge prepare",
                                               "encode_merge run",
                                               "image_effect apply",
                                               "interpolate run",
                                               "organizer list",
                                               "scenarios load",
                                               "scenarios run",
                                               "scenarios save",
                                               "settings get",
                                               "settings set",
                                               "trim_clip cut",
                                               "trim_clip export_frame"};
    EXPECT_EQ(order, expected);
    // Returns a copy of the entry, or a null value when no command has that name, which then fails
    // the comparisons below.
    const auto entry = [&result](const std::string& name) {
        for (const Json& command : result.data["commands"]) {
            if (command["section"].get<std::string>() + " " + command["action"].get<std::string>() == name) {
                return command;
            }
        }
        return Json();
    };
    const Json get = entry("settings get");
    // The complete text is compared, so the order of the members counts, and so does the explicit
    // null default of a required parameter.
    EXPECT_EQ(get.dump(), R"({"section":"settings","action":"get","parameters":[{"name":"key","required":true,)"
                          R"("default":null,"description":"Setting key or section.key"}],"modifies_files":false,)"
                          R"("long_running":false})");
    const Json run_entry = entry("scenarios run");
    // Index 1 picks the second parameter, so the order in which a command declares its parameters
    // is checked as well. An optional one shows its real default, here false.
    EXPECT_EQ(run_entry["parameters"][1].dump(),
              R"({"name":"dry_run","required":false,"default":false,"description":""})");
    EXPECT_EQ(run_entry["long_running"], true);
    EXPECT_EQ(run_entry["modifies_files"], true);
}

struct RefusalCase {
    const char* name;
    const char* section;
    const char* action;
    // Kept as JSON text and parsed when the test runs.
    const char* parameters;
    const char* message;
    std::vector<std::string> missing;
    const char* next_action;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Commands is already a GoogleTest fixture, so only the parameter interface is added to it.
class Refusals : public Commands, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, ExplainWhatIsMissing)
{
    const RefusalCase& c = GetParam();
    const CommandResult result = run(c.section, c.action, Json::parse(c.parameters));
    EXPECT_FALSE(result.success);
    // Section and action are echoed even when the command is unknown, so a caller can match the
    // answer to its request.
    EXPECT_EQ(result.section, c.section);
    EXPECT_EQ(result.action, c.action);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.missing_required_parameters, c.missing);
    EXPECT_EQ(result.next_required_action, c.next_action);
}

// An empty text and a null both count as missing, just like an absent key. The message lists what
// is missing and then everything the command accepts, so cropper crop with only input_path names
// the other five first and all six after. A removed setting is refused with or without the
// "settings." prefix, and since no parameter is missing there, the list and the next action stay
// empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(
        RefusalCase{"unknown", "foo", "bar", "{}", "Unknown command.", {}, "Use commands schema to list commands."},
        RefusalCase{"missing_key",
                    "settings",
                    "get",
                    "{}",
                    "Missing required parameter(s): key. Accepted parameters: key.",
                    {"key"},
                    "Provide: key"},
        RefusalCase{"empty_key",
                    "settings",
                    "get",
                    R"({"key": ""})",
                    "Missing required parameter(s): key. Accepted parameters: key.",
                    {"key"},
                    "Provide: key"},
        RefusalCase{"null_value",
                    "settings",
                    "set",
                    R"({"key": "a", "value": null})",
                    "Missing required parameter(s): value. Accepted parameters: key, value.",
                    {"value"},
                    "Provide: value"},
        RefusalCase{"cropper_lists_all",
                    "cropper",
                    "crop",
                    R"({"input_path": "a.png"})",
                    "Missing required parameter(s): output_path, x, y, width, height. Accepted parameters: "
                    "input_path, output_path, x, y, width, height.",
                    {"output_path", "x", "y", "width", "height"},
                    "Provide: output_path, x, y, width, height"},
        RefusalCase{"removed_setting",
                    "settings",
                    "get",
                    R"({"key": "openai_api_key"})",
                    "This setting has been removed from Quillmore.",
                    {},
                    ""},
        RefusalCase{"removed_setting_with_section",
                    "settings",
                    "set",
                    R"({"key": "settings.openai_model", "value": "x"})",
                    "This setting has been removed from Quillmore.",
                    {},
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Commands, FalseZeroAndTrueCountAsGiven)
{
    // An empty optional from validate_command means that nothing is missing. A plain truthiness
    // test would wrongly turn away false and 0, which are real values.
    for (const Json& key : {Json(false), Json(0), Json(true)}) {
        EXPECT_TRUE(validate_command("settings", "get", Json{{"key", key}}) == std::nullopt) << key.dump();
    }
}

TEST_F(Commands, SettingsGetReadsSectionDotKey)
{
    // Nothing has been saved in this test, so 1280 is the built-in default.
    const CommandResult width = run("settings", "get", {{"key", "window.width"}});
    EXPECT_TRUE(width.success);
    EXPECT_EQ(width.message, "Setting returned.");
    EXPECT_EQ(width.data.dump(), R"({"key":"window.width","value":1280})");
    // Without a dot the key belongs to the `settings` section.
    EXPECT_EQ(run("settings", "get", {{"key", "width"}}).data.dump(), R"({"key":"width","value":null})");
    EXPECT_EQ(run("settings", "get", {{"key", "comfyui_api_url"}}).data["value"], "http://127.0.0.1:8188");
    // Everything after the first dot is the key.
    settings_->set("scenarios", "a.b", 5, false);
    // The key splits into section "scenarios" and key "a.b". Splitting at the last dot would look
    // for "b" in a section "scenarios.a" and miss the value.
    EXPECT_EQ(run("settings", "get", {{"key", "scenarios.a.b"}}).data["value"], 5);
}

TEST_F(Commands, SettingsSetStoresTextAndSaves)
{
    // The value stays the text "1400", both in the answer and in the file, and is not turned into
    // a number. The boolean further down keeps its JSON type in the same way.
    const CommandResult result = run("settings", "set", {{"key", "window.width"}, {"value", "1400"}});
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "Setting updated.");
    EXPECT_EQ(result.updated_settings.dump(), R"({"window.width":"1400"})");
    EXPECT_EQ(saved_settings()["window"]["width"], "1400");
    run("settings", "set", {{"key", "window.maximized"}, {"value", true}});
    EXPECT_EQ(saved_settings()["window"]["maximized"], true);
}

TEST_F(Commands, SecretsAreRedactedBothWays)
{
    // The twelve characters are shortened in the answer only, to the first and last four. The file
    // must hold the full key, or it would be useless after a restart.
    const CommandResult set = run("settings", "set", {{"key", "comfyui_api_key"}, {"value", "abcd12345678"}});
    EXPECT_EQ(set.updated_settings.dump(), R"({"comfyui_api_key":"abcd...5678"})");
    EXPECT_EQ(saved_settings()["settings"]["comfyui_api_key"], "abcd12345678");
    EXPECT_EQ(run("settings", "get", {{"key", "comfyui_api_key"}}).data["value"], "abcd...5678");
    // Hiding goes by the name of the key and is not tied to one section or a fixed list. This
    // value has eight characters, so none of it is shown.
    run("settings", "set", {{"key", "scenarios.my_api_key"}, {"value", "12345678"}});
    EXPECT_EQ(run("settings", "get", {{"key", "scenarios.my_api_key"}}).data["value"], "***");
    // A secret that was never set reads as an empty text, while an ordinary unset key such as
    // width reads as null.
    EXPECT_EQ(run("settings", "get", {{"key", "other_api_key"}}).data["value"], "");
}

TEST_F(Commands, HandlerErrorsBecomeFailures)
{
    // A settings file that cannot be replaced makes `set` fail with the error's text.
    fs::remove(resources() / "config" / "settings.json");
    // A folder that is not empty now stands where the file belongs, so no file can be renamed over
    // it. Unlike removed write permission, this also stops a test run by root.
    fs::create_directories(resources() / "config" / "settings.json" / "x");
    const CommandResult result = run("settings", "set", {{"key", "window.width"}, {"value", "1"}});
    EXPECT_FALSE(result.success);
    EXPECT_NE(result.message.find("Cannot replace"), std::string::npos) << result.message;
    EXPECT_EQ(result.section, "settings");
}

TEST_F(Commands, EncodeMergePrepareStoresAnExistingFolder)
{
    // The blank and the accented letter check that the path comes back unchanged from the answer
    // and from the saved JSON. The folder has to exist before the command runs, because prepare
    // refuses a missing one.
    const std::string folder = (root() / "clips \u00e9").string();
    fs::create_directories(folder);
    const CommandResult result = run("encode_merge", "prepare", {{"source_folder", folder}});
    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.message, "Encode/Merge source folder prepared.");
    EXPECT_EQ(result.updated_settings["encode_merge.source_folder"], folder);
    EXPECT_EQ(saved_settings()["encode_merge"]["source_folder"], folder);
    const CommandResult missing = run("encode_merge", "prepare", {{"source_folder", "/no/such"}});
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.message, "Source folder not found: /no/such");
}

TEST_F(Commands, BatchStopsAtTheFirstFailure)
{
    // The second item has no parameters, so it fails for want of a key, between two items that are
    // valid by themselves.
    const Json set = Json::parse(R"({"commands": [
        {"section": "settings", "action": "set", "parameters": {"key": "window.width", "value": "1"}},
        {"section": "settings", "action": "get"},
        {"section": "settings", "action": "set", "parameters": {"key": "window.height", "value": "2"}}]})");
    const auto results = execute_command_set(*settings_, set);
    // Two results for three items: the failure is reported as the last one and the third item gets
    // none. The size is asserted first because the lines below index into the list.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0].success);
    EXPECT_EQ(results[1].missing_required_parameters, std::vector<std::string>{"key"});
    // The height is still its default of 900; had the third item run, it would be the text "2".
    EXPECT_EQ(settings_->get("window", "height"), 900);
}

TEST_F(Commands, BatchReportsBadItemsAndGoesOn)
{
    // The 7 is no object, the second item has a number where its parameters belong, and the third
    // lacks a section. Unlike a command that fails, an item that is not an object does not end the
    // batch, so the two after it are still handled.
    const Json set = Json::parse(R"({"commands": [7, {"section": "commands", "action": "schema", "parameters": 3},
                                                  {"action": "schema"}]})");
    const auto results = execute_command_set(*settings_, set);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].section, "unknown");
    EXPECT_EQ(results[0].message, "Command item must be an object.");
    // The unusable parameters do not matter here, since the schema command succeeds without any.
    EXPECT_TRUE(results[1].success);
    EXPECT_EQ(results[2].message, "Unknown command.");
    // A missing section is reported as an empty text, while the item that was no object at all is
    // filed under "unknown".
    EXPECT_EQ(results[2].section, "");

    // An empty array and an object without a commands member both mean that there is nothing to
    // do, so no result comes back. A commands member of the wrong type is an error and gives
    // exactly one.
    EXPECT_TRUE(execute_command_set(*settings_, Json::array()).empty());
    EXPECT_TRUE(execute_command_set(*settings_, Json::object()).empty());
    // The nested braces make a JSON object with one member, because the inner pair starts with a
    // string.
    const auto not_array = execute_command_set(*settings_, Json{{"commands", "x"}});
    ASSERT_EQ(not_array.size(), 1u);
    EXPECT_EQ(not_array[0].section, "commands");
    EXPECT_EQ(not_array[0].action, "execute");
    EXPECT_EQ(not_array[0].message, "Command set must contain a commands array.");
}

TEST(CommandResultText, HoldsAllTenMembersInOrder)
{
    // Only the first four members and the output files are given values. The others are still
    // written, as empty lists, objects or text, so a reader can count on finding every key.
    CommandResult result = CommandResult::failure("settings", "get", "Caf\xC3\xA9");
    result.output_files = {"/a/b.png"};
    EXPECT_EQ(result.to_json(),
              "{\n"
              "  \"success\": false,\n"
              "  \"section\": \"settings\",\n"
              "  \"action\": \"get\",\n"
              "  \"message\": \"Caf\\u00e9\",\n"
              "  \"missing_required_parameters\": [],\n"
              "  \"warnings\": [],\n"
              "  \"output_files\": [\n"
              "    \"/a/b.png\"\n"
              "  ],\n"
              "  \"updated_settings\": {},\n"
              "  \"next_required_action\": \"\",\n"
              "  \"data\": {}\n"
              "}");
}

}  // namespace
}  // namespace qmr
