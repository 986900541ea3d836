/*
 * Checks how scenario projects are read from JSON, kept consistent and written back. Much of it is
 * a round trip: a test builds a project or writes JSON text, passes it through save_scenario or
 * load_scenario, and compares the project or the file that results. The tests share a fixture with
 * a temporary root, and tables of cases cover numbers, file names and broken files. Saving also
 * changes the project handed in, because the chosen path is stored in it, so the order of saves
 * matters. The last test drives the same saving and loading through execute_command.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/commands/execute.h"
#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/file_faults.h"
#include "core/scenarios/scenario.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// One JSON value and what the two readers make of it. A dimension of 0 means no usable size, while
// an unusable frame count becomes the default, 101.
struct NumberCase {
    const char* json;
    long long dimension;
    long long frames;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NumberCase. A failing case is then shown by its JSON text.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.json; }

class Numbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Numbers, ReadSizesAndFrameCounts)
{
    const Json value = Json::parse(GetParam().json);
    EXPECT_EQ(as_dimension(value), GetParam().dimension);
    EXPECT_EQ(as_frame_count(value), GetParam().frames);
}

// Sizes run from 64 to 8192 and frame counts from 1 to 1000; a value outside is replaced, not
// clamped, so 1001 gives 101 frames and not 1000. A JSON fraction is cut (700.9 gives 700), but
// text must be whole, so "512.0" is refused. true reads as 1: too small for a size, yet a valid
// frame count.
INSTANTIATE_TEST_SUITE_P(
    Cases, Numbers,
    ::testing::Values(NumberCase{"63", 0, 63}, NumberCase{"64", 64, 64}, NumberCase{"8192", 8192, 101},
                      NumberCase{"8193", 0, 101}, NumberCase{"0", 0, 101}, NumberCase{"1", 0, 1},
                      NumberCase{"1000", 1000, 1000}, NumberCase{"1001", 1001, 101}, NumberCase{"\"512\"", 512, 512},
                      NumberCase{"\" +512 \"", 512, 512}, NumberCase{"\"512.0\"", 0, 101},
                      NumberCase{"700.9", 700, 700}, NumberCase{"true", 0, 1}, NumberCase{"null", 0, 101},
                      NumberCase{"[640]", 0, 101}, NumberCase{"\"-64\"", 0, 101}, NumberCase{"1e300", 0, 101}));

class Scenarios : public test::TempRootTest {
protected:
    fs::path scenarios_dir() const { return resources() / "scenarios"; }
    // With the defaults this is an independent event. Passing dependent without a source gives an
    // event that uses a last frame but names no event, which the structure test needs.
    ScenarioEvent event(const std::string& id, bool dependent = false, const std::string& source = "")
    {
        ScenarioEvent made;
        made.id = id;
        made.use_previous_last_frame = dependent;
        made.source_event_id = source;
        return made;
    }
    // The file is the same on each call, so a second load in one test overwrites the first. The
    // loaded project has in.json as its current_path, and a later save without a path goes back
    // there.
    ScenarioProject load_text(const std::string& text)
    {
        const fs::path file = root() / "in.json";
        test::write_text(file, text);
        return load_scenario(file);
    }
};

TEST_F(Scenarios, UnsavedProjectsGetFreeSafeNames)
{
    // The outer blanks go, the colon and question mark are dropped and the inner blank becomes an
    // underscore, which leaves My_Scene. Both projects must exist without a path of their own, so
    // that the second one meets the first one's file and moves on to "(1)".
    ScenarioProject first;
    first.name = "  My: Scene?  ";
    EXPECT_EQ(save_scenario(first), scenarios_dir() / "My_Scene.json");
    ScenarioProject second;
    second.name = "  My: Scene?  ";
    EXPECT_EQ(save_scenario(second), scenarios_dir() / "My_Scene (1).json");
    // The save wrote its path into the project. Without that, the next save would look for a free
    // name again and end at "(2)".
    EXPECT_EQ(second.current_path, (scenarios_dir() / "My_Scene (1).json").string());
    // Saving again goes to the same file.
    EXPECT_EQ(save_scenario(second), scenarios_dir() / "My_Scene (1).json");
}

struct NameCase {
    const char* name;
    const char* file;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

// Scenarios is already a GoogleTest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second testing::Test base.
class ScenarioNames : public Scenarios, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ScenarioNames, StayInsideTheScenariosFolder)
{
    // The whole path is compared, not just the file name, so a separator or ".." that survived
    // from the name would fail here.
    EXPECT_EQ(default_scenario_path(GetParam().name), scenarios_dir() / GetParam().file);
}

// Separators and reserved characters vanish without a substitute, whereas a tab, line break or
// blank becomes an underscore. Letters outside ASCII stay. When nothing usable remains, as with "
// ._. ", the name falls back to scenario.json.
INSTANTIATE_TEST_SUITE_P(Cases, ScenarioNames,
                         ::testing::Values(NameCase{" ._. ", "scenario.json"}, NameCase{"", "scenario.json"},
                                           NameCase{"../../etc/passwd", "etcpasswd.json"},
                                           NameCase{"C:\\Windows\\x", "CWindowsx.json"},
                                           NameCase{"a<b>c|d\"e*f", "abcdef.json"},
                                           NameCase{"tab\tand\nline", "tab_and_line.json"},
                                           NameCase{"Sc\xC3\xA8ne 2", "Sc\xC3\xA8ne_2.json"}));

TEST_F(Scenarios, SavedFilesUseTheHouseTextForm)
{
    ScenarioProject project;
    project.name = "Caf\xC3\xA9 \xF0\x9F\x8E\xAC";
    project.width = 1080;
    project.events = {event("event_1")};
    // Neither folder exists yet, so the save has to create both.
    const fs::path written = save_scenario(project, root() / "deep" / "folder" / "s.json");
    const std::string text = test::read_text(written);
    EXPECT_EQ(text.rfind("{\n  \"name\": \"Caf\\u00e9 \\ud83c\\udfac\",\n  \"width\": 1080,\n", 0), 0u) << text;
    EXPECT_NE(text.find("\"schema_version\": 2,\n  \"saved_at\": \""), std::string::npos);
    EXPECT_NE(text.find("\"current_path\": \"" + written.string() + "\""), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
    const Json document = Json::parse(text);
    // The order of the members is part of the file form. This holds only while Json keeps
    // insertion order; a sorting object type would put current_path first.
    std::vector<std::string> members;
    for (auto it = document.begin(); it != document.end(); ++it) {
        members.push_back(it.key());
    }
    EXPECT_EQ(members, (std::vector<std::string>{"name", "width", "height", "frame_count", "image_folders",
                                                 "selected_source_images", "events", "run_encode_after", "current_path",
                                                 "metadata", "schema_version", "saved_at"}));
    EXPECT_EQ(document["events"][0].size(), 11u);
}

TEST_F(Scenarios, LoadingIsTolerantAndKeepsWhatItKnows)
{
    const ScenarioProject project = load_text(R"({
        "name": "", "frame_count": 0, "current_path": "/elsewhere/x.json", "metadata": {"k": [1]},
        "image_folders": ["/a", "", null, 0, "/b"], "run_encode_after": "yes", "extra": 1,
        "events": [
            {"id": "A", "width": 0, "image_path": 5, "unknown": true},
            7,
            {"id": "B", "width": "1280", "height": 720.0, "use_previous_last_frame": true},
            {"id": "C", "use_previous_last_frame": 1, "source_event_id": "A"}
        ]})");
    EXPECT_EQ(project.name, "Untitled Scenario");
    EXPECT_EQ(project.frame_count, 101);
    // The project gives no size itself. The 0 of event A is no usable size, so both values come
    // from B, one as text and one as a fraction without remainder.
    EXPECT_EQ(project.width, 1280);
    EXPECT_EQ(project.height, 720);
    // The path written in the file is ignored in favour of the place it was loaded from, so a
    // copied or moved file is not saved over its origin.
    EXPECT_EQ(project.current_path, (root() / "in.json").string());
    // Empty text, null and 0 are dropped from the list, and the remaining folders keep their
    // order.
    EXPECT_EQ(project.image_folders, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_TRUE(project.run_encode_after);
    EXPECT_EQ(project.metadata.dump(), R"({"k":[1]})");
    // The bare 7 is no object and is skipped, which moves C up to index 2.
    ASSERT_EQ(project.events.size(), 3u);
    EXPECT_EQ(project.events[0].image_path, "5");
    EXPECT_EQ(project.events[1].source_event_id, "A");  // older files: filled from the event above
    EXPECT_EQ(project.events[2].source_event_id, "A");  // kept as written
    // C names A, but B stands directly above it. Loading leaves this as it is and validation
    // reports it; the message counts from one, so index 2 is "Event 3".
    EXPECT_EQ(validate_event_structure(project.events),
              std::vector<std::string>{"Event 3: must remain directly below the event whose last frame it uses."});
    EXPECT_FALSE(project.events[0].id.empty());
    const ScenarioProject fresh = load_text(R"({"events": [{}]})");
    EXPECT_EQ(fresh.events[0].id.rfind("event_", 0), 0u);
    // An event without an id gets one on loading: the six characters of "event_" and twenty more.
    EXPECT_EQ(fresh.events[0].id.size(), 6u + 14u + 6u);
}

TEST_F(Scenarios, DependentsFollowTheEventAboveInBothFileForms)
{
    // Written now: the dependent names what it follows and stores the values
    // it renders with, so that a reader that knows nothing of following
    // renders the same.
    ScenarioProject project;
    ScenarioEvent head = event("A");
    head.workflow_path = "/w/flow.json";
    head.positive_prompt = "sunrise";
    ScenarioEvent follower = event("B", true, "A");
    follower.follows = FOLLOWS_EVERYTHING;
    // C takes the workflow from B, which has none set here and gets it from A. B must therefore be
    // resolved before C, or the path would not arrive.
    ScenarioEvent own = event("C", true, "B");
    own.follows.workflow = true;
    own.positive_prompt = "its own";
    project.events = {head, follower, own};
    resolve_source_following(project.events);
    EXPECT_EQ(project.events[1].positive_prompt, "sunrise");
    EXPECT_EQ(project.events[2].workflow_path, "/w/flow.json");
    EXPECT_EQ(project.events[2].positive_prompt, "its own");
    const Json written = Json::parse(test::read_text(save_scenario(project, root() / "new.json")));
    EXPECT_EQ(written["events"][0].size(), 11u);  // only dependents say what they follow
    EXPECT_EQ(written["events"][1]["follows_source"].dump(),
              R"(["workflow_path","positive_prompt","negative_prompt"])");
    EXPECT_EQ(written["events"][1]["positive_prompt"], "sunrise");
    EXPECT_EQ(written["events"][2]["follows_source"].dump(), R"(["workflow_path"])");
    const ScenarioProject again = load_scenario(root() / "new.json");
    EXPECT_EQ(again.events[1].follows, FOLLOWS_EVERYTHING);
    // The three flags stand for workflow, positive prompt and negative prompt, in that order.
    EXPECT_EQ(again.events[2].follows, (SourceFollowing{true, false, false}));

    // Written before: copies made when the dependent was added. What is empty
    // or still the same as above follows it; what differs stays its own.
    const ScenarioProject old = load_text(R"({"events": [
        {"id": "A", "workflow_path": "/w/flow.json", "positive_prompt": "typed later", "negative_prompt": "fog"},
        {"id": "B", "use_previous_last_frame": true, "workflow_path": "/w/flow.json", "positive_prompt": "",
         "negative_prompt": "rain"},
        {"id": "C", "use_previous_last_frame": true, "workflow_path": "/w/other.json"}]})");
    ASSERT_EQ(old.events.size(), 3u);
    // B has the same workflow as A and an empty positive prompt, so it follows in both. Its "rain"
    // differs from the "fog" above and stays.
    EXPECT_EQ(old.events[1].follows, (SourceFollowing{true, true, false}));
    EXPECT_EQ(old.events[1].positive_prompt, "typed later");
    EXPECT_EQ(old.events[1].negative_prompt, "rain");
    EXPECT_EQ(old.events[2].follows, (SourceFollowing{false, true, true}));
    EXPECT_EQ(old.events[2].workflow_path, "/w/other.json");
    EXPECT_EQ(old.events[2].positive_prompt, "typed later");  // through B
    // C follows B and not A directly, so it gets "rain" and not "fog".
    EXPECT_EQ(old.events[2].negative_prompt, "rain");
}

TEST_F(Scenarios, SavingAgainDropsUnknownMembers)
{
    ScenarioProject project = load_text(R"({"name": "N", "extra": 1, "events": [{"id": "A", "junk": 2}]})");
    save_scenario(project);
    const Json saved = Json::parse(test::read_text(root() / "in.json"));
    EXPECT_FALSE(saved.contains("extra"));
    EXPECT_FALSE(saved["events"][0].contains("junk"));
    EXPECT_EQ(saved["schema_version"], 2);
}

// The text is a std::string because some cases contain zero bytes, at which a plain C string would
// end.
struct BadFileCase {
    const char* name;
    std::string text;
    const char* message;  // part of the error text
};

// Prints the name alone, since the text may be 200,000 brackets long or hold bytes that are not
// valid UTF-8.
void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class BadScenarioFiles : public Scenarios, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadScenarioFiles, FailWithAClearMessage)
{
    try {
        load_text(GetParam().text);
        FAIL() << "loaded";
    } catch (const std::exception& error) {
        const std::string what = error.what();
        EXPECT_NE(what.find(GetParam().message), std::string::npos) << what;
        // Nothing of the file's text comes back: it may hold a secret.
        EXPECT_EQ(what.find("sk-"), std::string::npos) << what;
        EXPECT_TRUE(is_valid_utf8(what)) << what;
    }
}

// Columns count from one: in {"token": sk-live-123} the wrong value starts at character 11. The
// explicit lengths 6, 4 and 24 keep the zero bytes, where the constructor would otherwise stop.
// The names become parts of test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadScenarioFiles,
    ::testing::Values(
        BadFileCase{"not_json", "name: x", "Invalid JSON"},
        BadFileCase{"byte_order_mark", "\xEF\xBB\xBF{}", "byte-order mark"},
        BadFileCase{"array", "[1]", "Scenario file must contain a JSON object."},
        BadFileCase{"string", "\"x\"", "Scenario file must contain a JSON object."},
        BadFileCase{"deep", "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}", "nests deeper"},
        BadFileCase{"secret_on_the_first_line", "{\"token\": sk-live-123}\n", "Invalid JSON at line 1, column 11: "},
        BadFileCase{"secret_in_a_bad_string", "{\"name\": \"x\",\n \"token\": \"sk-\x01\"}",
                    "Invalid JSON at line 2, column 15: "},
        BadFileCase{"utf16", std::string("\xFF\xFE{\0}\0", 6), "The scenario file is not UTF-8 text."},
        BadFileCase{"utf16_without_mark", std::string("{\0}\0", 4), "The scenario file is not UTF-8 text."},
        BadFileCase{"invalid_utf8", "{\"name\": \"sk-\xFF\"}", "The scenario file is not UTF-8 text."},
        BadFileCase{"nul_then_garbage", std::string("{\"name\": \"x\"}\0sk-garbage", 24),
                    "Invalid JSON at line 1, column 14: unexpected content after the document."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Scenarios, AMissingFileFails) { EXPECT_THROW(load_scenario(root() / "missing.json"), std::runtime_error); }

// Opening a named pipe for reading normally blocks until a writer appears, so the loader has to
// notice the file type before it waits for data.
TEST_F(Scenarios, ANamedPipeIsRefusedWithoutWaiting)
{
    const fs::path pipe = root() / "scene.json";
    test::make_fifo(pipe);
    // Written on the thread that finishes_within starts. Reading it afterwards is no race, because
    // that function waits for the thread's work on both of its ways out.
    std::string message;
    EXPECT_TRUE(test::finishes_within(
        [&] {
            try {
                load_scenario(pipe);
            } catch (const std::exception& error) {
                message = error.what();
            }
        },
        std::chrono::seconds(5), pipe))
        << "loading blocked on the pipe";
    EXPECT_EQ(message, "Cannot read " + pipe.string() + ": it is not a regular file.");
}

TEST_F(Scenarios, EventGroupsAndStructure)
{
    const std::vector<ScenarioEvent> events = {event("A"), event("B", true, "A"), event("C", true, "B"), event("D")};
    // A span holds the first and last index, both included. It is found by the head of a group, so
    // B, which lies inside the group of A, gives none, just like an unknown id.
    EXPECT_EQ(group_index_span(events, "A"), std::make_optional(std::make_pair(0, 2)));
    EXPECT_EQ(group_index_span(events, "D"), std::make_optional(std::make_pair(3, 3)));
    EXPECT_EQ(group_index_span(events, "B"), std::nullopt);
    EXPECT_EQ(group_index_span(events, "nope"), std::nullopt);
    EXPECT_TRUE(validate_event_structure(events).empty());
    EXPECT_EQ(validate_event_structure({event("A", true)}),
              std::vector<std::string>{"Event 1: cannot use previous last frame because there is no previous event."});
    EXPECT_EQ(event_index(events, "C"), 2);
    EXPECT_EQ(event_index(events, "Z"), -1);
}

TEST_F(Scenarios, SourceImagesComeOnceInNameOrder)
{
    // The upper-case extension counts as an image, the text file does not, and the subfolder is
    // not searched.
    for (const char* name : {"one/b.PNG", "one/A.jpg", "one/notes.txt", "one/sub/c.png", "two/a.png"}) {
        test::write_text(root() / name, "x");
    }
    // The link leads to a folder that is also listed twice by its real path. Its images must still
    // appear once, under the path listed first, and the missing folder is passed over without an
    // error.
    fs::create_symlink(root() / "one", root() / "link");
    const auto images =
        list_scenario_images({(root() / "one").string(), (root() / "two").string(), (root() / "link").string(),
                              (root() / "one").string(), (root() / "missing").string()});
    EXPECT_EQ(images,
              (std::vector<fs::path>{root() / "one" / "A.jpg", root() / "one" / "b.PNG", root() / "two" / "a.png"}));
}

TEST_F(Scenarios, ProjectSizeWinsOverTheEventSize)
{
    ScenarioProject project;
    ScenarioEvent old_event;
    old_event.width = 640;
    old_event.height = 480;
    EXPECT_EQ(resolve_render_dimensions(project, old_event), std::make_pair(640LL, 480LL));
    project.width = 1080;
    // Width and height are chosen separately: the project sets only the width, so the height still
    // comes from the event.
    EXPECT_EQ(resolve_render_dimensions(project, old_event), std::make_pair(1080LL, 480LL));
}

TEST_F(Scenarios, HeadlessLoadAndSave)
{
    SettingsStore settings;
    const CommandResult saved = execute_command(settings, "scenarios", "save");
    ASSERT_TRUE(saved.success) << saved.message;
    EXPECT_EQ(saved.message, "Saved scenario: " + (scenarios_dir() / "Untitled_Scenario.json").string());
    EXPECT_EQ(saved.output_files, std::vector<std::string>{(scenarios_dir() / "Untitled_Scenario.json").string()});
    // An empty path counts as no path, so the default name is used again and, being taken, gets a
    // number.
    EXPECT_EQ(execute_command(settings, "scenarios", "save", {{"path", ""}}).output_files[0],
              (scenarios_dir() / "Untitled_Scenario (1).json").string());
    const CommandResult named = execute_command(settings, "scenarios", "save", {{"name", "Night Walk"}});
    EXPECT_EQ(named.output_files[0], (scenarios_dir() / "Night_Walk.json").string());

    const CommandResult loaded = execute_command(settings, "scenarios", "load", {{"path", named.output_files[0]}});
    ASSERT_TRUE(loaded.success) << loaded.message;
    EXPECT_EQ(loaded.message, "Loaded scenario: Night Walk");
    EXPECT_EQ(loaded.data["name"], "Night Walk");
    EXPECT_EQ(loaded.data["schema_version"], 2);
    EXPECT_EQ(settings.get("scenarios", "last_scenario_path"), named.output_files[0]);
    // Read from disk rather than from the store, to show that the commands also wrote the path to
    // the settings file.
    const Json on_disk = Json::parse(test::read_text(resources() / "config" / "settings.json"));
    EXPECT_EQ(on_disk["scenarios"]["last_scenario_path"], named.output_files[0]);

    // A failed load comes back as a result with a message, not as an exception.
    const CommandResult missing = execute_command(settings, "scenarios", "load", {{"path", "/no/such.json"}});
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.message, "Cannot open /no/such.json.");
}

}  // namespace
}  // namespace qmr
