#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/base/platform.h"
#include "core/base/text.h"
#include "core/commands/execute.h"
#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/scenarios/workflow_api.h"
#include "engines/comfyui/client.h"
#include "engines/engines_entry.h"
#include "engines/media/process.h"
#include "engines/scenarios/scenario_runner.h"
#include "standin.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// Turns the outcome of an action into text, so that one EXPECT_EQ covers both the throw and its
// message. An action that returns normally gives "(no error)", which then shows up in the failed
// comparison. Exceptions not derived from std::exception pass through to the test framework.
std::string error_of(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

// QMR_SOURCE_ASSETS is set by the build and leads to the source tree, so the tests read the
// workflow itself and not a copy made for them. Whatever changes the file must write to a copy, as
// the fixture does.
fs::path shipped_path() { return fs::path(QMR_SOURCE_ASSETS) / "comfyui" / "workflows" / "qmr w22 i2v.json"; }

// The shipped workflow's own value 0 of the node with this title.
std::string shipped_text(const std::string& title)
{
    // Expected prompts are read from the file instead of being typed into the tests, so rewording
    // the shipped prompts does not break them. The first node with the title wins, and an unknown
    // title gives an empty string.
    const Json shipped = parse_json_text(read_file_bytes(shipped_path(), 1 << 20));
    for (const Json& node : shipped["nodes"]) {
        if (node.value("title", "") == title) {
            return node["widgets_values"][0].get<std::string>();
        }
    }
    return {};
}

// Within single quotes an apostrophe cannot be escaped, so each one becomes four characters: close
// the quote, a backslash and an apostrophe, then open the quote again. For "it's" that gives
// it'\''s.
TEST(RunnerPieces, ConcatLinesEscapeApostrophes)
{
    EXPECT_EQ(concat_line("/v/it's here.mp4"), "file '/v/it'\\''s here.mp4'\n");
    EXPECT_EQ(run_safe_name("  My: Scene?  "), "My_Scene");
    // A name of nothing but blanks and dots would leave no usable folder name, so a fixed word
    // takes its place.
    EXPECT_EQ(run_safe_name(" .. "), "scenario");
    // Underscores and inner dots at the ends of a name are kept as typed, so this name comes back
    // unchanged.
    EXPECT_EQ(run_safe_name("_a._"), "_a._");
}

TEST(RunnerPieces, PatchingWritesImagePromptsAndSize)
{
    // Each node stands for one way of finding a value: by node type (LoadImage, WanImageToVideo),
    // by title (the text encoders) or by property name (the Note). The Note's type means nothing
    // to the patching, so what changes there is due to its property names and values alone.
    const Json workflow = Json::parse(R"({"nodes": [
        {"type": "LoadImage", "widgets_values": ["old.png", "image"]},
        {"type": "CLIPTextEncode", "title": "Negative Prompt", "widgets_values": ["bad"]},
        {"type": "WanImageToVideo", "widgets_values": [832, 480, 81, 1]},
        {"type": "Note", "properties": {"positive_prompt": "old", "negative_text": "", "image_width": "640",
                                         "height": "tall", "filename": "x", "preview": "a/b.JPG", "list": ["keep.png"]}},
        {"type": "CLIPTextEncode", "title": "POSITIVE prompt", "widgets_values": ["good"]},
        {"type": "CLIPTextEncode", "title": "Positive or negative", "widgets_values": ["either"]}]})");
    ScenarioProject project;
    project.width = 1080;
    project.height = 768;
    project.frame_count = 101;
    ScenarioEvent event;
    // The blanks around the text are deliberate: the prompt is expected back trimmed, as "sunny",
    // wherever it is written.
    event.positive_prompt = "  sunny  ";
    event.negative_prompt = "dark";
    const Json patched = patch_workflow(workflow, "up.png", project, event);
    EXPECT_EQ(patched["nodes"][0]["widgets_values"][0], "up.png");
    EXPECT_EQ(patched["nodes"][1]["widgets_values"][0], "dark");
    // The first three values are width, height and frame count, so [832, 480, 81, 1] becomes
    // [1080, 768, 101, 1]. The fourth has no counterpart in the project and must survive.
    EXPECT_EQ(patched["nodes"][2]["widgets_values"].dump(), "[1080,768,101,1]");
    const Json& properties = patched["nodes"][3]["properties"];
    EXPECT_EQ(properties["positive_prompt"], "sunny");
    EXPECT_EQ(properties["negative_text"], "");  // empty members stay empty
    // The old value was the string "640". It is replaced by a number, so text that reads as a
    // number counts as a size, while "tall" below does not.
    EXPECT_EQ(properties["image_width"], 1080);
    EXPECT_EQ(properties["height"], "tall");  // not a number: left alone
    // "x" has no image extension, whereas "a/b.JPG" has one in capitals. Both must end up as the
    // uploaded image's name.
    EXPECT_EQ(properties["filename"], "up.png");
    EXPECT_EQ(properties["preview"], "up.png");
    EXPECT_EQ(properties["list"][0], "keep.png");  // strings in arrays are never changed
    // The title is written "POSITIVE prompt", so this also holds the title match to ignoring case.
    EXPECT_EQ(patched["nodes"][4]["widgets_values"][0], "sunny");
    EXPECT_EQ(patched["nodes"][5]["widgets_values"][0], "dark");  // the negative rule comes first
    // Blank overrides leave the workflow's prompts alone.
    ScenarioEvent blank;
    // Three blanks must count as no prompt at all. Without trimming before the test for emptiness
    // they would wipe the workflow's own text.
    blank.positive_prompt = "   ";
    const Json kept = patch_workflow(workflow, "up.png", ScenarioProject(), blank);
    EXPECT_EQ(kept["nodes"][3]["properties"]["positive_prompt"], "old");
    EXPECT_EQ(kept["nodes"][4]["widgets_values"][0], "good");
    EXPECT_EQ(kept["nodes"][1]["widgets_values"][0], "bad");
}

// The same patching on the real file. Its nodes carry prompts and sizes both as widget values and
// as properties, and the two must agree after patching, so both places are checked.
TEST(RunnerPieces, TheShippedWorkflowTakesTheEventsValues)
{
    const Json shipped = parse_json_text(read_file_bytes(shipped_path(), 1 << 20));
    ScenarioProject project;
    project.width = 640;
    project.height = 384;
    project.frame_count = 49;
    ScenarioEvent event;
    event.positive_prompt = "a lighthouse at dusk";
    event.negative_prompt = "noise";
    const Json patched = patch_workflow(shipped, "frame 1.png", project, event);
    // Indexing by title keeps the checks independent of the order of nodes in the file. Nodes
    // without a title share the empty key, where the last one wins; no check below looks there.
    std::map<std::string, Json> by_title;
    for (const Json& node : patched["nodes"]) {
        by_title[node.value("title", "")] = node;
    }
    EXPECT_EQ(by_title["Start Image"]["widgets_values"][0], "frame 1.png");
    EXPECT_EQ(by_title["Image To Video"]["widgets_values"].dump(), "[640,384,49,1]");
    EXPECT_EQ(by_title["Image To Video"]["properties"]["width"], 640);
    EXPECT_EQ(by_title["Negative Prompt"]["widgets_values"][0], "noise");
    EXPECT_EQ(by_title["Negative Prompt"]["properties"]["negative_prompt"], "noise");
    EXPECT_EQ(by_title["Positive Prompt"]["properties"]["positive_prompt"], "a lighthouse at dusk");
    EXPECT_EQ(by_title["Positive Prompt"]["widgets_values"][0], "a lighthouse at dusk");
    // A node that has nothing to do with image, prompts or size must come through whole, so it is
    // compared as a complete JSON value with its counterpart in the unpatched file.
    EXPECT_EQ(by_title["High Noise Model"], [&] {
        for (const Json& node : shipped["nodes"]) {
            if (node.value("title", "") == "High Noise Model") {
                return node;
            }
        }
        return Json();
    }());
}

// Common ground for the tests that run scenarios: a settings store, a private copy of the shipped
// workflow, a small start image and the collected log and progress lines. A test normally calls
// use_server() before run(), since the runner finds the server through the settings.
class Runner : public test::TempRootTest {
protected:
    void SetUp() override
    {
        test::TempRootTest::SetUp();
        // Built here and not as a plain member, because members are constructed before SetUp() is
        // entered and so before the base class has prepared its temporary root.
        settings_ = std::make_unique<SettingsStore>();
        // Our own shipped workflow, as the editor saved it.
        workflow_ = root() / "qmr w22 i2v.json";
        // Several tests rewrite this file, to rename nodes, add branches or store the API form.
        // Working on a copy leaves the source tree untouched.
        fs::copy_file(shipped_path(), workflow_);
        image_ = root() / "start.png";
        // One frame of ffmpeg's generated test picture, at the same 64x48 that project() asks for.
        // The fixture therefore needs a working ffmpeg that has the lavfi input.
        run_process(
            ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", 1, image_}));
    }
    ScenarioEvent event(const std::string& id, bool dependent = false)
    {
        ScenarioEvent made;
        made.id = id;
        made.workflow_path = workflow_.string();
        made.use_previous_last_frame = dependent;
        // A dependent event takes its picture from the last frame of its source, so it is given no
        // image path. An independent one must have a real file or validation rejects it.
        made.image_path = dependent ? "" : image_.string();
        return made;
    }
    ScenarioProject project(std::vector<ScenarioEvent> events)
    {
        ScenarioProject made;
        made.name = "Night Walk";
        made.width = 64;
        made.height = 48;
        // Tiny frames and five frames a clip keep rendering and joining quick. The chain test
        // counts on this number: two clips of 5 make a joined video of about 10 frames.
        made.frame_count = 5;
        // Links only the second event to the first. A test with a dependent third event must set
        // its source_event_id itself, otherwise the event has no source.
        if (events.size() > 1 && events[1].use_previous_last_frame) {
            events[1].source_event_id = events[0].id;
        }
        made.events = std::move(events);
        return made;
    }
    void use_server(const test::StandIn& server)
    {
        // The address is where prompts are submitted. The root tells the runner where the server's
        // output files lie on disk; with it unset, the files have to be fetched over HTTP instead.
        settings_->set("settings", "comfyui_api_url", server.url());
        settings_->set("settings", "comfyui_root", comfy().string());
    }
    ScenarioRunResult run(const ScenarioProject& made, bool dry = false)
    {
        // Builds a new runner for each call, so nothing is carried from run to run inside the
        // runner. The lines in logged_ and progress_ do pile up over calls: a test that looks at
        // one run's lines must clear them first or run just once.
        return ScenarioRunner(*settings_)
            .run(
                made, cancel_, [this](const std::string& line) { logged_.push_back(line); },
                [this](int value, const std::string& text) { progress_.push_back(std::to_string(value) + " " + text); },
                dry);
    }
    fs::path comfy() const { return root() / "ComfyUI"; }

    std::unique_ptr<SettingsStore> settings_;
    fs::path workflow_;
    fs::path image_;
    // Nothing in the fixture resets this flag. Once a test has set it, a later run() in the same
    // test would start out already cancelled.
    CancelFlag cancel_;
    std::vector<std::string> logged_;
    std::vector<std::string> progress_;
};

TEST_F(Runner, ValidationNamesEveryProblem)
{
    EXPECT_EQ(ScenarioRunner(*settings_).validate(ScenarioProject()),
              std::vector<std::string>{"Scenario has no events."});
    // Two different faults in one project: A names an image that does not exist, and B has no
    // workflow. Both must be reported together, counted from 1, so that the user need not fix one
    // to learn of the next.
    ScenarioEvent no_image = event("A");
    no_image.image_path = (root() / "gone.png").string();
    ScenarioEvent no_flow = event("B", true);
    // B has no image path either, but as a dependent with a source it is not blamed for that. Only
    // its workflow shows up in the list.
    no_flow.source_event_id = "A";
    no_flow.workflow_path = "";
    ScenarioProject made;
    made.events = {no_image, no_flow};
    EXPECT_EQ(ScenarioRunner(*settings_).validate(made),
              (std::vector<std::string>{"Event 1: source image not found.", "Event 2: workflow file not found."}));
    // run() validates too, and throws all the problems as one message with a line for each.
    EXPECT_EQ(error_of([&] { run(made); }), "Event 1: source image not found.\nEvent 2: workflow file not found.");
}

TEST_F(Runner, ADryRunTouchesNoServer)
{
    // A port that was just free has no server behind it, so a dry run that tried to connect would
    // fail here instead of completing.
    settings_->set("settings", "comfyui_api_url", "http://127.0.0.1:" + std::to_string(test::free_port()));
    const ScenarioRunResult result = run(project({event("A")}), true);
    EXPECT_EQ(result.metadata_path, "");
    EXPECT_TRUE(result.event_results.empty());
    EXPECT_EQ(logged_, std::vector<std::string>{"Dry run: validation complete."});
    // The folders are made even in a dry run, although no metadata is written: metadata_path stays
    // empty while both of these exist. The scenario's blank has become an underscore in the folder
    // name.
    EXPECT_TRUE(fs::is_directory(layout().SCENARIO_RUNS_DIR / ("Night_Walk_" + result.run_id)));
    EXPECT_TRUE(fs::is_directory(layout().OUTPUT_DIR / "scenarios" / "last_frames" / result.run_id));
}

TEST_F(Runner, ChainsAreRenderedFromLastFramesAndJoined)
{
    fs::create_directories(comfy() / "output");
    test::StandIn server(comfy(), {"--render-seconds", "0"});
    use_server(server);
    // B continues A, and C stands alone. This yields exactly one chain of two events, so one
    // joined video, and an event that must stay out of it.
    ScenarioProject made = project({event("A"), event("B", true), event("C")});
    made.run_encode_after = true;
    const ScenarioRunResult result = run(made);
    // Rendering takes up the first 80 points, shared among the events and cut to whole numbers: 80
    // * 1 / 3 gives 26, 80 * 2 / 3 gives 53. What follows the last render lies between 80 and 100.
    EXPECT_EQ(progress_, (std::vector<std::string>{"0 Rendering event 1/3", "26 Rendered 1/3", "26 Rendering event 2/3",
                                                   "53 Rendered 2/3", "53 Rendering event 3/3", "80 Rendered 3/3",
                                                   "100 Scenario complete"}));
    ASSERT_EQ(result.event_results.size(), 3u);
    const fs::path a_video = result.event_results[0].primary_video_path;
    EXPECT_EQ(a_video.parent_path(), comfy() / "output" / "video");
    // Ties B's start image to A's video by name, which shows that the last frame came from the
    // clip just rendered and not from some other picture.
    EXPECT_EQ(fs::path(result.event_results[1].input_image_path).filename().string(),
              a_video.stem().string() + "_last_frame.png");
    const std::string joined_name = "Night_Walk_" + result.run_id + "_chain_1_joined.mp4";
    ASSERT_EQ(result.joined_outputs.size(), 1u);
    // In this run's own folder below the joined folder.
    const fs::path own_folder = layout().OUTPUT_DIR / "scenarios" / "joined" / ("Night_Walk_" + result.run_id);
    EXPECT_EQ(fs::path(result.joined_outputs[0]), own_folder / joined_name);
    // No text file of the same name may remain beside the joined video. The folder is handed to
    // Encode/Merge as a source, so it should hold nothing but videos.
    EXPECT_FALSE(fs::exists(fs::path(result.joined_outputs[0]).replace_extension(".txt")));
    // Two clips of 5 frames make 10. One frame either way is allowed, so 9 and 11 pass as well.
    EXPECT_NEAR(get_video_info(result.joined_outputs[0]).total_frames, 10, 1);
    EXPECT_EQ(result.event_results[0].chain_order, 1);
    EXPECT_EQ(result.event_results[1].chain_order, 2);
    EXPECT_TRUE(result.event_results[1].represented_by_joined_output);
    // An event outside any chain has an empty chain id. It is not represented by a joined video,
    // so its own clip remains its result.
    EXPECT_EQ(result.event_results[2].chain_id, "");
    EXPECT_FALSE(result.event_results[2].represented_by_joined_output);

    const Json metadata = Json::parse(test::read_text(result.metadata_path));
    EXPECT_EQ(metadata["schema_version"], 2);
    EXPECT_EQ(metadata["scenario"]["name"], "Night Walk");
    // run_encode_after does not start an encode: the run records that none ran and merely points
    // the Encode/Merge source folder at its joins, as the last check here confirms.
    EXPECT_EQ(metadata["run"]["encode_ran"], false);
    EXPECT_EQ(metadata["run"]["events"][1]["joined_output_path"], result.joined_outputs[0]);
    // Pins the number of members in each event's record. Adding or dropping one fails here, a
    // reminder that the stored format has changed.
    EXPECT_EQ(metadata["run"]["events"][0].size(), 10u);
    EXPECT_EQ(settings_->get("encode_merge", "source_folder"), own_folder.string());
}

// Runs of one scenario started within the same second, and a run folder some
// earlier run (or the user) left under this second's name: every run gets a
// folder of its own and nothing already there is written over.
TEST_F(Runner, RunsStartedInTheSameSecondKeepTheirOwnFolders)
{
    fs::create_directories(comfy() / "output");
    test::StandIn server(comfy(), {"--render-seconds", "0"});
    use_server(server);
    const std::time_t now = std::time(nullptr);
    std::vector<fs::path> earlier_runs;
    std::vector<fs::path> earlier_frames;
    // The seconds in which the runs will start cannot be known beforehand, so every stamp from one
    // second ago to 30 seconds ahead is occupied, 32 in all. If now is 12:00:00, that covers
    // 11:59:59 to 12:00:30, and a run starting in this span finds its plain name taken.
    for (std::time_t when = now - 1; when <= now + 30; ++when) {
        const std::string stamp = platform::local_time_text("%Y%m%d_%H%M%S", when);
        earlier_runs.push_back(layout().SCENARIO_RUNS_DIR / ("Night_Walk_" + stamp));
        earlier_frames.push_back(layout().OUTPUT_DIR / "scenarios" / "last_frames" / stamp);
        for (const fs::path& folder : {earlier_runs.back(), earlier_frames.back()}) {
            fs::create_directories(folder);
            test::write_text(folder / "metadata.json", "an earlier run's record");
        }
    }

    std::vector<fs::path> run_folders;
    std::vector<fs::path> frame_folders;
    for (const char* prompt : {"first take", "second take"}) {
        ScenarioProject made = project({event("A"), event("B", true)});
        // A different prompt for each take makes the server render again; with equal inputs it may
        // answer from its cache.
        made.events[0].positive_prompt = prompt;
        const ScenarioRunResult result = run(made);
        ASSERT_EQ(result.event_results.size(), 2u);
        run_folders.push_back(fs::path(result.metadata_path).parent_path());
        frame_folders.push_back(fs::path(result.event_results[1].input_image_path).parent_path());
        EXPECT_EQ(run_folders.back().parent_path(), layout().SCENARIO_RUNS_DIR);
        // A prefix test: rfind with position 0 can match only at the start. The folder's name may
        // go on after the run id but must begin with it, so a run can still be found by its id.
        EXPECT_EQ(run_folders.back().filename().string().rfind("Night_Walk_" + result.run_id, 0), 0u);
        EXPECT_TRUE(fs::exists(result.event_results[1].input_image_path));
    }
    EXPECT_NE(run_folders[0], run_folders[1]);
    EXPECT_NE(frame_folders[0], frame_folders[1]);
    for (std::size_t at = 0; at < run_folders.size(); ++at) {
        EXPECT_EQ(std::count(earlier_runs.begin(), earlier_runs.end(), run_folders[at]), 0) << run_folders[at];
        EXPECT_EQ(std::count(earlier_frames.begin(), earlier_frames.end(), frame_folders[at]), 0) << frame_folders[at];
        const Json metadata = Json::parse(test::read_text(run_folders[at] / "metadata.json"));
        EXPECT_EQ(metadata["run"]["events"].size(), 2u);
    }
    for (const std::vector<fs::path>* earlier : {&earlier_runs, &earlier_frames}) {
        for (const fs::path& folder : *earlier) {
            EXPECT_EQ(test::read_text(folder / "metadata.json"), "an earlier run's record") << folder;
            // Exactly one entry, the file put there above. Reading that file alone would not
            // notice new files added beside it.
            EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << folder;
        }
    }
}

TEST_F(Runner, EncodeMergeIsPointedOnlyAtThisRunsJoins)
{
    fs::create_directories(comfy() / "output");
    test::StandIn server(comfy(), {"--render-seconds", "0"});
    use_server(server);
    ScenarioProject chained = project({event("A"), event("B", true)});
    chained.run_encode_after = true;
    const ScenarioRunResult first = run(chained);
    // The same project again, so the renders may come from the cache. The join must still land in
    // a new folder, or Encode/Merge would pick up the first run's video along with the second's.
    const ScenarioRunResult second = run(chained);  // often within the same second
    ASSERT_EQ(first.joined_outputs.size(), 1u);
    ASSERT_EQ(second.joined_outputs.size(), 1u);
    const fs::path second_folder = fs::path(second.joined_outputs[0]).parent_path();
    EXPECT_NE(fs::path(first.joined_outputs[0]).parent_path(), second_folder);
    EXPECT_EQ(std::distance(fs::directory_iterator(second_folder), fs::directory_iterator()), 1);
    EXPECT_EQ(settings_->get("encode_merge", "source_folder"), second_folder.string());

    // A run that joins nothing leaves the source folder as it was, and says so.
    ScenarioProject single = project({event("C")});
    single.run_encode_after = true;
    // Drops the lines of the two earlier runs, so the message looked for below can only come from
    // the run that joins nothing.
    logged_.clear();
    EXPECT_TRUE(run(single).joined_outputs.empty());
    EXPECT_EQ(settings_->get("encode_merge", "source_folder"), second_folder.string());
    EXPECT_NE(std::find(logged_.begin(), logged_.end(),
                        "Run encode tab after scenario is enabled, but this run joined no videos: the Encode/Merge "
                        "source folder is left as it was."),
              logged_.end())
        << ::testing::PrintToString(logged_);
}

// Follows values through two links. B takes everything from A, and C takes only its negative
// prompt from B, which in turn has it from A. A's is blank, so C ends up with the workflow's own
// negative prompt.
TEST_F(Runner, ADependentRendersWithWhatItFollowsFromAbove)
{
    test::StandIn server(comfy(), {"--render-seconds", "0"});
    use_server(server);
    ScenarioEvent head = event("A");
    head.positive_prompt = "typed after the continuation was added";
    ScenarioEvent follower = event("B", true);
    follower.follows = FOLLOWS_EVERYTHING;  // its copies are stale: empty
    // With its path cleared B could not pass validation by itself. It does so here because the
    // workflow is taken from A before the check, and the result reports A's path.
    follower.workflow_path.clear();
    ScenarioEvent own = event("C", true);
    // project() links just the second event, so the third is given its source by hand.
    own.source_event_id = "B";
    own.follows.negative_prompt = true;
    own.positive_prompt = "its own";
    const ScenarioRunResult result = run(project({head, follower, own}));
    ASSERT_EQ(result.event_results.size(), 3u);
    EXPECT_EQ(result.event_results[1].workflow_path, workflow_.string());
    const std::vector<std::string> renders = test::standin_renders(comfy());
    ASSERT_EQ(renders.size(), 3u);
    EXPECT_EQ(Json::parse(renders[1])["positive"], "typed after the continuation was added");
    EXPECT_EQ(Json::parse(renders[2])["positive"], "its own");
    EXPECT_EQ(Json::parse(renders[2])["negative"], shipped_text("Negative Prompt"));
}

TEST_F(Runner, FailuresEndTheRunWithoutMetadata)
{
    {
        test::StandIn server(comfy(), {"--fail-render", "--render-seconds", "0"});
        use_server(server);
        EXPECT_EQ(error_of([&] { run(project({event("A")})); }),
                  "ComfyUI reported a render error in node 15 (SaveVideo): render failed on purpose");
    }
    {
        test::StandIn server(comfy(), {"--no-output", "--render-seconds", "0"});
        use_server(server);
        EXPECT_EQ(error_of([&] { run(project({event("A")})); }), "Event 1: output video not found.");
    }
    {
        test::StandIn server(comfy(), {"--render-seconds", "30"});
        use_server(server);
        // One second against a render of 30: the time-out must come from the runner, long before
        // the server would answer.
        settings_->set("scenarios", "render_timeout_seconds", 1);
        EXPECT_EQ(error_of([&] { run(project({event("A")})); }), "Render timed out after 1 seconds.");
    }
    {
        // A stop while the render runs.
        test::StandIn server(comfy(), {"--render-seconds", "30"});
        use_server(server);
        // Puts the limit well beyond the render again. With the 1 second left from the block
        // above, a time-out could come before the stop and give the wrong message.
        settings_->set("scenarios", "render_timeout_seconds", 7200);
        // Setting the flag from the log callback ties the stop to the moment just after
        // submission, so the test depends on no sleep or guessed delay.
        const auto stop_after_submit = [this](const std::string& line) {
            if (line.rfind("Submitted ComfyUI prompt: ", 0) == 0) {
                cancel_.set();
            }
        };
        EXPECT_EQ(
            error_of([&] { ScenarioRunner(*settings_).run(project({event("A")}), cancel_, stop_after_submit, {}); }),
            "Render cancelled.");
    }
    // Run folders may be left behind by failed runs, but metadata.json marks a finished one. Not
    // one of the four may have written it.
    for (const auto& entry : fs::recursive_directory_iterator(layout().SCENARIO_RUNS_DIR)) {
        EXPECT_NE(entry.path().filename(), "metadata.json");
    }
}

// Compares what the server rendered, not just what the runner reports. The first event brings a
// positive prompt and the second a negative one, so each also shows that the prompt left blank
// falls back to the workflow's own.
TEST_F(Runner, TheShippedWorkflowRendersOnTheStrictServer)
{
    test::StandIn server(comfy(), {"--render-seconds", "0"});
    use_server(server);
    ScenarioEvent first = event("A");
    first.positive_prompt = "  a lighthouse at dusk, slow pan  ";
    ScenarioEvent second = event("B", true);
    second.negative_prompt = "fog";
    const ScenarioRunResult result = run(project({first, second}));
    ASSERT_EQ(result.event_results.size(), 2u);
    ASSERT_EQ(result.joined_outputs.size(), 1u);

    const std::vector<std::string> renders = test::standin_renders(comfy());
    ASSERT_EQ(renders.size(), 2u);
    const Json one = Json::parse(renders[0]);
    EXPECT_EQ(one["image"], "start.png");
    EXPECT_EQ(one["width"], 64);
    EXPECT_EQ(one["height"], 48);
    EXPECT_EQ(one["length"], 5);
    EXPECT_EQ(one["positive"], "a lighthouse at dusk, slow pan");
    EXPECT_EQ(one["negative"], shipped_text("Negative Prompt"));
    ASSERT_EQ(one["samplers"].size(), 2u);  // both samplers get the same texts
    EXPECT_EQ(one["samplers"][1]["positive"], one["positive"]);
    EXPECT_EQ(one["samplers"][1]["negative"], one["negative"]);
    const Json two = Json::parse(renders[1]);
    EXPECT_EQ(two["image"], fs::path(result.event_results[1].input_image_path).filename().string());
    // B uses A's last frame but follows none of its prompts, so its blank positive prompt gives
    // the shipped text and not A's lighthouse.
    EXPECT_EQ(two["positive"], shipped_text("Positive Prompt"));
    EXPECT_EQ(two["negative"], "fog");
}

TEST_F(Runner, AnApiFormWorkflowIsSubmittedAsStored)
{
    test::StandIn server(comfy(), {"--render-seconds", "0"});
    use_server(server);
    const Json api = workflow_to_api(parse_json_text(read_file_bytes(workflow_, 1 << 20)),
                                     ComfyUIClient(server.url()).object_info());
    test::write_text(workflow_, api.dump());
    const ScenarioRunResult result = run(project({event("A")}));
    ASSERT_EQ(result.event_results.size(), 1u);
    const Json rendered = Json::parse(test::standin_renders(comfy()).at(0));
    // No conversion takes place at run time, yet the event's image and the project's size must
    // still be patched in: the width is 64, and the blank prompt leaves the stored text alone.
    EXPECT_EQ(rendered["image"], "start.png");
    EXPECT_EQ(rendered["width"], 64);
    EXPECT_EQ(rendered["positive"], shipped_text("Positive Prompt"));
}

TEST_F(Runner, ANodeTypeTheServerLacksIsNamed)
{
    Json document = parse_json_text(read_file_bytes(workflow_, 1 << 20));
    for (Json& node : document["nodes"]) {
        if (node["type"] == "VAEDecode") {
            node["type"] = "VAEDecodeHyperTiled";
        }
    }
    test::write_text(workflow_, document.dump());
    test::StandIn server(comfy(), {"--render-seconds", "0"});
    use_server(server);
    EXPECT_EQ(error_of([&] { run(project({event("A")})); }),
              "Event 1: ComfyUI does not know the node type \"VAEDecodeHyperTiled\" (node 13, \"Decode\"). Install "
              "the custom nodes that provide it, or remove the node from the workflow.");
    // The unknown type is found before anything is rendered, so the server's record stays empty.
    EXPECT_TRUE(test::standin_renders(comfy()).empty());
}

TEST_F(Runner, OutputsOutsideComfyUIsFolderAreRefused)
{
    fs::create_directories(comfy() / "output");
    // Counted from the output folder, the first ".." leads to ComfyUI, the second to the temporary
    // root, and the file ends up in "elsewhere" beside ComfyUI. The runner must not take a video
    // from there.
    test::StandIn server(comfy(), {"--render-seconds", "0", "--output-subfolder", "../../elsewhere"});
    use_server(server);
    EXPECT_EQ(error_of([&] { run(project({event("A")})); }), "Event 1: output video not found.");
    const std::string refused = "Refused an output file outside ComfyUI's output folder " +
                                (comfy() / "output").string() + ": ../../elsewhere/qmr_w22_";
    // The refusal is logged once with the full reason, while the event fails with the general
    // message above. The name is matched only up to its fixed beginning, since the rest varies.
    EXPECT_EQ(std::count_if(logged_.begin(), logged_.end(),
                            [&refused](const std::string& line) { return line.rfind(refused, 0) == 0; }),
              1)
        << ::testing::PrintToString(logged_);
}

TEST_F(Runner, WithoutAComfyUIFolderTheOutputsAreFetchedIntoTheRun)
{
    // The default: no ComfyUI folder set, so nothing of the server's is on
    // a path this program knows.
    test::StandIn server(comfy(), {"--render-seconds", "0"});
    // Only the address is set here; calling use_server() would set the folder too and defeat the
    // test.
    settings_->set("settings", "comfyui_api_url", server.url());
    const ScenarioRunResult result = run(project({event("A")}));
    ASSERT_EQ(result.event_results.size(), 1u);
    const fs::path video = result.event_results[0].primary_video_path;
    EXPECT_EQ(video.parent_path(), fs::path(result.metadata_path).parent_path());
    EXPECT_TRUE(fs::is_regular_file(video));
    EXPECT_EQ(test::read_text(video), test::read_text(comfy() / "output" / "video" / video.filename()));
    EXPECT_EQ(std::count_if(logged_.begin(), logged_.end(),
                            [](const std::string& line) { return line.rfind("Fetched video/qmr_w22_", 0) == 0; }),
              1)
        << ::testing::PrintToString(logged_);
}

TEST_F(Runner, ACachedAnswerNamingAGoneFileFailsTheEvent)
{
    test::StandIn server(comfy(), {"--render-seconds", "0"});
    use_server(server);
    const ScenarioRunResult first = run(project({event("A")}));
    const fs::path video = first.event_results.at(0).primary_video_path;
    // Identical input, so the server answers without rendering and names the same file again. That
    // is fine while the file exists.
    const ScenarioRunResult again = run(project({event("A")}));
    EXPECT_EQ(again.event_results.at(0).primary_video_path, video.string());
    EXPECT_EQ(test::standin_renders(comfy()).size(), 1u);  // answered from the cache
    // With the file gone the server's cached answer still names it. The runner then has to ask the
    // server for it, and the 404 must fail the event instead of yielding a path to nothing.
    fs::remove(video);
    EXPECT_EQ(error_of([&] { run(project({event("A")})); }),
              "Event 1: ComfyUI cannot give the output file video/" + video.filename().string() + " (HTTP 404).");
}

// The shipped workflow in the server's form with more branches beside it.
class BranchedWorkflow : public Runner {
protected:
    void SetUp() override
    {
        Runner::SetUp();
        server_ = std::make_unique<test::StandIn>(comfy(), std::vector<std::string>{"--render-seconds", "0"});
        use_server(*server_);
    }
    // Rewrites the workflow copy in API form, with the given nodes added under their ids. An id
    // the workflow already uses would replace that node, so the tests choose ids that are free.
    void add_branches(const Json& nodes)
    {
        Json api = workflow_to_api(parse_json_text(read_file_bytes(workflow_, 1 << 20)),
                                   ComfyUIClient(server_->url()).object_info());
        for (auto it = nodes.begin(); it != nodes.end(); ++it) {
            api[it.key()] = *it;
        }
        test::write_text(workflow_, api.dump());
    }
    std::unique_ptr<test::StandIn> server_;
};

TEST_F(BranchedWorkflow, APreviewInComfyUIsTempFolderIsReported)
{
    // The link ["1", 0] means output 0 of node 1, so the preview hangs on a node that is already
    // part of the workflow.
    add_branches(Json::parse(R"({"92": {"class_type": "PreviewImage", "inputs": {"images": ["1", 0]}}})"));
    const ScenarioRunResult result = run(project({event("A")}));
    const std::vector<std::string>& files = result.event_results.at(0).output_files;
    // The video and the preview are both reported, in that order. The preview lies in ComfyUI's
    // temp folder and not in its output folder, and must be accepted there without a warning.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(fs::path(files[1]).parent_path(), comfy() / "temp");
    EXPECT_TRUE(fs::is_regular_file(files[1]));
    EXPECT_TRUE(result.warnings.empty());
}

TEST_F(BranchedWorkflow, ABranchTheServerDropsIsAWarning)
{
    // Node 90 has a value the server rejects, and node 91 depends on it, so this branch falls away
    // as a whole. The branch that saves the video is valid and still runs: the event succeeds with
    // one file and a warning.
    add_branches(Json::parse(R"({
        "90": {"class_type": "ImageScale", "inputs": {"image": ["1", 0], "upscale_method": "bogus", "width": 64,
                                                      "height": 48, "crop": "center"}},
        "91": {"class_type": "PreviewImage", "inputs": {"images": ["90", 0]}}})"));
    const ScenarioRunResult result = run(project({event("A")}));
    const std::string warning =
        "Event 1: ComfyUI runs the prompt without the nodes that failed its checks, and their outputs will be "
        "missing: Node 90 (ImageScale), input upscale_method: Value not in list: upscale_method: 'bogus' not in list";
    EXPECT_EQ(result.warnings, std::vector<std::string>{warning});
    EXPECT_NE(std::find(logged_.begin(), logged_.end(), "Warning: " + warning), logged_.end());
    EXPECT_EQ(result.event_results.at(0).output_files.size(), 1u);
}

// Prompts reach the text encoders that feed the samplers also when no node
// is titled for them, and the run says where they went.
TEST_F(Runner, PromptsReachUntitledEncodersThroughTheSamplers)
{
    Json document = parse_json_text(read_file_bytes(workflow_, 1 << 20));
    for (Json& node : document["nodes"]) {
        // Removes every hint the title and property rules rely on. What remains is the wiring: the
        // encoders can be told apart only by which sampler input they feed.
        node.erase("title");
        if (node.contains("properties")) {
            node["properties"].erase("positive_prompt");
            node["properties"].erase("negative_prompt");
        }
    }
    test::write_text(workflow_, document.dump());
    test::StandIn server(comfy(), {"--render-seconds", "0"});
    use_server(server);
    ScenarioEvent only = event("A");
    only.positive_prompt = "a heron in the reeds";
    only.negative_prompt = "blur";
    const ScenarioRunResult result = run(project({only}));
    EXPECT_TRUE(result.warnings.empty()) << ::testing::PrintToString(result.warnings);
    const Json rendered = Json::parse(test::standin_renders(comfy()).at(0));
    EXPECT_EQ(rendered["positive"], "a heron in the reeds");
    EXPECT_EQ(rendered["negative"], "blur");
    EXPECT_EQ(rendered["width"], 64);
    // The node number in the middle is left open and just the two ends of the line are compared.
    // The count must be 1, so the message is not repeated for each sampler.
    EXPECT_EQ(std::count_if(logged_.begin(), logged_.end(),
                            [](const std::string& line) {
                                return line.rfind("Positive prompt set in node ", 0) == 0 &&
                                       ends_with(line, " (CLIPTextEncode) that feeds the sampler");
                            }),
              1)
        << ::testing::PrintToString(logged_);
}

// A time-out setting the run cannot read stops a real run, never a dry run:
// the dry run ends before any server step.
class UnreadableTimeOuts : public Runner, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnreadableTimeOuts, StopOnlyARealRun)
{
    // No server listens here, so the real run could also fail as unreachable. That the setting is
    // named instead shows that the time-outs are read before the server is needed.
    settings_->set("settings", "comfyui_api_url", "http://127.0.0.1:" + std::to_string(test::free_port()));
    settings_->set("scenarios", GetParam(), "ten minutes");
    const ScenarioRunResult dry = run(project({event("A")}), true);
    EXPECT_EQ(dry.metadata_path, "");
    EXPECT_EQ(logged_, std::vector<std::string>{"Dry run: validation complete."});
    EXPECT_EQ(error_of([&] { run(project({event("A")})); }),
              std::string("Not a whole number for ") + GetParam() + ": \"ten minutes\"");
}

// The test runs once for each key, so both time-outs are held to the same rule and the message
// must name the one at fault.
INSTANTIATE_TEST_SUITE_P(Keys, UnreadableTimeOuts,
                         ::testing::Values("startup_timeout_seconds", "render_timeout_seconds"));

TEST_F(Runner, HeadlessRunAndDryRun)
{
    qmr_use_engines();
    ScenarioEvent first = event("A");
    first.positive_prompt = "a red kite over the dunes";
    ScenarioProject made = project({first, event("B", true)});
    const fs::path file = save_scenario(made, root() / "s.json");
    settings_->set("settings", "comfyui_api_url", "http://127.0.0.1:" + std::to_string(test::free_port()));
    // An unreadable time-out on purpose: the dry runs below must succeed in spite of it. It is
    // replaced by a number before the first real run.
    settings_->set("scenarios", "render_timeout_seconds", "soon");
    // Headless arguments may arrive as JSON booleans or as text, so true, "YES" and "1" all have
    // to mean yes. The "no" further down must not count as set merely because it is a non-empty
    // string.
    for (const Json& flag : {Json(true), Json("YES"), Json("1")}) {
        const CommandResult dry =
            execute_command(*settings_, "scenarios", "run", {{"path", file.string()}, {"dry_run", flag}});
        ASSERT_TRUE(dry.success) << dry.message;
        EXPECT_EQ(dry.message, "Scenario dry run complete.");
        EXPECT_EQ(dry.data.dump(), R"({"metadata_path":"","logs":["Dry run: validation complete."]})");
    }
    settings_->set("scenarios", "render_timeout_seconds", 7200);
    const CommandResult not_dry =
        execute_command(*settings_, "scenarios", "run", {{"path", file.string()}, {"dry_run", "no"}});
    EXPECT_FALSE(not_dry.success);  // no server at that address and no starter
    EXPECT_EQ(not_dry.message,
              "ComfyUI is not reachable. Start it manually or configure the ComfyUI starter app in Settings.");

    test::StandIn server(comfy(), {"--render-seconds", "0"});
    use_server(server);
    const CommandResult real = execute_command(*settings_, "scenarios", "run", {{"path", file.string()}});
    ASSERT_TRUE(real.success) << real.message;
    EXPECT_EQ(real.message, "Scenario complete.");
    EXPECT_TRUE(fs::exists(real.data["metadata_path"].get<std::string>()));
    EXPECT_EQ(real.data["logs"].back(), "Scenario complete");
    // Two events rendered but one file reported: the chain's clips are represented by their joined
    // video.
    EXPECT_EQ(real.output_files.size(), 1u);  // the joined chain
    const std::vector<std::string> renders = test::standin_renders(comfy());
    ASSERT_EQ(renders.size(), 2u);
    EXPECT_EQ(Json::parse(renders[0])["positive"], "a red kite over the dunes");
}

// A stop (SIGTERM) during a headless run ends it as the tab's Stop does, with
// the answer every command gives; the earlier run's record stays as it was.
TEST_F(Runner, HeadlessRunAnswersAStop)
{
    qmr_use_engines();
    ScenarioProject made = project({event("A"), event("B", true)});
    const fs::path file = save_scenario(made, root() / "s.json");
    // Each render takes a second, which leaves time for the signal to arrive while the first of
    // the two is still running.
    test::StandIn server(comfy(), {"--render-seconds", "1"});
    use_server(server);
    const CommandResult first = execute_command(*settings_, "scenarios", "run", {{"path", file.string()}});
    ASSERT_TRUE(first.success) << first.message;
    const fs::path first_metadata = first.data["metadata_path"].get<std::string>();
    const std::string before = test::read_text(first_metadata);

    // New prompts, so that the server renders again rather than answering
    // from its cache.
    made.events[0].positive_prompt = "a second take";
    save_scenario(made, file);
    // The signal goes to this very process, whose default action on SIGTERM is to end. The command
    // must therefore be handling it by the time the 600 ms are over, or the whole test program
    // stops.
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        ::kill(::getpid(), SIGTERM);
    });
    const CommandResult stopped = execute_command(*settings_, "scenarios", "run", {{"path", file.string()}});
    // Joined before the checks, since destroying a std::thread that is still joinable ends the
    // program.
    stopper.join();
    EXPECT_FALSE(stopped.success);
    EXPECT_EQ(stopped.message, "Process cancelled.");
    // The stopped run used the same scenario file and name, so this shows that it neither reused
    // nor rewrote the finished run's record.
    EXPECT_EQ(test::read_text(first_metadata), before);
}

}  // namespace
}  // namespace qmr
