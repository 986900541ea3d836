#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/cancel.h"
#include "core/config/json_io.h"
#include "core/config/settings.h"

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

using ClientLog = std::function<void(const std::string&)>;

// A blocking client for the local ComfyUI server. Every call opens its own
// connection; nothing is retried but the polling loops.
class ComfyUIClient {
public:
    explicit ComfyUIClient(std::string base_url = DEFAULT_COMFYUI_API_URL);

    const std::string& base_url() const { return base_url_; }
    const std::string& client_id() const { return client_id_; }

    ComfyUIStatus status() const;
    ComfyUIStatus wait_until_ready(double timeout_seconds = 180, const CancelFlag* cancel = nullptr,
                                   const ClientLog& log = {}) const;
    ComfyUIStatus start_if_needed(const std::string& starter_app, double timeout_seconds = 180,
                                  const CancelFlag* cancel = nullptr, const ClientLog& log = {}) const;
    std::string submit_prompt(const Json& prompt) const;
    std::string upload_image(const std::filesystem::path& path, const std::string& image_type = "input",
                             bool overwrite = true) const;
    Json wait_for_history(const std::string& prompt_id, double timeout_seconds = 7200,
                          const CancelFlag* cancel = nullptr, const ClientLog& log = {}) const;
    Json get_json(const std::string& path, double timeout_seconds = 10) const;
    Json post_json(const std::string& path, const Json& payload, double timeout_seconds = 30) const;

    // How long the waits sleep between probes (3 s; tests shorten it).
    std::chrono::milliseconds poll_interval{3000};

private:
    struct Reply {
        int status = 0;
        std::string body;
    };
    Reply request(const std::string& method, const std::string& path, const std::string& body,
                  const std::string& content_type, double timeout_seconds) const;
    void pause(const CancelFlag* cancel) const;

    std::string base_url_;
    std::string client_id_;
};

// The files that a finished prompt wrote: per node, videos, then gifs, then
// images, each under `output_root`/subfolder.
std::vector<std::filesystem::path> output_files_from_history(const Json& record,
                                                             const std::filesystem::path& output_root);

bool history_has_error(const Json& record);

// A multipart form body: text fields, then file fields, then the closing line.
std::string multipart_body(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& fields,
                           const std::vector<std::pair<std::string, std::filesystem::path>>& files);

// prefix + "_" + microseconds since the epoch + "_" + a per-process number.
std::string unique_token(const std::string& prefix);

}  // namespace qmr
