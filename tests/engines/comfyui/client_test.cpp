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

#include "engines/comfyui/client.h"
#include "core/commands/execute.h"
#include "engines/commands/tool_commands.h"
#include "core/config/settings.h"
#include "engines/media/process.h"
#include "standin.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
    std::ofstream(file, std::ios::binary) << std::string("ab\0c", 4);
    const std::string body = multipart_body("B", {{"type", "input"}, {"overwrite", "true"}}, {{"image", file}});
    const std::string expected = std::string("--B\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\ninput\r\n"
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
    EXPECT_EQ(token.substr(token.rfind('_')), unique_token("other").substr(unique_token("other").rfind('_')));
    EXPECT_EQ(ComfyUIClient("http://h:1///").base_url(), "http://h:1");
    EXPECT_EQ(ComfyUIClient().base_url(), "http://127.0.0.1:8188");
}

struct HistoryCase {
    const char* name;
    const char* record;
    bool error;
};

void PrintTo(const HistoryCase& c, std::ostream* os)
{
    *os << c.name;
}

class HistoryErrors : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(HistoryErrors, AreFoundInStatusAndMessages)
{
    EXPECT_EQ(history_has_error(Json::parse(GetParam().record)), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryErrors,
    ::testing::Values(HistoryCase{"not_object", "[1]", false}, HistoryCase{"no_status", "{}", false},
                      HistoryCase{"status_not_object", R"({"status": "error"})", false},
                      HistoryCase{"success", R"({"status": {"status_str": "success", "messages": [["execution_success", {}]]}})", false},
                      HistoryCase{"error_text", R"({"status": {"status_str": "Error"}})", true},
                      HistoryCase{"failed_text", R"({"status": {"status_str": "render FAILED"}})", true},
                      HistoryCase{"message_only", R"({"status": {"messages": [["Execution_Error", {"x": 1}]]}})", true},
                      HistoryCase{"message_inside", R"({"status": {"messages": [{"kind": "execution_error"}]}})", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ComfyUIPieces, OutputFilesComeNodeByNodeVideosFirst)
{
    const Json record = Json::parse(R"({"outputs": {
        "9": {"images": [{"filename": "c.png", "subfolder": ""}], "videos": [{"filename": "a.mp4", "subfolder": "video"}],
              "gifs": [{"filename": "b.gif", "subfolder": null}]},
        "3": {"videos": [{"subfolder": "x"}, {"filename": "d.mp4"}, 5], "gifs": null},
        "4": "not a node"}})");
    EXPECT_EQ(output_files_from_history(record, "/out"),
              (std::vector<fs::path>{"/out/video/a.mp4", "/out/b.gif", "/out/c.png", "/out/d.mp4"}));
    EXPECT_TRUE(output_files_from_history(Json::parse(R"({"outputs": []})"), "/out").empty());
    EXPECT_TRUE(output_files_from_history(Json::array(), "/out").empty());
}

class ComfyUI : public test::TempRootTest {
protected:
    fs::path comfy() const { return root() / "comfy"; }
    ComfyUIClient client(const std::string& url)
    {
        ComfyUIClient made(url);
        made.poll_interval = 100ms;
        return made;
    }
    fs::path picture()
    {
        const fs::path path = root() / "start frame.png";
        run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", 1, path}));
        return path;
    }
    static Json workflow(const std::string& image)
    {
        return Json::parse(R"({"nodes": [
            {"id": 1, "type": "LoadImage", "widgets_values": [")" + image + R"(", "image"]},
            {"id": 2, "type": "WanImageToVideo", "widgets_values": [64, 48, 5, 1]},
            {"id": 9, "type": "SaveVideo", "widgets_values": ["video/qmr", "auto", "auto"]}]})");
    }
    std::vector<std::string> logged;
    ClientLog log = [this](const std::string& line) { logged.push_back(line); };
};

TEST_F(ComfyUI, AnIdleServerIsReady)
{
    test::StandIn server(comfy());
    const ComfyUIStatus status = client(server.url() + "/").status();
    EXPECT_TRUE(status.reachable);
    EXPECT_TRUE(status.ready);
    EXPECT_FALSE(status.busy);
    EXPECT_EQ(status.message, "ComfyUI ready");
    EXPECT_EQ(status.to_json().dump(),
              R"({"reachable":true,"ready":true,"busy":false,"message":"ComfyUI ready","queue_remaining":0})");
}

TEST_F(ComfyUI, ABusyServerIsWaitedOnAndNothingIsLaunched)
{
    test::StandIn server(comfy(), {"--busy-seconds", "1.0"});
    const ComfyUIClient comfyui = client(server.url());
    const ComfyUIStatus busy = comfyui.status();
    EXPECT_TRUE(busy.busy);
    EXPECT_FALSE(busy.ready);
    EXPECT_EQ(busy.queue_remaining, 1);
    EXPECT_EQ(busy.message, "ComfyUI busy");
    const ComfyUIStatus ready = comfyui.start_if_needed("/no/starter", 10, nullptr, log);
    EXPECT_TRUE(ready.ready);
    EXPECT_EQ(logged, (std::vector<std::string>{"ComfyUI busy", "ComfyUI busy", "ComfyUI ready"}));
}

TEST_F(ComfyUI, NobodyListening)
{
    const ComfyUIClient comfyui = client("http://127.0.0.1:" + std::to_string(test::free_port()));
    const ComfyUIStatus status = comfyui.status();
    EXPECT_FALSE(status.reachable);
    EXPECT_FALSE(status.ready);
    EXPECT_EQ(status.message.rfind("ComfyUI not reachable: could not connect to http://127.0.0.1:", 0), 0u)
        << status.message;
    EXPECT_EQ(error_of([&] { comfyui.wait_until_ready(0.5, nullptr, log); }),
              "ComfyUI did not become ready within 0.5 seconds.");
    EXPECT_EQ(logged.size(), 1u);  // the same message is logged once
    logged.clear();
    EXPECT_EQ(error_of([&] { comfyui.wait_until_ready(0, nullptr, log); }),
              "ComfyUI did not become ready within 0 seconds.");
    EXPECT_TRUE(logged.empty());
    CancelFlag cancel;
    cancel.set();
    EXPECT_EQ(error_of([&] { comfyui.wait_until_ready(10, &cancel); }), "ComfyUI wait cancelled.");
    EXPECT_EQ(error_of([&] { comfyui.start_if_needed(""); }),
              "ComfyUI is not reachable. Start it manually or configure the ComfyUI starter app in Settings.");
    EXPECT_EQ(error_of([&] { comfyui.start_if_needed((root() / "gone.sh").string()); }),
              "ComfyUI starter app not found: " + (root() / "gone.sh").string());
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
    fs::copy_file(QMR_STANDIN_STARTER, starter);
    ::setenv("QMR_STANDIN", QMR_STANDIN, 1);
    ::setenv("QMR_STANDIN_ROOT", comfy().c_str(), 1);
    ::setenv("QMR_STANDIN_PORT", std::to_string(port).c_str(), 1);
    const ComfyUIClient comfyui = client("http://127.0.0.1:" + std::to_string(port));
    const ComfyUIStatus status = comfyui.start_if_needed(starter.string(), 20, nullptr, log);
    EXPECT_TRUE(status.ready);
    const std::string found = comfyui.status().message;
    EXPECT_EQ(found, "ComfyUI ready");
    ASSERT_GE(logged.size(), 2u);
    EXPECT_EQ(logged.front(), "Starting ComfyUI: " + starter.string());
    EXPECT_EQ(logged.back(), "ComfyUI ready");
    std::ifstream pid_text(pid_file);
    pid_t pid = 0;
    pid_text >> pid;
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
}

TEST_F(ComfyUI, UploadSubmitWaitAndCollect)
{
    test::StandIn server(comfy());
    const ComfyUIClient comfyui = client(server.url());
    const std::string name = comfyui.upload_image(picture());
    EXPECT_EQ(name, "start frame.png");
    EXPECT_TRUE(fs::exists(comfy() / "input" / "start frame.png"));
    const std::string id = comfyui.submit_prompt(workflow(name));
    EXPECT_FALSE(id.empty());
    const Json record = comfyui.wait_for_history(id, 30, nullptr, log);
    const auto files = output_files_from_history(record, comfy() / "output");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].parent_path(), comfy() / "output" / "video");
    const VideoInfo info = get_video_info(files[0]);
    EXPECT_EQ(info.width, 64);
    EXPECT_EQ(info.height, 48);
    EXPECT_EQ(error_of([&] { comfyui.upload_image(root() / "none.png"); }),
              "Input image not found: " + (root() / "none.png").string());
}

TEST_F(ComfyUI, ServerFailuresBecomeClearErrors)
{
    {
        test::StandIn server(comfy(), {"--reject-prompt", "500"});
        EXPECT_EQ(error_of([&] { client(server.url()).submit_prompt(workflow("x.png")); }),
                  R"(ComfyUI HTTP 500: {"error": "prompt rejected on purpose"})");
    }
    {
        test::StandIn server(comfy(), {"--fail-render", "--render-seconds", "0"});
        const ComfyUIClient comfyui = client(server.url());
        const std::string id = comfyui.submit_prompt(workflow("x.png"));
        EXPECT_EQ(error_of([&] { comfyui.wait_for_history(id, 10); }), "ComfyUI reported a render error.");
    }
    {
        test::StandIn server(comfy(), {"--empty-body"});
        const ComfyUIClient comfyui = client(server.url());
        EXPECT_TRUE(comfyui.status().ready);  // an empty queue answer is an empty queue
        EXPECT_EQ(error_of([&] { comfyui.submit_prompt(workflow("x.png")); }), "ComfyUI did not return a prompt_id.");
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
    EXPECT_NE(error_of([&] { comfyui.submit_prompt(workflow("x.png")); }), "(no error)");
    EXPECT_EQ(error_of([&] { comfyui.wait_for_history("p", 0.3, nullptr, log); }), "Render timed out after 0.3 seconds.");
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front().rfind("Waiting for history: ", 0), 0u);
}

TEST_F(ComfyUI, SlowRendersTimeOutOrStop)
{
    test::StandIn server(comfy(), {"--render-seconds", "30"});
    const ComfyUIClient comfyui = client(server.url());
    const std::string id = comfyui.submit_prompt(workflow("x.png"));
    EXPECT_EQ(error_of([&] { comfyui.wait_for_history(id, 0.4); }), "Render timed out after 0.4 seconds.");
    CancelFlag cancel;
    std::thread stopper([&cancel] {
        std::this_thread::sleep_for(200ms);
        cancel.set();
    });
    EXPECT_EQ(error_of([&] { comfyui.wait_for_history(id, 30, &cancel); }), "Render cancelled.");
    stopper.join();
}

TEST_F(ComfyUI, HeadlessStatusAndStart)
{
    set_tool_command_runner(&execute_tool_command);
    SettingsStore settings;
    settings.set("settings", "comfyui_api_url", "http://127.0.0.1:" + std::to_string(test::free_port()));
    const CommandResult down = execute_command(settings, "comfyui", "status");
    EXPECT_FALSE(down.success);
    EXPECT_EQ(down.message.rfind("ComfyUI not reachable: ", 0), 0u);
    EXPECT_EQ(down.data["reachable"], false);
    const CommandResult no_starter = execute_command(settings, "comfyui", "start");
    EXPECT_FALSE(no_starter.success);
    EXPECT_EQ(no_starter.message,
              "ComfyUI is not reachable. Start it manually or configure the ComfyUI starter app in Settings.");

    test::StandIn server(comfy());
    settings.set("settings", "comfyui_api_url", server.url());
    const CommandResult up = execute_command(settings, "comfyui", "status");
    EXPECT_TRUE(up.success);
    EXPECT_EQ(up.message, "ComfyUI ready");
    EXPECT_EQ(up.data.dump(),
              R"({"reachable":true,"ready":true,"busy":false,"message":"ComfyUI ready","queue_remaining":0})");
    EXPECT_TRUE(execute_command(settings, "comfyui", "start").success);
}

}  // namespace
}  // namespace qmr
