// Scenario runs end to end on a real ComfyUI server (the snapshot beside the
// repository in ../shared/comfyui-server, on the CPU, without models), with
// model-free workflows in the form the editor saves. The server starts once
// for the whole program on a free port and its process group is stopped at
// the end, also when the program dies. Without the snapshot every test
// skips.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/commands/execute.h"
#include "core/config/paths.h"
#include "core/config/settings.h"
#include "engines/comfyui/client.h"
#include "engines/engines_entry.h"
#include "engines/media/process.h"
#include "engines/scenarios/scenario_runner.h"
#include "free_port.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::free_port;

// QMR_COMFYUI_SERVER wins when it is set and not empty; an empty value counts as unset. Otherwise
// the folder lies beside the source tree: with QMR_SOURCE_DIR at /work/qmr, the path
// /work/qmr/../shared/comfyui-server becomes /work/shared/comfyui-server. lexically_normal works
// on the text alone, so the folder need not exist here.
fs::path server_folder()
{
    if (const char* chosen = std::getenv("QMR_COMFYUI_SERVER"); chosen && *chosen) {
        return chosen;
    }
    return (fs::path(QMR_SOURCE_DIR) / ".." / "shared" / "comfyui-server").lexically_normal();
}

// The server for the whole program: started by start.sh into a base folder
// of its own, stopped by its process group id. A watchdog process stops the
// group too when this program ends without tearing down (a crash).
class RealServer : public ::testing::Environment {
public:
    // Ends in one of three states that RealComfyUI::SetUp tells apart: no snapshot (not running,
    // no problem text), a failed start (not running, problem_ filled) and running. Failures are
    // stored instead of asserted, so that each test can report the reason itself.
    void SetUp() override
    {
        const fs::path folder = server_folder();
        if (!fs::is_regular_file(folder / "start.sh")) {
            std::cout << "No ComfyUI server snapshot at " << folder.string() << ": the real-server tests are skipped."
                      << std::endl;
            return;
        }
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/qmr-real-comfyui-XXXXXX";
        if (!::mkdtemp(pattern)) {
            problem_ = "cannot make a base folder";
            return;
        }
        // Set once the folder really exists. An empty base_ is how stop_group and TearDown know
        // that there is nothing to stop or delete.
        base_ = pattern;
        port_ = free_port();
        // The fork has to come after base_ is set, because the child finds server.pid through its
        // own copy of that path. It comes before start.sh so that a crash during the start is
        // covered too; the pid file need not exist yet, since the child reads it at the end.
        start_watchdog();
        const auto started = std::chrono::steady_clock::now();
        try {
            RunOptions options;
            options.timeout_seconds = 240;
            run_process({"bash", (folder / "start.sh").string(), base_.string(), std::to_string(port_)}, options);
        } catch (const std::exception& error) {
            // Up to 4000 bytes from the start of the server's log go into the problem text, which
            // a test then prints as its failure message.
            problem_ = std::string("start.sh failed: ") + error.what() + "\n" +
                       test::read_text(base_ / "server.log").substr(0, 4000);
            return;
        }
        std::cout << "ComfyUI answered on port " << port_ << " after "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s"
                  << std::endl;
        // Comes last, so that every early return above leaves the server marked as not running.
        running_ = true;
    }

    // The order matters. The group is stopped while server.pid can still be read, the watchdog is
    // let go and reaped, and the base folder is deleted last. Deleting it first would make group()
    // return 0, and neither this process nor the watchdog would find the server.
    void TearDown() override
    {
        stop_group();
        // The close has to come before the waitpid: the watchdog sits in read until the write end
        // is gone, so waiting first would block both processes for good. After the close it runs
        // stop_group once more, which ends quickly when the group has already gone.
        if (watchdog_ > 0) {
            ::close(watchdog_pipe_);
            int status = 0;
            ::waitpid(watchdog_, &status, 0);
        }
        if (!base_.empty()) {
            // The error_code overload keeps a file that cannot be deleted from throwing out of the
            // teardown.
            std::error_code ignored;
            fs::remove_all(base_, ignored);
        }
    }

    // Tells a missing snapshot, which skips a test, from a server that should have started but did
    // not, which fails it. It looks at the disk and not at the state of SERVER.
    static bool present() { return fs::is_regular_file(server_folder() / "start.sh"); }
    bool running() const { return running_; }
    const std::string& problem() const { return problem_; }
    const fs::path& base() const { return base_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    // Reads the id from the file on each call instead of keeping it, because the watchdog is
    // forked before the server has one. A file that is missing, empty or does not begin with a
    // number gives 0, which stop_group takes as nothing to stop.
    pid_t group() const
    {
        std::FILE* file = std::fopen((base_ / "server.pid").c_str(), "r");
        long id = 0;
        if (file) {
            if (std::fscanf(file, "%ld", &id) != 1) {
                id = 0;
            }
            std::fclose(file);
        }
        return static_cast<pid_t>(id);
    }

    void stop_group()
    {
        // With an empty base_ the path would be plain "server.pid" in the current folder, which
        // could belong to something else, so the file is not looked up at all.
        const pid_t id = base_.empty() ? 0 : group();
        // The id is negated for kill, which makes small values dangerous: 0 would signal this
        // program's own group, 1 would become -1 and signal every process the user may signal, and
        // a negative id would turn into a single process.
        if (id <= 1) {
            return;
        }
        ::kill(-id, SIGTERM);
        // Signal 0 sends nothing and just asks whether the group still exists. The server gets up
        // to 100 rounds of 100 ms, about 10 seconds, to end after SIGTERM; whatever is left is
        // then killed.
        for (int i = 0; i < 100 && ::kill(-id, 0) == 0; ++i) {
            std::this_thread::sleep_for(100ms);
        }
        ::kill(-id, SIGKILL);
    }

    // A child that waits for this program's end (its pipe closing) and then
    // stops the server's group.
    void start_watchdog()
    {
        // Close-on-exec: the server must not hold the write end, or the
        // pipe would never close.
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            // Without a pipe the tests still run, just without a watchdog: watchdog_ stays -1 and
            // TearDown skips the close and the wait.
            return;
        }
        watchdog_ = ::fork();
        // The child inherits both ends and has to close its copy of the write end first. Otherwise
        // it would keep the pipe open itself and its read would never see the end.
        if (watchdog_ == 0) {
            ::close(ends[1]);
            char byte = 0;
            // Nothing is ever written to the pipe. The read blocks until the last write end
            // closes, through TearDown or by the kernel when the program dies, and then returns 0.
            while (::read(ends[0], &byte, 1) > 0) {
            }
            // The child leaves with _exit, so that it does not run the exit handlers and static
            // destructors or flush the stream buffers it copied from the test program.
            stop_group();
            ::_exit(0);
        }
        ::close(ends[0]);
        watchdog_pipe_ = ends[1];
    }

    fs::path base_;
    int port_ = 0;
    bool running_ = false;
    std::string problem_;
    pid_t watchdog_ = -1;
    int watchdog_pipe_ = -1;
};

// Registered while statics are initialised, so googletest knows the environment before it runs the
// tests. Googletest owns the object and deletes it; this pointer is borrowed.
RealServer* const SERVER = static_cast<RealServer*>(::testing::AddGlobalTestEnvironment(new RealServer));

// The editor's saved form of LoadImage -> ImageScale -> RepeatImageBatch,
// saved as video (CreateVideo -> SaveVideo), WEBM and animated WEBP, with a
// preview of the scaled frame. ImageScale was saved before its "crop"
// widget existed.
Json video_workflow(const std::string& prefix)
{
    // An entry of "links" reads link id, source node, source slot, target node, target slot, type:
    // [7, 2, 0, 8, 0, "IMAGE"] goes from output 0 of node 2 to input 0 of node 8. Each link is
    // also named at both of its nodes, so a change has to touch all three places. The tests rely
    // on the 64x48 size, the batch of 4 frames and the four nodes that write files.
    std::string text = R"({
      "last_node_id": 8, "last_link_id": 7,
      "nodes": [
        {"id": 1, "type": "LoadImage", "pos": [0, 0], "size": [315, 314], "flags": {}, "order": 0, "mode": 0,
         "inputs": [], "outputs": [{"name": "IMAGE", "type": "IMAGE", "links": [1], "slot_index": 0},
                                   {"name": "MASK", "type": "MASK", "links": null}],
         "properties": {"Node name for S&R": "LoadImage"}, "widgets_values": ["example.png", "image"]},
        {"id": 2, "type": "ImageScale", "pos": [350, 0], "size": [315, 130], "flags": {}, "order": 1, "mode": 0,
         "inputs": [{"name": "image", "type": "IMAGE", "link": 1}],
         "outputs": [{"name": "IMAGE", "type": "IMAGE", "links": [2, 7], "slot_index": 0}],
         "properties": {"Node name for S&R": "ImageScale"}, "widgets_values": ["nearest-exact", 64, 48]},
        {"id": 3, "type": "RepeatImageBatch", "pos": [700, 0], "size": [315, 58], "flags": {}, "order": 2, "mode": 0,
         "inputs": [{"name": "image", "type": "IMAGE", "link": 2}],
         "outputs": [{"name": "IMAGE", "type": "IMAGE", "links": [3, 5, 6], "slot_index": 0}],
         "properties": {"Node name for S&R": "RepeatImageBatch"}, "widgets_values": [4]},
        {"id": 4, "type": "CreateVideo", "pos": [1050, 0], "size": [270, 78], "flags": {}, "order": 3, "mode": 0,
         "inputs": [{"name": "images", "type": "IMAGE", "link": 3},
                    {"name": "audio", "shape": 7, "type": "AUDIO", "link": null}],
         "outputs": [{"name": "VIDEO", "type": "VIDEO", "links": [4], "slot_index": 0}],
         "properties": {"Node name for S&R": "CreateVideo"}, "widgets_values": [8]},
        {"id": 5, "type": "SaveVideo", "pos": [1350, 0], "size": [315, 106], "flags": {}, "order": 4, "mode": 0,
         "inputs": [{"name": "video", "type": "VIDEO", "link": 4}], "outputs": [],
         "properties": {"Node name for S&R": "SaveVideo"}, "widgets_values": ["video/PREFIX", "auto", "auto"]},
        {"id": 6, "type": "SaveWEBM", "pos": [1050, 200], "size": [315, 130], "flags": {}, "order": 5, "mode": 0,
         "inputs": [{"name": "images", "type": "IMAGE", "link": 5}], "outputs": [],
         "properties": {"Node name for S&R": "SaveWEBM"}, "widgets_values": ["PREFIX_webm", "vp9", 8, 32]},
        {"id": 7, "type": "SaveAnimatedWEBP", "pos": [1050, 400], "size": [315, 154], "flags": {}, "order": 6,
         "mode": 0, "inputs": [{"name": "images", "type": "IMAGE", "link": 6}], "outputs": [],
         "properties": {"Node name for S&R": "SaveAnimatedWEBP"},
         "widgets_values": ["PREFIX_webp", 8, false, 80, "default"]},
        {"id": 8, "type": "PreviewImage", "pos": [700, 200], "size": [210, 246], "flags": {}, "order": 7, "mode": 0,
         "inputs": [{"name": "images", "type": "IMAGE", "link": 7}], "outputs": [],
         "properties": {"Node name for S&R": "PreviewImage"}, "widgets_values": []}],
      "links": [[1, 1, 0, 2, 0, "IMAGE"], [2, 2, 0, 3, 0, "IMAGE"], [3, 3, 0, 4, 0, "IMAGE"], [4, 4, 0, 5, 0, "VIDEO"],
                [5, 3, 0, 6, 0, "IMAGE"], [6, 3, 0, 7, 0, "IMAGE"], [7, 2, 0, 8, 0, "IMAGE"]],
      "groups": [], "config": {}, "extra": {"ds": {"scale": 1, "offset": [0, 0]}}, "version": 0.4})";
    // "video/PREFIX" becomes "video/qmr_one" and "PREFIX_webm" becomes "qmr_one_webm". The search
    // resumes at the start of the inserted text, so a prefix that itself contains PREFIX would
    // loop forever. It also goes into the JSON unescaped, so it must hold no quotes or
    // backslashes.
    for (std::size_t at = text.find("PREFIX"); at != std::string::npos; at = text.find("PREFIX", at)) {
        text.replace(at, 6, prefix);
    }
    return Json::parse(text);
}

// A branch that needs a checkpoint the server does not have: an empty
// latent decoded with the checkpoint's VAE and saved. Node ids from 11.
Json add_model_branch(Json workflow)
{
    // Node ids 11 to 14 and link ids 11 to 13 stay clear of the 1 to 8 and 1 to 7 used by
    // video_workflow, so both graphs fit in one file without being joined to each other.
    const Json nodes = Json::parse(R"([
        {"id": 11, "type": "CheckpointLoaderSimple", "pos": [0, 600], "size": [315, 98], "flags": {}, "order": 8,
         "mode": 0, "inputs": [],
         "outputs": [{"name": "MODEL", "type": "MODEL", "links": null}, {"name": "CLIP", "type": "CLIP", "links": null},
                     {"name": "VAE", "type": "VAE", "links": [12], "slot_index": 2}],
         "properties": {"Node name for S&R": "CheckpointLoaderSimple"},
         "widgets_values": ["qmr_missing_model.safetensors"]},
        {"id": 12, "type": "EmptyLatentImage", "pos": [0, 750], "size": [315, 106], "flags": {}, "order": 9,
         "mode": 0, "inputs": [], "outputs": [{"name": "LATENT", "type": "LATENT", "links": [11], "slot_index": 0}],
         "properties": {"Node name for S&R": "EmptyLatentImage"}, "widgets_values": [64, 64, 1]},
        {"id": 13, "type": "VAEDecode", "pos": [350, 600], "size": [210, 46], "flags": {}, "order": 10, "mode": 0,
         "inputs": [{"name": "samples", "type": "LATENT", "link": 11}, {"name": "vae", "type": "VAE", "link": 12}],
         "outputs": [{"name": "IMAGE", "type": "IMAGE", "links": [13], "slot_index": 0}],
         "properties": {"Node name for S&R": "VAEDecode"}},
        {"id": 14, "type": "SaveImage", "pos": [600, 600], "size": [315, 270], "flags": {}, "order": 11, "mode": 0,
         "inputs": [{"name": "images", "type": "IMAGE", "link": 13}], "outputs": [],
         "properties": {"Node name for S&R": "SaveImage"}, "widgets_values": ["qmr_model"]}])");
    const Json links = Json::parse(R"([[11, 12, 0, 13, 0, "LATENT"], [12, 11, 2, 13, 1, "VAE"],
                                       [13, 13, 0, 14, 0, "IMAGE"]])");
    for (const Json& node : nodes) {
        workflow["nodes"].push_back(node);
    }
    for (const Json& link : links) {
        workflow["links"].push_back(link);
    }
    // The highest ids of this branch, which are also the highest of the combined graph. They have
    // to follow when nodes or links are added here.
    workflow["last_node_id"] = 14;
    workflow["last_link_id"] = 13;
    return workflow;
}

// The model branch alone.
Json model_workflow()
{
    // Starting from empty lists leaves SaveImage as the one output node, and it depends on the
    // missing checkpoint. Nothing in this graph can run, unlike in the combined workflow.
    Json workflow = add_model_branch(Json::parse(R"({"nodes": [], "links": [], "version": 0.4})"));
    return workflow;
}

class RealComfyUI : public test::TempRootTest {
protected:
    void SetUp() override
    {
        test::TempRootTest::SetUp();
        // A missing snapshot skips the test, while a snapshot whose server did not start fails it
        // with the stored problem. Both macros return from SetUp, and googletest then does not run
        // the test body.
        if (!RealServer::present()) {
            GTEST_SKIP() << "no ComfyUI server snapshot at " << server_folder().string();
        }
        ASSERT_TRUE(SERVER->running()) << SERVER->problem();
        qmr_use_engines();
        settings_ = std::make_unique<SettingsStore>();
        // The port differs from run to run, so the address has to be set here. The ComfyUI folder
        // is left alone; tests that want it set comfyui_root themselves.
        settings_->set("settings", "comfyui_api_url", SERVER->url());
    }

    // A small picture of its own per test, so that no test meets another
    // one's cached results.
    fs::path picture(const std::string& name, const std::string& colour)
    {
        // The picture is 80x60 while the workflow scales to 64x48, so a result of 64x48 shows that
        // the frames went through ImageScale. ffmpeg picks the image format from the extension in
        // the name.
        const fs::path path = root() / name;
        run_process(ffmpeg_args(
            {"-y", "-v", "error", "-f", "lavfi", "-i", "color=c=" + colour + ":size=80x60", "-frames:v", 1, path}));
        return path;
    }

    fs::path workflow_file(const std::string& name, const Json& workflow)
    {
        const fs::path path = root() / (name + ".json");
        test::write_text(path, workflow.dump(2));
        return path;
    }

    ScenarioEvent event(const std::string& id, const fs::path& workflow, const fs::path& image)
    {
        ScenarioEvent made;
        made.id = id;
        made.workflow_path = workflow.string();
        made.image_path = image.string();
        return made;
    }

    // `scenarios run` on a scenario file of these events, as a user runs it.
    CommandResult run(std::vector<ScenarioEvent> events, const std::string& name = "Real Server")
    {
        // The name serves as both project name and file name, so runs within one test that should
        // have separate scenario files need different names.
        ScenarioProject project;
        project.name = name;
        project.events = std::move(events);
        const fs::path file = save_scenario(project, root() / (name + ".json"));
        return execute_command(*settings_, "scenarios", "run", {{"path", file.string()}});
    }

    // For successful runs: the result has to carry metadata_path, so the tests assert success
    // before they call this.
    static Json metadata_of(const CommandResult& result)
    {
        return Json::parse(test::read_text(result.data["metadata_path"].get<std::string>()));
    }

    // Gives an empty text when the result has no logs, so it can also be used in the message of a
    // failed assertion. Every entry ends in a newline, which lets a test match the end of a log
    // line, as in "ComfyUI busy\n".
    static std::string logs_of(const CommandResult& result)
    {
        std::string text;
        for (const Json& line : result.data.value("logs", Json::array())) {
            text += line.get<std::string>() + "\n";
        }
        return text;
    }

    std::unique_ptr<SettingsStore> settings_;
};

TEST_F(RealComfyUI, OneEventWithEverySaverAndTheComfyUIFolderUnset)
{
    ScenarioEvent only = event("A", workflow_file("video", video_workflow("qmr_one")), picture("one.png", "red"));
    // Set on purpose although the workflow has no text node, to bring out the warning checked at
    // the end.
    only.positive_prompt = "a red square";
    const CommandResult result = run({only});
    ASSERT_TRUE(result.success) << result.message << "\n" << logs_of(result);
    EXPECT_EQ(result.message, "Scenario complete.");
    const Json events = metadata_of(result)["run"]["events"];
    ASSERT_EQ(events.size(), 1u);
    // Every output is on this disk: fetched into the run's folder, since
    // no ComfyUI folder is set.
    const fs::path run_folder = fs::path(result.data["metadata_path"].get<std::string>()).parent_path();
    std::vector<std::string> extensions;
    for (const Json& file : events[0]["output_files"]) {
        const fs::path path = file.get<std::string>();
        EXPECT_TRUE(fs::is_regular_file(path)) << path;
        EXPECT_EQ(path.parent_path(), run_folder);
        extensions.push_back(path.extension().string());
    }
    // Sorted because the order in which the outputs are listed is not what is tested. The four
    // extensions stand for SaveVideo, PreviewImage, SaveWEBM and SaveAnimatedWEBP.
    std::sort(extensions.begin(), extensions.end());
    EXPECT_EQ(extensions, (std::vector<std::string>{".mp4", ".png", ".webm", ".webp"}));
    const VideoInfo video = get_video_info(events[0]["primary_video_path"].get<std::string>());
    EXPECT_EQ(video.width, 64);
    EXPECT_EQ(video.height, 48);
    // RepeatImageBatch makes 4 frames; a count that is off by one still passes.
    EXPECT_NEAR(video.total_frames, 4, 1);
    // The prompt has no text encoder to reach: said, not dropped silently.
    ASSERT_EQ(result.warnings.size(), 1u) << logs_of(result);
    EXPECT_EQ(result.warnings[0], "Event 1: The positive prompt reaches no node of the workflow.");
    EXPECT_NE(logs_of(result).find("Warning: Event 1: The positive prompt reaches no node"), std::string::npos);
}

TEST_F(RealComfyUI, OutputsAreFoundInTheComfyUIFolderWhenItIsSet)
{
    // With the server's own base folder set, outputs should be named where ComfyUI wrote them and
    // not copied, which is why the log must hold no "Fetched " line.
    settings_->set("settings", "comfyui_root", SERVER->base().string());
    const CommandResult result =
        run({event("A", workflow_file("video", video_workflow("qmr_local")), picture("local.png", "green"))});
    ASSERT_TRUE(result.success) << result.message << "\n" << logs_of(result);
    const Json files = metadata_of(result)["run"]["events"][0]["output_files"];
    ASSERT_EQ(files.size(), 4u);
    for (const Json& file : files) {
        const fs::path path = file.get<std::string>();
        EXPECT_TRUE(fs::is_regular_file(path)) << path;
        // The preview lies in ComfyUI's temp folder, the rest in output.
        const fs::path folder = path.extension() == ".png" ? SERVER->base() / "temp" : SERVER->base() / "output";
        // rfind with position 0 can match at the very start alone, so this asks whether the path
        // begins with the folder.
        EXPECT_EQ(path.string().rfind(folder.string(), 0), 0u) << path;
    }
    EXPECT_EQ(logs_of(result).find("Fetched "), std::string::npos);
}

TEST_F(RealComfyUI, ATwoEventLastFrameChainIsJoined)
{
    // Both events share one workflow file and so the same filename prefixes; they differ in where
    // their input picture comes from.
    const fs::path workflow = workflow_file("video", video_workflow("qmr_chain"));
    ScenarioEvent second = event("B", workflow, "");
    second.image_path.clear();
    // B has no picture of its own. It takes the last frame of the event named by source_event_id,
    // which has to equal the id given to A below.
    second.use_previous_last_frame = true;
    second.source_event_id = "A";
    const CommandResult result = run({event("A", workflow, picture("chain.png", "blue")), second});
    ASSERT_TRUE(result.success) << result.message << "\n" << logs_of(result);
    ASSERT_EQ(result.output_files.size(), 1u);
    const fs::path joined = result.output_files[0];
    // Joined into this run's own folder, which is all Encode Merge is given.
    EXPECT_EQ(joined.parent_path().parent_path(), layout().OUTPUT_DIR / "scenarios" / "joined");
    // Counts the entries of the folder: the joined video has to be the only one, with no leftovers
    // from the joining.
    EXPECT_EQ(std::distance(fs::directory_iterator(joined.parent_path()), fs::directory_iterator()), 1);
    const VideoInfo info = get_video_info(joined);
    EXPECT_EQ(info.width, 64);
    // Two clips of 4 frames make 8, again with one frame of tolerance.
    EXPECT_NEAR(info.total_frames, 8, 1);
    const Json events = metadata_of(result)["run"]["events"];
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["used_previous_last_frame"], true);
    // The frame is named after the clip it was taken from: clip.mp4 gives clip_last_frame.png.
    // This ties B's input to A's video and not to just any picture.
    EXPECT_EQ(fs::path(events[1]["input_image_path"].get<std::string>()).filename().string(),
              fs::path(events[0]["primary_video_path"].get<std::string>()).stem().string() + "_last_frame.png");
    EXPECT_EQ(events[1]["joined_output_path"], joined.string());
}

TEST_F(RealComfyUI, ARenderErrorNamesTheNodeAndTheException)
{
    const fs::path broken = root() / "broken.png";
    // Plain text under a .png name, so the failure comes when LoadImage opens the file during the
    // render and not from a missing file.
    test::write_text(broken, "this is not a picture");
    const CommandResult result = run({event("A", workflow_file("video", video_workflow("qmr_broken")), broken)});
    EXPECT_FALSE(result.success);
    // The message has to begin with the node's id and type. The exception's text is checked by a
    // fragment, which leaves its remaining wording open.
    EXPECT_EQ(result.message.rfind("ComfyUI reported a render error in node 1 (LoadImage): ", 0), 0u) << result.message;
    EXPECT_NE(result.message.find("cannot identify image file"), std::string::npos) << result.message;
}

TEST_F(RealComfyUI, AValidationErrorNamesEachNodeOnItsOwnLine)
{
    // The picture fills the event, but this workflow has no LoadImage to take it. Its single
    // output fails validation, so the server refuses the whole prompt.
    const CommandResult result = run({event("A", workflow_file("model", model_workflow()), picture("m.png", "gray"))});
    EXPECT_FALSE(result.success);
    // The full text is compared, line break included. The closing "not in []" holds as long as the
    // server lists no checkpoints at all; a model file in its folders would change it.
    EXPECT_EQ(result.message,
              "Event 1: ComfyUI refused the prompt: Prompt outputs failed validation\n"
              "Node 11 (CheckpointLoaderSimple), input ckpt_name: Value not in list: ckpt_name: "
              "'qmr_missing_model.safetensors' not in []");
}

TEST_F(RealComfyUI, APromptRunWithoutItsFailingBranchWarns)
{
    // The same failing branch as in the refused prompt, now beside savers that are valid. That is
    // enough for the server to accept the prompt, so the run succeeds and the lost branch shows up
    // as a warning.
    const CommandResult result = run(
        {event("A", workflow_file("both", add_model_branch(video_workflow("qmr_part"))), picture("p.png", "yellow"))});
    ASSERT_TRUE(result.success) << result.message << "\n" << logs_of(result);
    ASSERT_EQ(result.warnings.size(), 1u);
    EXPECT_EQ(result.warnings[0],
              "Event 1: ComfyUI runs the prompt without the nodes that failed its checks, and their outputs will be "
              "missing: Node 11 (CheckpointLoaderSimple), input ckpt_name: Value not in list: ckpt_name: "
              "'qmr_missing_model.safetensors' not in []");
    EXPECT_NE(logs_of(result).find("Warning: " + result.warnings[0]), std::string::npos);
    // Four files from the video part and none from SaveImage, node 14 of the failing branch.
    EXPECT_EQ(metadata_of(result)["run"]["events"][0]["output_files"].size(), 4u);
}

TEST_F(RealComfyUI, APromptAnsweredFromTheCacheNamesFilesThatMustStillExist)
{
    // Needed for the removal below: with the folder set, the listed paths are the server's own
    // files and not copies in a run folder.
    settings_->set("settings", "comfyui_root", SERVER->base().string());
    const fs::path workflow = workflow_file("video", video_workflow("qmr_cached"));
    const fs::path image = picture("cached.png", "purple");
    const CommandResult first = run({event("A", workflow, image)}, "First");
    ASSERT_TRUE(first.success) << first.message;
    // Sorted, so that two runs can be compared whatever order they list their files in.
    const auto files_of = [](const CommandResult& result) {
        std::vector<std::string> files = metadata_of(result)["run"]["events"][0]["output_files"];
        std::sort(files.begin(), files.end());
        return files;
    };
    const std::vector<std::string> files = files_of(first);

    // The same prompt again: nothing runs, the history names the same files.
    const CommandResult again = run({event("A", workflow, image)}, "Again");
    ASSERT_TRUE(again.success) << again.message;
    EXPECT_EQ(files_of(again), files);

    // Once the video is gone, the cached answer names a file nobody has.
    const auto video =
        std::find_if(files.begin(), files.end(), [](const std::string& file) { return ends_with(file, ".mp4"); });
    // Has to be an assertion that stops the test, since the iterator is dereferenced right after
    // it.
    ASSERT_NE(video, files.end());
    fs::remove(*video);
    const CommandResult gone = run({event("A", workflow, image)}, "Gone");
    EXPECT_FALSE(gone.success);
    // The expected name carries the video/ subfolder from SaveVideo's prefix, "video/qmr_cached".
    // The file is missing on disk and the server answers 404 for it as well, so the run has to
    // fail instead of naming a video that is not there.
    EXPECT_EQ(gone.message, "Event 1: ComfyUI cannot give the output file video/" +
                                fs::path(*video).filename().string() + " (HTTP 404).");
}

TEST_F(RealComfyUI, ABusyServerIsWaitedFor)
{
    // Someone else's slow prompt: a large batch written as a lossless
    // animated WEBP at the slowest setting.
    const Json slow = Json::parse(R"({
        "1": {"class_type": "EmptyImage", "inputs": {"width": 512, "height": 512, "batch_size": 24, "color": 4321}},
        "2": {"class_type": "SaveAnimatedWEBP", "inputs": {"images": ["1", 0], "filename_prefix": "qmr_someone_else",
              "fps": 6.0, "lossless": true, "quality": 100, "method": "slowest"}}})");
    // A second client that bypasses the scenario code. It sends the prompt in the API form, keyed
    // by node id with class_type and inputs, and not in the editor's saved form used elsewhere
    // here.
    const ComfyUIClient other(SERVER->url());
    other.submit_prompt(slow);
    // Checks the premise: if the slow prompt were already done, the run below would find an idle
    // server and show nothing about waiting.
    ASSERT_TRUE(other.status().busy);
    const CommandResult result =
        run({event("A", workflow_file("video", video_workflow("qmr_busy")), picture("busy.png", "orange"))});
    ASSERT_TRUE(result.success) << result.message << "\n" << logs_of(result);
    const std::string logs = logs_of(result);
    const auto busy = logs.find("ComfyUI busy\n");
    ASSERT_NE(busy, std::string::npos) << logs;
    // The search starts at the busy line, so a ready line counts only when it comes after it.
    EXPECT_NE(logs.find("ComfyUI ready\n", busy), std::string::npos) << logs;
}

}  // namespace
}  // namespace qmr
