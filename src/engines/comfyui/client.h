#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/cancel.h"
#include "core/config/json_io.h"
#include "core/config/settings.h"
#include "engines/jobs/job_context.h"

namespace qmr {

// The error kind of the ComfyUI client: one user-facing message.
class ComfyUIError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ComfyUIStatus {
    bool reachable = false;
    bool ready = false;
    bool busy = false;
    std::string message;
    long long queue_remaining = 0;

    // The five members in their fixed order.
    Json to_json() const;
};

// What POST /prompt answered for an accepted prompt. `node_errors` names the
// nodes the server dropped: their output branches will not run.
struct SubmittedPrompt {
    std::string prompt_id;
    Json node_errors = Json::object();
};

// One file that a finished prompt lists in its history: ComfyUI's own
// folder type ("output", "temp", "input"), subfolder and name.
struct HistoryOutput {
    std::string node;
    std::string filename;
    std::string subfolder;
    std::string type = "output";
};

// The most any answer of the server may hold; far above any real history,
// queue or node-definition answer.
inline constexpr std::size_t MAX_REPLY_BYTES = std::size_t(64) * 1024 * 1024;

// The largest rendered file fetched through GET /view.
inline constexpr std::size_t MAX_DOWNLOAD_BYTES = std::size_t(4) * 1024 * 1024 * 1024;

// How much of a server's answer a message repeats.
inline constexpr std::size_t MESSAGE_BODY_CHARACTERS = 2000;

// A blocking client for the local ComfyUI server. Every call opens its own
// connection; nothing is retried but the polling loops.
class ComfyUIClient {
public:
    explicit ComfyUIClient(std::string base_url = DEFAULT_COMFYUI_API_URL);

    const std::string& base_url() const { return base_url_; }
    const std::string& client_id() const { return client_id_; }

    ComfyUIStatus status() const;
    ComfyUIStatus wait_until_ready(double timeout_seconds = 180, const CancelFlag* cancel = nullptr,
                                   const LogFn& log = {}) const;
    ComfyUIStatus start_if_needed(const std::string& starter_app, double timeout_seconds = 180,
                                  const CancelFlag* cancel = nullptr, const LogFn& log = {}) const;
    std::string submit_prompt(const Json& prompt) const;
    // The same, keeping the node errors of a prompt the server accepted
    // without its failing branches. A refused prompt throws with one line per
    // node error.
    SubmittedPrompt submit(const Json& prompt) const;
    std::string upload_image(const std::filesystem::path& path, const std::string& image_type = "input",
                             bool overwrite = true) const;
    Json wait_for_history(const std::string& prompt_id, double timeout_seconds = 7200,
                          const CancelFlag* cancel = nullptr, const LogFn& log = {}) const;
    // The server's node definitions (GET /object_info), used to turn an
    // editor workflow into the form the server executes.
    Json object_info(double timeout_seconds = 60) const;
    Json get_json(const std::string& path, double timeout_seconds = 10) const;
    // Fetches a listed file through GET /view into `target` (replaced
    // whole); throws naming the file when the server cannot give it.
    void download_output(const HistoryOutput& output, const std::filesystem::path& target,
                         double timeout_seconds = 600) const;
    Json post_json(const std::string& path, const Json& payload, double timeout_seconds = 30) const;

    // How long the waits sleep between probes (3 s; tests shorten it).
    std::chrono::milliseconds poll_interval{3000};

private:
    // Every request ends within its time-out: a server that answers slowly
    // byte by byte is cut off at the deadline, and one that answers more than
    // MAX_REPLY_BYTES is refused.
    struct Reply {
        int status = 0;
        std::string body;
    };
    Reply request(const std::string& method, const std::string& path, const std::string& body,
                  const std::string& content_type, double timeout_seconds,
                  std::size_t max_bytes = MAX_REPLY_BYTES) const;
    void pause(const CancelFlag* cancel) const;

    std::string base_url_;
    std::string client_id_;
};

// The files that a finished prompt wrote: per node, videos, then gifs, then
// images, each under `output_root`/subfolder. A name that leads outside the
// output root (an absolute path, "..", a link pointing elsewhere) is left out
// and named in the log.
std::vector<std::filesystem::path> output_files_from_history(const Json& record,
                                                             const std::filesystem::path& output_root,
                                                             const LogFn& log = {});

// Every file a history record lists: per node, videos, then gifs, then
// images, with their folder type ("output" when the record names none).
std::vector<HistoryOutput> history_outputs(const Json& record);

// Where a listed file lies below ComfyUI's folder `comfy_root`
// (<root>/<type>/<subfolder>/<name>), or nothing when its names would lead
// outside that type's folder or the type is not one of ComfyUI's folders.
std::optional<std::filesystem::path> output_path_below(const std::filesystem::path& type_root,
                                                       const HistoryOutput& output);

// "subfolder/name" (or the name alone) as a message names the file.
std::string output_display_name(const HistoryOutput& output);

// The message of a failed render: the node, its type and the server's
// exception when the record has them.
std::string render_error_message(const Json& record);

// One line per node error of a /prompt answer: node id, type, input and the
// error's message and details, long option lists cut short.
std::vector<std::string> node_error_lines(const Json& node_errors);

// The message for a prompt the server refused with HTTP 400 and its JSON
// error; nothing when the body is not such an answer.
std::optional<std::string> refusal_message(const std::string& body);

// A server's answer as it appears in a message: valid UTF-8, at most
// MESSAGE_BODY_CHARACTERS characters, "…" where it was cut.
std::string reply_excerpt(std::string_view body);

bool history_has_error(const Json& record);

// A multipart form body: text fields, then file fields, then the closing line.
std::string multipart_body(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& fields,
                           const std::vector<std::pair<std::string, std::filesystem::path>>& files);

// prefix + "_" + microseconds since the epoch + "_" + a per-process number.
std::string unique_token(const std::string& prefix);

}  // namespace qmr
