// comfyui-standin: a small local server that answers the ComfyUI requests
// Quillmore makes, for tests and demonstrations on machines without ComfyUI.
//
//   comfyui-standin --root DIR [--port N] [--pid-file F] [--render-seconds S]
//                   [--busy-seconds S] [--fail-render] [--reject-prompt CODE]
//                   [--empty-body] [--no-output] [--max-frames N]
//                   [--close-connections]
//
// It stores uploads under DIR/input, queues prompts, and "renders" each one
// with ffmpeg: a short MP4 of the image named by the workflow's LoadImage
// node, at the WanImageToVideo node's width, height and frame count, written
// under DIR/output/<subfolder> and listed under "videos" in the history.
// With --port 0 (the default) it takes a free port; it prints "PORT <n>" once
// it listens. With --close-connections it accepts every connection and
// closes it at once without an answer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

struct Options {
    fs::path root;
    int port = 0;
    fs::path pid_file;
    double render_seconds = 0.2;
    double busy_seconds = 0;
    bool fail_render = false;
    int reject_prompt = 0;
    bool empty_body = false;
    bool no_output = false;
    int max_frames = 8;
    bool close_connections = false;
};

struct Prompt {
    std::string id;
    Json workflow;
};

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Prompt> pending;
    std::string running;
    Json history = Json::object();
    int counter = 0;
    bool stopping = false;
};

Options options;
State state;
httplib::Server* server = nullptr;
const auto started = std::chrono::steady_clock::now();

std::string answer(const Json& body)
{
    return options.empty_body ? std::string() : body.dump();
}

const Json* node_of_type(const Json& workflow, const std::string& type)
{
    if (!workflow.is_object() || !workflow.contains("nodes") || !workflow["nodes"].is_array()) {
        return nullptr;
    }
    for (const Json& node : workflow["nodes"]) {
        if (node.is_object() && node.value("type", "") == type) {
            return &node;
        }
    }
    return nullptr;
}

Json widget(const Json* node, std::size_t index)
{
    if (!node || !node->contains("widgets_values") || !(*node)["widgets_values"].is_array() ||
        (*node)["widgets_values"].size() <= index) {
        return nullptr;
    }
    return (*node)["widgets_values"][index];
}

int run_ffmpeg(const std::vector<std::string>& args)
{
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

Json failure_record(const std::string& message)
{
    Json record = Json::object();
    record["outputs"] = Json::object();
    record["status"] = {{"status_str", "error"},
                        {"completed", false},
                        {"messages", Json::array({Json::array({"execution_error", {{"exception_message", message}}})})}};
    return record;
}

Json render(const Prompt& prompt)
{
    {
        // A stop request ends a slow render at once.
        std::unique_lock lock(state.mutex);
        if (state.changed.wait_for(lock, std::chrono::duration<double>(options.render_seconds),
                                   [] { return state.stopping; })) {
            return failure_record("server stopped");
        }
    }
    if (options.fail_render) {
        return failure_record("render failed on purpose");
    }
    const Json image = widget(node_of_type(prompt.workflow, "LoadImage"), 0);
    const Json* wan = node_of_type(prompt.workflow, "WanImageToVideo");
    const int width = widget(wan, 0).is_number_integer() ? widget(wan, 0).get<int>() : 256;
    const int height = widget(wan, 1).is_number_integer() ? widget(wan, 1).get<int>() : 256;
    const int length = widget(wan, 2).is_number_integer() ? widget(wan, 2).get<int>() : 9;
    const fs::path input = options.root / "input" / (image.is_string() ? image.get<std::string>() : "");
    if (!image.is_string() || !fs::is_regular_file(input)) {
        return failure_record("input image not found");
    }
    const Json* save = node_of_type(prompt.workflow, "SaveVideo");
    const Json prefix_value = widget(save, 0);
    std::string prefix = prefix_value.is_string() ? prefix_value.get<std::string>() : "video/ComfyUI";
    std::string subfolder;
    if (const auto slash = prefix.rfind('/'); slash != std::string::npos) {
        subfolder = prefix.substr(0, slash);
        prefix = prefix.substr(slash + 1);
    }
    int number = 0;
    {
        std::lock_guard lock(state.mutex);
        number = ++state.counter;
    }
    char name[256];
    std::snprintf(name, sizeof name, "%s_%05d_.mp4", prefix.c_str(), number);
    const fs::path folder = options.root / "output" / subfolder;
    fs::create_directories(folder);
    const int frames = std::max(1, std::min(length, options.max_frames));
    const int code = run_ffmpeg({"ffmpeg", "-y", "-v", "error", "-loop", "1", "-i", input.string(), "-vf",
                                 "scale=" + std::to_string(width / 2 * 2) + ":" + std::to_string(height / 2 * 2) +
                                     ",format=yuv420p",
                                 "-frames:v", std::to_string(frames), "-r", "16", "-c:v", "libx264", "-preset",
                                 "ultrafast", (folder / name).string()});
    if (code != 0) {
        return failure_record("ffmpeg failed");
    }
    Json record = Json::object();
    record["prompt"] = Json::array({number, prompt.id, Json::object(), Json::object(), Json::array()});
    record["outputs"] = Json::object();
    if (!options.no_output) {
        record["outputs"]["9"] = {{"videos", Json::array({{{"filename", name}, {"subfolder", subfolder}, {"type", "output"}}})}};
    }
    record["status"] = {{"status_str", "success"},
                        {"completed", true},
                        {"messages", Json::array({Json::array({"execution_start", Json::object()}),
                                                  Json::array({"execution_success", Json::object()})})}};
    return record;
}

void worker()
{
    for (;;) {
        Prompt prompt;
        {
            std::unique_lock lock(state.mutex);
            state.changed.wait(lock, [] { return state.stopping || !state.pending.empty(); });
            if (state.stopping) {
                return;
            }
            prompt = std::move(state.pending.front());
            state.pending.pop_front();
            state.running = prompt.id;
        }
        Json record = render(prompt);
        std::lock_guard lock(state.mutex);
        state.history[prompt.id] = std::move(record);
        state.running.clear();
    }
}

bool busy_faked()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() < options.busy_seconds;
}

void serve_queue(const httplib::Request&, httplib::Response& response)
{
    Json queue = Json::object();
    std::lock_guard lock(state.mutex);
    Json running = Json::array();
    Json pending = Json::array();
    if (!state.running.empty()) {
        running.push_back(Json::array({0, state.running}));
    }
    for (const Prompt& prompt : state.pending) {
        pending.push_back(Json::array({0, prompt.id}));
    }
    if (busy_faked()) {
        pending.push_back(Json::array({0, "someone-elses-prompt"}));
    }
    queue["queue_running"] = running;
    queue["queue_pending"] = pending;
    response.set_content(answer(queue), "application/json");
}

void serve_upload(const httplib::Request& request, httplib::Response& response)
{
    if (!request.has_file("image")) {
        response.status = 400;
        response.set_content("missing image", "text/plain");
        return;
    }
    const httplib::MultipartFormData file = request.get_file_value("image");
    const std::string name = fs::path(file.filename).filename().string();
    if (name.empty() || name == "." || name == "..") {
        response.status = 400;
        response.set_content("bad file name", "text/plain");
        return;
    }
    fs::create_directories(options.root / "input");
    std::ofstream(options.root / "input" / name, std::ios::binary) << file.content;
    response.set_content(answer({{"name", name}, {"subfolder", ""}, {"type", "input"}}), "application/json");
}

void serve_prompt(const httplib::Request& request, httplib::Response& response)
{
    if (options.reject_prompt) {
        response.status = options.reject_prompt;
        response.set_content("{\"error\": \"prompt rejected on purpose\"}", "application/json");
        return;
    }
    Json body;
    try {
        body = Json::parse(request.body);
    } catch (const std::exception&) {
        response.status = 400;
        response.set_content("invalid json", "text/plain");
        return;
    }
    if (!body.is_object() || !body.contains("prompt")) {
        response.status = 400;
        response.set_content("no prompt", "text/plain");
        return;
    }
    std::string id;
    {
        std::lock_guard lock(state.mutex);
        id = "prompt-" + std::to_string(++state.counter) + "-" + std::to_string(getpid());
        state.pending.push_back({id, body["prompt"]});
    }
    state.changed.notify_all();
    response.set_content(answer({{"prompt_id", id}, {"number", 0}, {"node_errors", Json::object()}}),
                         "application/json");
}

void serve_history(const httplib::Request& request, httplib::Response& response)
{
    const std::string id = request.matches[1];
    Json result = Json::object();
    std::lock_guard lock(state.mutex);
    if (state.history.contains(id)) {
        result[id] = state.history[id];
    }
    response.set_content(answer(result), "application/json");
}

// Listens and hangs up on everyone: the client sees a broken connection.
int close_every_connection()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(options.port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
        std::cerr << "cannot listen\n";
        return 1;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    if (!options.pid_file.empty()) {
        std::ofstream(options.pid_file) << getpid() << "\n";
    }
    std::cout << "PORT " << ntohs(address.sin_port) << std::endl;
    for (;;) {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection >= 0) {
            ::close(connection);
        }
    }
}

void on_signal(int)
{
    if (server) {
        server->stop();
    }
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "missing value for " << flag << "\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (flag == "--root") options.root = next();
        else if (flag == "--port") options.port = std::stoi(next());
        else if (flag == "--pid-file") options.pid_file = next();
        else if (flag == "--render-seconds") options.render_seconds = std::stod(next());
        else if (flag == "--busy-seconds") options.busy_seconds = std::stod(next());
        else if (flag == "--fail-render") options.fail_render = true;
        else if (flag == "--reject-prompt") options.reject_prompt = std::stoi(next());
        else if (flag == "--empty-body") options.empty_body = true;
        else if (flag == "--no-output") options.no_output = true;
        else if (flag == "--max-frames") options.max_frames = std::stoi(next());
        else if (flag == "--close-connections") options.close_connections = true;
        else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    if (options.root.empty()) {
        std::cerr << "--root is required\n";
        return 2;
    }
    fs::create_directories(options.root / "input");
    fs::create_directories(options.root / "output");

    if (options.close_connections) {
        return close_every_connection();
    }

    httplib::Server http;
    server = &http;
    http.Get("/queue", serve_queue);
    http.Post("/upload/image", serve_upload);
    http.Post("/prompt", serve_prompt);
    http.Get(R"(/history/(.+))", serve_history);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);

    int port = options.port;
    if (port == 0) {
        port = http.bind_to_any_port("127.0.0.1");
    } else if (!http.bind_to_port("127.0.0.1", port)) {
        std::cerr << "cannot listen on port " << port << "\n";
        return 1;
    }
    if (port <= 0) {
        std::cerr << "cannot listen\n";
        return 1;
    }
    if (!options.pid_file.empty()) {
        std::ofstream(options.pid_file) << getpid() << "\n";
    }
    std::thread render_thread(worker);
    std::cout << "PORT " << port << std::endl;
    http.listen_after_bind();
    server = nullptr;
    {
        std::lock_guard lock(state.mutex);
        state.stopping = true;
    }
    state.changed.notify_all();
    render_thread.join();
    return 0;
}
