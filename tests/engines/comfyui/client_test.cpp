/*
 * Tests the ComfyUI client, from its text helpers up to complete renders. The ComfyUIPieces tests
 * and the parameter tables run the helpers on fixed JSON, without a server. The ComfyUI fixture
 * points a fast-polling client at a test::StandIn server, whose options choose how it misbehaves,
 * and follows the path of uploading a picture, converting the workflow with the server's node
 * definitions, submitting it, waiting for its history and collecting the files. Most failures are
 * compared as exact text through error_of, so a changed message needs a changed test. The last
 * tests reach the same client through execute_command and the settings.
 */
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/commands/execute.h"
#include "core/config/settings.h"
#include "core/scenarios/workflow_api.h"
#include "engines/comfyui/client.h"
#include "engines/engines_entry.h"
#include "engines/media/process.h"
#include "standin.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Turns a failure into its message, so that a test can compare it in one line. The text for
// success differs from the expected messages, so an action that wrongly succeeds shows up as a
// mismatch. Exceptions not derived from std::exception pass through.
std::string error_of(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(ComfyUIPieces, MultipartBodyLayout)
{
    const fs::path file = fs::temp_directory_path() / "qmr_multipart_test.bin";
    // The length of 4 keeps the zero byte in the content. The stream is a temporary, so the file
    // is written and closed before the next statement reads it.
    std::ofstream(file, std::ios::binary) << std::string("ab\0c", 4);
    const std::string body = multipart_body("B", {{"type", "input"}, {"overwrite", "true"}}, {{"image", file}});
    // The fields come in the order given and the files after them. Lines end in CR LF, an empty
    // line separates the headers from the content, and the closing boundary carries two more
    // dashes. Just the file's name is sent, without its folder.
    const std::string expected = std::string(
                                     "--B\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\ninput\r\n"
                                     "--B\r\nContent-Disposition: form-data; name=\"overwrite\"\r\n\r\ntrue\r\n"
                                     "--B\r\nContent-Disposition: form-data; name=\"image\"; "
                                     "filename=\"qmr_multipart_test.bin\"\r\n"
                                     "Content-Type: application/octet-stream\r\n\r\n") +
                                 std::string("ab\0c", 4) + "\r\n--B--\r\n";
    EXPECT_EQ(body, expected);
    fs::remove(file);
}

TEST(ComfyUIPieces, TokensCarryPrefixTimeAndProcess)
{
    const std::string token = unique_token("client");
    EXPECT_TRUE(std::regex_match(token, std::regex("client_[0-9]{16}_[0-9a-f]+"))) << token;
    // The last part stands for the process, so two tokens made here share it although their
    // prefixes and times differ.
    EXPECT_EQ(token.substr(token.rfind('_')), unique_token("other").substr(unique_token("other").rfind('_')));
    // All trailing slashes go, so that a path beginning with a slash can be appended to the base.
    EXPECT_EQ(ComfyUIClient("http://h:1///").base_url(), "http://h:1");
    EXPECT_EQ(ComfyUIClient().base_url(), "http://127.0.0.1:8188");
}

// A history record as the server might send it, and whether it must count as failed.
struct HistoryCase {
    const char* name;
    const char* record;
    bool error;
};

void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.name; }

class HistoryErrors : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(HistoryErrors, AreFoundInStatusAndMessages)
{
    EXPECT_EQ(history_has_error(Json::parse(GetParam().record)), GetParam().error);
}

// The words are matched without regard to case, and failed may stand anywhere in the status text,
// as in "render FAILED". An error event counts whether the message is a list or an object, and
// also when there is no status text. A record without a status object is not an error, not even
// when the status is the plain word error.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryErrors,
    ::testing::Values(
        HistoryCase{"not_object", "[1]", false}, HistoryCase{"no_status", "{}", false},
        HistoryCase{"status_not_object", R"({"status": "error"})", false},
        HistoryCase{"success", R"({"status": {"status_str": "success", "messages": [["execution_success", {}]]}})",
                    false},
        HistoryCase{"error_text", R"({"status": {"status_str": "Error"}})", true},
        HistoryCase{"failed_text", R"({"status": {"status_str": "render FAILED"}})", true},
        HistoryCase{"message_only", R"({"status": {"messages": [["Execution_Error", {"x": 1}]]}})", true},
        HistoryCase{"message_inside", R"({"status": {"messages": [{"kind": "execution_error"}]}})", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed history record and the one-line message that must be made of it.
struct RenderErrorCase {
    const char* name;
    const char* record;
    const char* message;
};

void PrintTo(const RenderErrorCase& c, std::ostream* os) { *os << c.name; }

class RenderErrors : public ::testing::TestWithParam<RenderErrorCase> {};

TEST_P(RenderErrors, NameTheNodeAndTheException)
{
    EXPECT_EQ(render_error_message(Json::parse(GetParam().record)), GetParam().message);
}

// Line breaks and runs of blanks shrink to one blank, so "out of\n  memory" becomes "out of
// memory", and a line break at the end disappears. The node is named when the event tells it and
// left out otherwise. An interrupted render gets a sentence of its own, and an error without
// details still gives the general one.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderErrors,
    ::testing::Values(
        // As a real server records a picture it cannot read.
        RenderErrorCase{"real_server",
                        R"({"status": {"status_str": "error", "completed": false, "messages": [
                             ["execution_start", {"prompt_id": "p"}],
                             ["execution_error", {"prompt_id": "p", "node_id": "12", "node_type": "LoadImage",
                              "executed": [], "exception_message": "cannot identify image file '/in/broken.png'\n",
                              "exception_type": "PIL.UnidentifiedImageError", "traceback": ["..."]}]]}})",
                        "ComfyUI reported a render error in node 12 (LoadImage): cannot identify image file "
                        "'/in/broken.png'"},
        RenderErrorCase{"exception_without_node",
                        R"({"status": {"messages": [["execution_error", {"exception_message": "out of\n  memory"}]]}})",
                        "ComfyUI reported a render error: out of memory"},
        RenderErrorCase{"interrupted",
                        R"({"status": {"status_str": "error", "messages": [
                             ["execution_interrupted", {"node_id": "3", "node_type": "KSampler"}]]}})",
                        "ComfyUI interrupted the render in node 3 (KSampler)."},
        RenderErrorCase{"nothing_said", R"({"status": {"status_str": "error", "messages": []}})",
                        "ComfyUI reported a render error."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ComfyUIPieces, NodeErrorsGetOneLineEachWithListsCutShort)
{
    // The server writes the list as Python shows it, and again as JSON.
    std::string choices;
    std::string listed;
    // Twenty names of 26 characters or more, with quotes and commas, make a list far longer than a
    // message line may repeat.
    for (int i = 0; i < 20; ++i) {
        const std::string name = "model_number_" + std::to_string(i) + ".safetensors";
        choices += (choices.empty() ? "'" : ", '") + name + "'";
        listed += (listed.empty() ? "\"" : ", \"") + name + "\"";
    }
    // The nodes stand in the order 4, 2, 7, so that the test can tell the server's order from a
    // sorted one. The raw string is interrupted twice to insert the long list in both notations.
    const Json errors = Json::parse(R"({
      "4": {"errors": [{"type": "value_not_in_list", "message": "Value not in list",
                        "details": "ckpt_name: 'x.safetensors' not in [)" +
                                    choices + R"(]",
                        "extra_info": {"input_name": "ckpt_name", "input_config": [[)" +
                                    listed + R"(]]}}],
            "dependent_outputs": ["9"], "class_type": "CheckpointLoaderSimple"},
      "2": {"errors": [{"type": "required_input_missing", "message": "Required input is missing", "details": "crop",
                        "extra_info": {"input_name": "crop"}},
                       {"type": "value_smaller_than_min", "message": "Value -1 smaller than min of 0", "details": "width",
                        "extra_info": {"input_name": "width"}}],
            "dependent_outputs": ["9"], "class_type": "ImageScale"},
      "7": {"errors": [], "dependent_outputs": ["9"], "class_type": "SaveImage"}})");
    const std::vector<std::string> lines = node_error_lines(errors);
    // Node 4 gives one line, node 2 one for each of its two errors, and node 7 gets a line
    // although its error list is empty: 1 + 2 + 1 = 4.
    ASSERT_EQ(lines.size(), 4u);
    const std::string head = "Node 4 (CheckpointLoaderSimple), input ckpt_name: Value not in list: ";
    EXPECT_EQ(lines[0].rfind(head + "ckpt_name: 'x.safetensors' not in ['model_number_0.safetensors'", 0), 0u)
        << lines[0];
    // The line holds the head, 160 characters of detail and the ellipsis. The head is plain ASCII,
    // so its size in bytes equals its length in characters, while the ellipsis is one character
    // but three bytes, which is why the next check takes the last three bytes.
    EXPECT_EQ(utf8_length(lines[0]), head.size() + 160 + 1);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 3), "\u2026");
    EXPECT_EQ(lines[1], "Node 2 (ImageScale), input crop: Required input is missing");
    EXPECT_EQ(lines[2], "Node 2 (ImageScale), input width: Value -1 smaller than min of 0");
    EXPECT_EQ(lines[3], "Node 7 (SaveImage): cannot run");

    // A refusal names the error and then each node on a line of its own.
    Json answer = {{"error",
                    {{"type", "prompt_outputs_failed_validation"},
                     {"message", "Prompt outputs failed validation"},
                     {"details", "many lines"},
                     {"extra_info", Json::object()}}},
                   {"node_errors", errors}};
    // When the nodes have lines of their own, the general details are left out, as they would say
    // the same again.
    EXPECT_EQ(refusal_message(answer.dump()), "ComfyUI refused the prompt: Prompt outputs failed validation\n" +
                                                  lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3]);
    // Without node errors the details are all there is to explain the refusal, so they follow the
    // message in brackets.
    answer["node_errors"] = Json::object();
    answer["error"]["details"] = "Node ID '#5'";
    EXPECT_EQ(refusal_message(answer.dump()),
              "ComfyUI refused the prompt: Prompt outputs failed validation (Node ID '#5')");
    // A reply that is not JSON, or that has no error member, is not a refusal in this format. The
    // empty result lets the caller tell the two apart.
    EXPECT_EQ(refusal_message("<html>bad request</html>"), std::nullopt);
    EXPECT_EQ(refusal_message(R"({"node_errors": {}})"), std::nullopt);
}

TEST(ComfyUIPieces, OutputFilesComeNodeByNodeVideosFirst)
{
    // Within a node the order is videos, gifs, images, whatever the record's order, and the nodes
    // themselves stay in the record's order, here 9 before 3. A null subfolder counts as none.
    // Entries without a file name, entries that are not objects and nodes that are not objects are
    // passed over.
    const Json record = Json::parse(R"({"outputs": {
        "9": {"images": [{"filename": "c.png", "subfolder": ""}], "videos": [{"filename": "a.mp4", "subfolder": "video"}],
              "gifs": [{"filename": "b.gif", "subfolder": null}]},
        "3": {"videos": [{"subfolder": "x"}, {"filename": "d.mp4"}, 5], "gifs": null},
        "4": "not a node"}})");
    EXPECT_EQ(output_files_from_history(record, "/out"),
              (std::vector<fs::path>{"/out/video/a.mp4", "/out/b.gif", "/out/c.png", "/out/d.mp4"}));
    // Wrong shapes at the top give an empty list and no exception.
    EXPECT_TRUE(output_files_from_history(Json::parse(R"({"outputs": []})"), "/out").empty());
    EXPECT_TRUE(output_files_from_history(Json::array(), "/out").empty());
}

// Where a history may and may not lead below an output root of "/out".
struct OutputPathCase {
    const char* name;
    const char* subfolder;
    const char* filename;
    const char* expected;  // empty: refused
};

void PrintTo(const OutputPathCase& c, std::ostream* os) { *os << c.name; }

// Feeds one file entry at a time to output_files_from_history, so that a case succeeds or is
// refused on its own.
class OutputPaths : public ::testing::TestWithParam<OutputPathCase> {};

TEST_P(OutputPaths, StayBelowTheOutputRoot)
{
    const OutputPathCase& c = GetParam();
    Json item = {{"filename", c.filename}, {"subfolder", c.subfolder}};
    // Json::array makes the list explicit, because nested braces alone could be read as an object
    // or as the bare item.
    const Json record = {{"outputs", {{"9", {{"videos", Json::array({item})}}}}}};
    std::vector<std::string> logged;
    const auto files =
        output_files_from_history(record, "/out", [&logged](const std::string& line) { logged.push_back(line); });
    if (std::string(c.expected).empty()) {
        // The message is built just when the check fails, which is when there is a first file to
        // show.
        EXPECT_TRUE(files.empty()) << files.front();
        ASSERT_EQ(logged.size(), 1u);
        // The log repeats the path as the record gave it, before it is resolved, and joins the two
        // parts with a slash only if there is a subfolder.
        EXPECT_EQ(logged[0], std::string("Refused an output file outside ComfyUI's output folder /out: ") +
                                 (std::string(c.subfolder).empty() ? "" : std::string(c.subfolder) + "/") + c.filename);
    } else {
        EXPECT_EQ(files, std::vector<fs::path>{c.expected});
        EXPECT_TRUE(logged.empty());
    }
}

// What counts is where the path ends up and not whether it contains dots: video/../clips resolves
// to /out/clips and is kept, video/../../etc resolves to /etc and is refused. A name such as
// ..a.mp4 merely begins with dots and is an ordinary file. Joining an absolute path to a root
// replaces the root, so absolute parts are refused in either place. A single dot names the root
// itself, which is not a file below it.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputPaths,
    ::testing::Values(OutputPathCase{"plain", "video", "a.mp4", "/out/video/a.mp4"},
                      OutputPathCase{"no_subfolder", "", "a.mp4", "/out/a.mp4"},
                      OutputPathCase{"dots_that_stay_inside", "video/../clips", "a.mp4", "/out/clips/a.mp4"},
                      OutputPathCase{"dotted_name", "", "..a.mp4", "/out/..a.mp4"},
                      OutputPathCase{"name_climbs_out", "", "../secret.mp4", ""},
                      OutputPathCase{"subfolder_climbs_out", "video/../../etc", "a.mp4", ""},
                      OutputPathCase{"absolute_subfolder", "/etc", "a.mp4", ""},
                      OutputPathCase{"absolute_name", "video", "/etc/passwd", ""},
                      OutputPathCase{"root_itself", "", ".", ""}, OutputPathCase{"parent_name", "video", "..", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ComfyUIPieces, ALinkOutOfTheOutputRootIsRefused)
{
    QTemporaryDir temp;
    const fs::path base = temp.path().toStdString();
    const fs::path root = base / "output";
    fs::create_directories(root / "video");
    fs::create_directories(base / "elsewhere");
    // As text, away/a.mp4 lies below the root. Resolving the link is what shows that it leads
    // elsewhere.
    fs::create_directory_symlink(base / "elsewhere", root / "away");
    const Json record = Json::parse(R"({"outputs": {"9": {"videos": [
        {"filename": "a.mp4", "subfolder": "away"}, {"filename": "b.mp4", "subfolder": "video"}]}}})");
    std::vector<std::string> logged;
    // One refused entry does not spoil the others: the second file of the same node is still
    // returned.
    EXPECT_EQ(output_files_from_history(record, root, [&logged](const std::string& line) { logged.push_back(line); }),
              std::vector<fs::path>{root / "video" / "b.mp4"});
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("away/a.mp4"), std::string::npos) << logged[0];
}

TEST(ComfyUIPieces, RepliesInMessagesAreCut)
{
    EXPECT_EQ(reply_excerpt("short"), "short");
    // Exactly 2000 characters pass unchanged. From 2001 on, the text is cut to 2000 and an
    // ellipsis is added.
    EXPECT_EQ(reply_excerpt(std::string(2000, 'x')), std::string(2000, 'x'));
    EXPECT_EQ(reply_excerpt(std::string(2001, 'x')), std::string(2000, 'x') + "\u2026");
    // Characters, not bytes: a cut never splits one.
    std::string wide;
    for (int i = 0; i < 2001; ++i) {
        wide += "\u00e9";
    }
    // 2001 characters of two bytes are cut to 2000 and the ellipsis makes 2001 again. A cut by
    // bytes would have kept about half as many.
    EXPECT_EQ(utf8_length(reply_excerpt(wide)), 2001u);
    // A byte that is not valid UTF-8 is replaced, so the message can be shown and put into JSON.
    EXPECT_EQ(reply_excerpt("bad \xff byte"), "bad \ufffd byte");
}

// The shipped workflow as the editor saves it, set to a tiny render of
// `image`.
Json shipped(const std::string& image)
{
    // The last argument limits the read to 1 MiB.
    Json document = parse_json_text(
        read_file_bytes(fs::path(QMR_SOURCE_ASSETS) / "comfyui" / "workflows" / "qmr w22 i2v.json", 1 << 20));
    for (Json& node : document["nodes"]) {
        if (node["type"] == "LoadImage") {
            node["widgets_values"][0] = image;
        } else if (node["type"] == "WanImageToVideo") {
            // Widget values are stored by position. The first two are the width and height, which
            // the upload test finds again as 64 x 48 in the finished clip.
            node["widgets_values"] = {64, 48, 5, 1};
        }
    }
    return document;
}

// Provides the server's folder, a client, a test picture and a prompt that is ready to send. A
// test starts its own StandIn with the options it needs, and that server must be running before
// workflow() is called.
class ComfyUI : public test::TempRootTest {
protected:
    fs::path comfy() const { return root() / "comfy"; }
    ComfyUIClient client(const std::string& url)
    {
        ComfyUIClient made(url);
        // A short interval keeps the tests quick and makes room for several polls within their
        // short time limits.
        made.poll_interval = 100ms;
        return made;
    }
    // Makes a one-frame PNG with ffmpeg. The blank in its name checks that names survive the
    // upload and the paths built from them, and -y lets the function be called again in the same
    // test.
    fs::path picture()
    {
        const fs::path path = root() / "start frame.png";
        run_process(
            ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", 1, path}));
        return path;
    }
    // The same in the form the server executes; `image` must be in the
    // server's input folder.
    Json workflow(const ComfyUIClient& comfyui, const std::string& image)
    {
        // The strict server accepts only images from its input folder, so the picture is put there
        // directly. A test can then submit a prompt without uploading first.
        if (!fs::exists(comfy() / "input" / image)) {
            fs::create_directories(comfy() / "input");
            fs::copy_file(picture(), comfy() / "input" / image);
        }
        // The conversion needs the server's own node definitions to give the positional widget
        // values their input names, so this makes a request.
        return workflow_to_api(shipped(image), comfyui.object_info());
    }
    std::vector<std::string> logged;
    // The function refers to this fixture's list, so lines from several calls add up until a test
    // clears it.
    LogFn log = [this](const std::string& line) { logged.push_back(line); };
};

TEST_F(ComfyUI, AnIdleServerIsReady)
{
    test::StandIn server(comfy());
    // The slash at the end must not get into the request paths.
    const ComfyUIStatus status = client(server.url() + "/").status();
    EXPECT_TRUE(status.reachable);
    EXPECT_TRUE(status.ready);
    EXPECT_FALSE(status.busy);
    EXPECT_EQ(status.message, "ComfyUI ready");
    // Comparing the dumped text fixes the member names, their order and their types, which other
    // programs may read.
    EXPECT_EQ(status.to_json().dump(),
              R"({"reachable":true,"ready":true,"busy":false,"message":"ComfyUI ready","queue_remaining":0})");
}

TEST_F(ComfyUI, ABusyServerIsWaitedOnAndNothingIsLaunched)
{
    // The server reports a busy queue for its first second and is idle after that.
    test::StandIn server(comfy(), {"--busy-seconds", "1.0"});
    const ComfyUIClient comfyui = client(server.url());
    const ComfyUIStatus busy = comfyui.status();
    EXPECT_TRUE(busy.busy);
    EXPECT_FALSE(busy.ready);
    EXPECT_EQ(busy.queue_remaining, 1);
    EXPECT_EQ(busy.message, "ComfyUI busy");
    // The starter path does not exist, and trying it would give an error. That the call succeeds
    // shows that a reachable server, busy or not, is waited for and not started again.
    const ComfyUIStatus ready = comfyui.start_if_needed("/no/starter", 10, nullptr, log);
    EXPECT_TRUE(ready.ready);
    // About ten polls fit into the busy second, yet just two busy lines appear: waiting logs a
    // message when it changes and not at every poll.
    EXPECT_EQ(logged, (std::vector<std::string>{"ComfyUI busy", "ComfyUI busy", "ComfyUI ready"}));
}

TEST_F(ComfyUI, NobodyListening)
{
    // A free port has no listener, so the connection is refused.
    const ComfyUIClient comfyui = client("http://127.0.0.1:" + std::to_string(test::free_port()));
    const ComfyUIStatus status = comfyui.status();
    EXPECT_FALSE(status.reachable);
    EXPECT_FALSE(status.ready);
    EXPECT_EQ(status.message.rfind("ComfyUI not reachable: could not connect to http://127.0.0.1:", 0), 0u)
        << status.message;
    // The time limit is repeated in the message as it was given, so 0.5 must not turn into 0 or
    // 0.500000.
    EXPECT_EQ(error_of([&] { comfyui.wait_until_ready(0.5, nullptr, log); }),
              "ComfyUI did not become ready within 0.5 seconds.");
    EXPECT_EQ(logged.size(), 1u);  // the same message is logged once
    logged.clear();
    // With a limit of 0 the wait ends at once, before it logs a status.
    EXPECT_EQ(error_of([&] { comfyui.wait_until_ready(0, nullptr, log); }),
              "ComfyUI did not become ready within 0 seconds.");
    EXPECT_TRUE(logged.empty());
    CancelFlag cancel;
    cancel.set();
    // The flag is set beforehand and has to win over the 10 second limit, so the call returns
    // without waiting it out.
    EXPECT_EQ(error_of([&] { comfyui.wait_until_ready(10, &cancel); }), "ComfyUI wait cancelled.");
    // An empty starter setting and a starter file that does not exist get different messages, as
    // the user has to do something different about them.
    EXPECT_EQ(error_of([&] { comfyui.start_if_needed(""); }),
              "ComfyUI is not reachable. Start it manually or configure the ComfyUI starter app in Settings.");
    EXPECT_EQ(error_of([&] { comfyui.start_if_needed((root() / "gone.sh").string()); }),
              "ComfyUI starter app not found: " + (root() / "gone.sh").string());
    // A lost connection does not end the wait for a render. It is logged, and the polling goes on
    // until the time limit.
    EXPECT_EQ(error_of([&] { comfyui.wait_for_history("p1", 0.3, nullptr, log); }),
              "Render timed out after 0.3 seconds.");
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front().rfind("Waiting for history: could not connect", 0), 0u) << logged.front();
}

TEST_F(ComfyUI, TheStarterAppBringsTheServerUp)
{
    const int port = test::free_port();
    const fs::path pid_file = comfy() / "standin.pid";
    // The shipped starter script, copied to a path with a blank in it.
    const fs::path starter = root() / "start comfy.sh";
    // The copy keeps the permissions of its source, so the script stays executable.
    fs::copy_file(QMR_STANDIN_STARTER, starter);
    ::setenv("QMR_STANDIN", QMR_STANDIN, 1);
    ::setenv("QMR_STANDIN_ROOT", comfy().c_str(), 1);
    ::setenv("QMR_STANDIN_PORT", std::to_string(port).c_str(), 1);
    // The variables set above tell the script which server to run, where its folder is and on
    // which port it listens. They have to be set before the launch, and the client must use the
    // same port.
    const ComfyUIClient comfyui = client("http://127.0.0.1:" + std::to_string(port));
    const ComfyUIStatus status = comfyui.start_if_needed(starter.string(), 20, nullptr, log);
    EXPECT_TRUE(status.ready);
    const std::string found = comfyui.status().message;
    EXPECT_EQ(found, "ComfyUI ready");
    ASSERT_GE(logged.size(), 2u);
    EXPECT_EQ(logged.front(), "Starting ComfyUI: " + starter.string());
    EXPECT_EQ(logged.back(), "ComfyUI ready");
    // This server was launched by the client and not by a StandIn object, so nothing else here
    // would end it. The server leaves its process number in this file.
    std::ifstream pid_text(pid_file);
    pid_t pid = 0;
    pid_text >> pid;
    // Must stop the test when no number could be read, because kill with 0 would signal the test's
    // whole process group.
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
}

TEST_F(ComfyUI, UploadSubmitWaitAndCollect)
{
    test::StandIn server(comfy());
    const ComfyUIClient comfyui = client(server.url());
    // The returned name is the one to put into the prompt, as the server decides under which name
    // it stores the file.
    const std::string name = comfyui.upload_image(picture());
    EXPECT_EQ(name, "start frame.png");
    EXPECT_TRUE(fs::exists(comfy() / "input" / "start frame.png"));
    const std::string id = comfyui.submit_prompt(workflow(comfyui, name));
    EXPECT_FALSE(id.empty());
    const Json record = comfyui.wait_for_history(id, 30, nullptr, log);
    const auto files = output_files_from_history(record, comfy() / "output");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].parent_path(), comfy() / "output" / "video");
    // Probing the finished file shows that the size set in shipped() went through the conversion
    // and the render.
    const VideoInfo info = get_video_info(files[0]);
    EXPECT_EQ(info.width, 64);
    EXPECT_EQ(info.height, 48);
    // A local file that does not exist is reported by its full path and not as a failure of the
    // server.
    EXPECT_EQ(error_of([&] { comfyui.upload_image(root() / "none.png"); }),
              "Input image not found: " + (root() / "none.png").string());
}

// What a real server does with a prompt seen before, and with a prompt of
// which only some output branches pass its checks.
TEST_F(ComfyUI, CachedPromptsAndDroppedBranches)
{
    test::StandIn server(comfy(), {"--render-seconds", "0"});
    const ComfyUIClient comfyui = client(server.url());
    const Json prompt = workflow(comfyui, "x.png");
    // submit returns the id together with the node errors, whereas submit_prompt returns just the
    // id. The errors matter here because a prompt can be accepted in part.
    const SubmittedPrompt first = comfyui.submit(prompt);
    EXPECT_TRUE(first.node_errors.empty());
    const Json one = comfyui.wait_for_history(first.prompt_id, 30);
    const SubmittedPrompt second = comfyui.submit(prompt);
    const Json two = comfyui.wait_for_history(second.prompt_id, 30);
    // Sending the same prompt again gives a history that lists the earlier outputs, and the count
    // below shows that nothing was rendered a second time.
    EXPECT_EQ(two["outputs"], one["outputs"]);  // the earlier file
    EXPECT_EQ(test::standin_renders(comfy()).size(), 1u);
    const auto outputs = history_outputs(two);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].node, "15");
    EXPECT_EQ(outputs[0].type, "output");
    EXPECT_EQ(outputs[0].subfolder, "video");

    // A preview branch that fails its checks is dropped; the video runs.
    Json partial = prompt;
    // Node 90 has a value that is not in its list, node 91 depends on it, and node 92 is a second
    // preview that takes the picture straight from node 1. The link {"1", 0} means output 0 of
    // node 1.
    partial["90"] = {
        {"class_type", "ImageScale"},
        {"inputs",
         {{"image", {"1", 0}}, {"upscale_method", "bogus"}, {"width", 64}, {"height", 48}, {"crop", "center"}}}};
    partial["91"] = {{"class_type", "PreviewImage"}, {"inputs", {{"images", {"90", 0}}}}};
    partial["92"] = {{"class_type", "PreviewImage"}, {"inputs", {{"images", {"1", 0}}}}};
    const SubmittedPrompt dropped = comfyui.submit(partial);
    // The prompt is accepted, so the errors come back as data and not as an exception.
    EXPECT_EQ(
        node_error_lines(dropped.node_errors),
        std::vector<std::string>{
            "Node 90 (ImageScale), input upscale_method: Value not in list: upscale_method: 'bogus' not in list"});
    EXPECT_EQ(dropped.node_errors["90"]["dependent_outputs"], Json::array({"91"}));
    const auto files = history_outputs(comfyui.wait_for_history(dropped.prompt_id, 30));
    // Two outputs remain: the video of node 15 and the preview of node 92. Node 91 is dropped
    // along with the node it depends on.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].node, "92");
    // Previews are kept in the temp folder and not in the output folder, so the type has to be
    // taken into account to find the file.
    EXPECT_EQ(files[1].type, "temp");
    EXPECT_TRUE(fs::is_regular_file(comfy() / "temp" / files[1].filename));
}

TEST_F(ComfyUI, ListedFilesAreFetchedThroughView)
{
    test::StandIn server(comfy(), {"--render-seconds", "0"});
    const ComfyUIClient comfyui = client(server.url());
    const std::string id = comfyui.submit_prompt(workflow(comfyui, "x.png"));
    const auto outputs = history_outputs(comfyui.wait_for_history(id, 30));
    ASSERT_EQ(outputs.size(), 1u);
    const fs::path target = root() / "fetched" / "clip.mp4";
    // The folder for the target does not exist yet, so the download has to create it.
    comfyui.download_output(outputs[0], target);
    EXPECT_EQ(test::read_text(target), test::read_text(comfy() / "output" / "video" / outputs[0].filename));
    HistoryOutput gone = outputs[0];
    // The blank has to be escaped in the request, while the error shows the name as it is.
    gone.filename = "gone 1.mp4";
    EXPECT_EQ(error_of([&] { comfyui.download_output(gone, root() / "gone.mp4"); }),
              "ComfyUI cannot give the output file video/gone 1.mp4 (HTTP 404).");
    // A failed download leaves no empty or partial file at the target.
    EXPECT_FALSE(fs::exists(root() / "gone.mp4"));
}

TEST_F(ComfyUI, ServerFailuresBecomeClearErrors)
{
    {
        // The error member is plain text here and not an object with a message, so the reply is
        // repeated as it came, after the HTTP status.
        test::StandIn server(comfy(), {"--reject-prompt", "500"});
        EXPECT_EQ(error_of([&] { client(server.url()).submit_prompt(Json::object()); }),
                  R"(ComfyUI HTTP 500: {"error": "prompt rejected on purpose"})");
    }
    {
        // The submission succeeds and the failure turns up later in the history, so it is the wait
        // that throws.
        test::StandIn server(comfy(), {"--fail-render", "--render-seconds", "0"});
        const ComfyUIClient comfyui = client(server.url());
        const std::string id = comfyui.submit_prompt(workflow(comfyui, "x.png"));
        EXPECT_EQ(error_of([&] { comfyui.wait_for_history(id, 10); }),
                  "ComfyUI reported a render error in node 15 (SaveVideo): render failed on purpose");
    }
    {
        test::StandIn server(comfy(), {"--empty-body"});
        const ComfyUIClient comfyui = client(server.url());
        EXPECT_TRUE(comfyui.status().ready);  // an empty queue answer is an empty queue
        EXPECT_EQ(error_of([&] { comfyui.object_info(); }),
                  "ComfyUI did not return its node definitions (/object_info).");
        // Without node definitions the workflow cannot be converted, so a second, normal server
        // supplies the prompt that is then sent to the first one.
        test::StandIn strict(comfy());
        const Json prompt = workflow(client(strict.url()), "x.png");
        EXPECT_EQ(error_of([&] { comfyui.submit_prompt(prompt); }), "ComfyUI did not return a prompt_id.");
        EXPECT_EQ(comfyui.upload_image(picture()), "start frame.png");  // no name: the local one
    }
}

TEST_F(ComfyUI, AServerThatHangsUpIsNotReachable)
{
    test::StandIn server(comfy(), {"--close-connections"});
    const ComfyUIClient comfyui = client(server.url());
    const ComfyUIStatus status = comfyui.status();
    EXPECT_FALSE(status.reachable);
    EXPECT_EQ(status.message.rfind("ComfyUI not reachable: ", 0), 0u);
    // The wording depends on how the network layer describes the broken connection, so the test
    // asks just for some error.
    EXPECT_NE(error_of([&] { comfyui.submit_prompt(Json::object()); }), "(no error)");
    EXPECT_EQ(error_of([&] { comfyui.wait_for_history("p", 0.3, nullptr, log); }),
              "Render timed out after 0.3 seconds.");
    // The wait treated the broken connections as passing trouble, logged them and ended by its own
    // time limit.
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front().rfind("Waiting for history: ", 0), 0u);
}

TEST_F(ComfyUI, SlowRendersTimeOutOrStop)
{
    test::StandIn server(comfy(), {"--render-seconds", "30"});
    const ComfyUIClient comfyui = client(server.url());
    const std::string id = comfyui.submit_prompt(workflow(comfyui, "x.png"));
    // Running out of time ends the waiting and not the render, so the same id can be waited for
    // again below.
    EXPECT_EQ(error_of([&] { comfyui.wait_for_history(id, 0.4); }), "Render timed out after 0.4 seconds.");
    CancelFlag cancel;
    // The flag is set from a second thread while the main thread is waiting, which shows that it
    // is looked at between polls. The thread refers to the local flag and must be joined before
    // the flag goes out of scope.
    std::thread stopper([&cancel] {
        std::this_thread::sleep_for(200ms);
        cancel.set();
    });
    EXPECT_EQ(error_of([&] { comfyui.wait_for_history(id, 30, &cancel); }), "Render cancelled.");
    stopper.join();
}

// The stand-in refuses what a real server refuses, with its answers; each
// case spoils the converted shipped workflow in one way.
struct RefusalCase {
    const char* name;
    // Changes the finished prompt in place, after the conversion, so the conversion itself always
    // sees a good workflow.
    std::function<void(Json&)> spoil;
    // Part of the expected message. The part in front of it is the same for every case and is
    // checked separately.
    const char* answer_part;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Combines the server fixture with the parameter interface, so the cases can use client() and
// workflow().
class StrictServer : public ComfyUI, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(StrictServer, RefusesWhatARealServerRefuses)
{
    test::StandIn server(comfy());
    const ComfyUIClient comfyui = client(server.url());
    Json prompt = workflow(comfyui, "x.png");
    // Comes after workflow(), which has already put x.png into the input folder. An image error
    // can therefore come only from the case that changes the image name.
    GetParam().spoil(prompt);
    const std::string error = error_of([&] { comfyui.submit_prompt(prompt); });
    EXPECT_EQ(error.rfind("ComfyUI refused the prompt: ", 0), 0u) << error;
    EXPECT_NE(error.find(GetParam().answer_part), std::string::npos) << error;
}

// Each row changes one thing. The wrong link joins output 0 of node 6, a CLIP, to an input that
// expects a VAE. A width of 8 falls below the node's minimum of 16. Erasing node 15, the SaveVideo
// node, leaves nothing that produces a file. The first row replaces the whole prompt with the
// editor's form, whose entries have no class_type.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictServer,
    ::testing::Values(
        // What the editor saves is not what the server runs.
        RefusalCase{"node_list_form", [](Json& prompt) { prompt = shipped("x.png"); },
                    "Cannot execute because a node is missing the class_type property. (Node ID '#"},
        RefusalCase{"unknown_type", [](Json& prompt) { prompt["13"]["class_type"] = "FancyDecode"; },
                    "Cannot execute because node FancyDecode does not exist."},
        RefusalCase{"missing_input", [](Json& prompt) { prompt["7"]["inputs"].erase("text"); },
                    "Prompt outputs failed validation\nNode 7 (CLIPTextEncode), input text: Required input is missing"},
        RefusalCase{"wrong_link",
                    [](Json& prompt) {
                        prompt["10"]["inputs"]["vae"] = Json::array({"6", 0});
                    },
                    "received_type(CLIP) mismatch input_type(VAE)"},
        RefusalCase{"image_not_uploaded", [](Json& prompt) { prompt["1"]["inputs"]["image"] = "never sent.png"; },
                    "Node 1 (LoadImage), input image: Value not in list: image: 'never sent.png' not in list"},
        RefusalCase{"width_below_min", [](Json& prompt) { prompt["10"]["inputs"]["width"] = 8; },
                    "Value 8 smaller than min of 16"},
        RefusalCase{"no_output_node", [](Json& prompt) { prompt.erase("15"); }, "Prompt has no outputs"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ComfyUI, TheServerDescribesItsNodes)
{
    test::StandIn server(comfy());
    const Json definitions = client(server.url()).object_info();
    // These are the node types that the video workflow relies on. A type absent from the answer
    // would make the conversion or the submission fail, so the name is printed with the failure.
    for (const char* type :
         {"LoadImage", "UnetLoaderGGUF", "LoraLoaderModelOnly", "CLIPLoader", "CLIPTextEncode", "VAELoader",
          "WanImageToVideo", "KSamplerAdvanced", "VAEDecode", "CreateVideo", "SaveVideo"}) {
        EXPECT_TRUE(definitions.contains(type)) << type;
    }
    // An input is described by its type at index 0 and its options at index 1. Both options tested
    // here make the editor add a control of its own to the node, so they matter when its saved
    // widget values are matched with inputs.
    EXPECT_EQ(definitions["KSamplerAdvanced"]["input"]["required"]["noise_seed"][1]["control_after_generate"], true);
    EXPECT_EQ(definitions["LoadImage"]["input"]["required"]["image"][1]["image_upload"], true);
}

TEST_F(ComfyUI, ASlowServerIsCutOffAtTheTimeOut)
{
    // One byte every 2 s never trips the 3 s wait for a byte; the request's
    // own deadline ends it.
    test::StandIn server(comfy(), {"--trickle-seconds", "2"});
    // The steady clock does not jump when the system time is changed, so it suits measuring.
    const auto started = std::chrono::steady_clock::now();
    const ComfyUIStatus status = client(server.url()).status();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_FALSE(status.reachable);
    EXPECT_EQ(status.message, "ComfyUI not reachable: no complete answer from " + server.url() + " within 3 seconds");
    // Three seconds for the deadline and one more for a slow test machine.
    EXPECT_LT(took, 3.0 + 1.0);

    // Makes the engine commands known to execute_command, so it has to run before the comfyui
    // command is used.
    qmr_use_engines();
    SettingsStore settings;
    settings.set("settings", "comfyui_api_url", server.url());
    const auto again = std::chrono::steady_clock::now();
    // The command takes the address from the settings and must keep to the same deadline and give
    // the same message as the client used directly.
    const CommandResult headless = execute_command(settings, "comfyui", "status");
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - again).count(), 3.0 + 1.0);
    EXPECT_FALSE(headless.success);
    EXPECT_EQ(headless.data["message"], status.message);
}

TEST_F(ComfyUI, LargeAnswersAreCutInMessagesAndCapped)
{
    // The expected end of all three messages below: the allowed number of characters and an
    // ellipsis.
    const std::string cut = std::string(MESSAGE_BODY_CHARACTERS, 'x') + "\u2026";
    {
        // Far above what a message may repeat (and small enough for a busy
        // test machine to send within the status probe's 3 s).
        test::StandIn server(comfy(), {"--error-body-bytes", std::to_string(5 * 1000 * 1000)});
        const ComfyUIClient comfyui = client(server.url());
        // The status check, the prompt and the upload word their errors differently but shorten
        // the reply in the same way.
        EXPECT_EQ(comfyui.status().message, "ComfyUI not reachable: HTTP Error 500: " + cut);
        EXPECT_EQ(error_of([&] { comfyui.submit_prompt(Json::object()); }), "ComfyUI HTTP 500: " + cut);
        EXPECT_EQ(error_of([&] { comfyui.upload_image(picture()); }), "ComfyUI upload failed (500): " + cut);
        qmr_use_engines();
        SettingsStore settings;
        settings.set("settings", "comfyui_api_url", server.url());
        const CommandResult headless = execute_command(settings, "comfyui", "status");
        // The message appears both at the top and inside data, which makes about twice the limit.
        // Three times the limit plus 1000 leaves room for the rest and is still far below the 5 MB
        // that were sent.
        EXPECT_LT(headless.to_json().size(), 3 * MESSAGE_BODY_CHARACTERS + 1000);
    }
    const std::string too_large = " is larger than 64 MiB";
    {
        // Sent in chunks without a length: stopped once past the cap.
        test::StandIn server(comfy(), {"--reply-bytes", std::to_string(MAX_REPLY_BYTES + 1)});
        // The limit of 60 seconds gives the server time to send more than 64 MiB, so that the size
        // and not the time ends the request.
        EXPECT_EQ(error_of([&] { client(server.url()).get_json("/history/p", 60); }),
                  "the answer from " + server.url() + too_large);
    }
    {
        // Announced with its length: refused before it is read.
        test::StandIn server(comfy(), {"--error-body-bytes", std::to_string(MAX_REPLY_BYTES + 1)});
        // The size limit applies to error replies too, and its message takes the place of the
        // usual HTTP 500 text.
        EXPECT_EQ(error_of([&] { client(server.url()).submit_prompt(Json::object()); }),
                  "the answer from " + server.url() + too_large);
    }
}

TEST_F(ComfyUI, HeadlessStatusAndStart)
{
    qmr_use_engines();
    SettingsStore settings;
    // No server listens on this port, so the first commands see ComfyUI as down.
    settings.set("settings", "comfyui_api_url", "http://127.0.0.1:" + std::to_string(test::free_port()));
    const CommandResult down = execute_command(settings, "comfyui", "status");
    EXPECT_FALSE(down.success);
    EXPECT_EQ(down.message.rfind("ComfyUI not reachable: ", 0), 0u);
    EXPECT_EQ(down.data["reachable"], false);
    // No starter app is set, so the command fails with advice and does not wait.
    const CommandResult no_starter = execute_command(settings, "comfyui", "start");
    EXPECT_FALSE(no_starter.success);
    EXPECT_EQ(no_starter.message,
              "ComfyUI is not reachable. Start it manually or configure the ComfyUI starter app in Settings.");

    test::StandIn server(comfy());
    // The command reads the address each time it runs, so changing the setting is enough to reach
    // the new server.
    settings.set("settings", "comfyui_api_url", server.url());
    const CommandResult up = execute_command(settings, "comfyui", "status");
    EXPECT_TRUE(up.success);
    EXPECT_EQ(up.message, "ComfyUI ready");
    // The command's data has the same members in the same order as the client's own status.
    EXPECT_EQ(up.data.dump(),
              R"({"reachable":true,"ready":true,"busy":false,"message":"ComfyUI ready","queue_remaining":0})");
    // With a server that is already ready, start succeeds even though no starter app is set.
    EXPECT_TRUE(execute_command(settings, "comfyui", "start").success);
}

}  // namespace
}  // namespace qmr
