/*
 * Talks to a ComfyUI server over blocking HTTP, from bringing the server up to collecting what a
 * render wrote. A job usually runs in the order start or wait, upload inputs, submit a prompt,
 * poll the history under the returned id, then turn that record into local paths or downloads. The
 * HTTP calls go through one request function that bounds time and size, and its callers judge the
 * status code. JSON from the server is read through tolerant lookups, so a missing or mistyped
 * field reads as empty instead of throwing. The client's own state is just its URL, its id and the
 * poll interval.
 */
#include "engines/comfyui/client.h"

#include "core/base/text.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include <httplib.h>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QString>

#include "core/base/platform.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qmr {

namespace fs = std::filesystem;

Json ComfyUIStatus::to_json() const
{
    Json object = Json::object();
    object["reachable"] = reachable;
    object["ready"] = ready;
    object["busy"] = busy;
    object["message"] = message;
    object["queue_remaining"] = queue_remaining;
    return object;
}

// The middle part changes with the wall clock and the last part is fixed once per process, so two
// programs that ask in the same microsecond still get different tokens unless their process parts
// coincide.
std::string unique_token(const std::string& prefix)
{
    // Built on the first call and kept for the life of the process. The mask keeps the low 24 bits
    // of the clock count, so this is at most six hex digits, without leading zeros.
    static const std::string process_part = [] {
        char text[32];
        std::snprintf(text, sizeof text, "%x",
                      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() & 0xffffff));
        return std::string(text);
    }();
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return prefix + "_" + std::to_string(micros) + "_" + process_part;
}

// Each part is a boundary line, its headers, a blank line, the content and a line break. The whole
// body, file contents included, is built in memory. The boundary must be the same text that the
// caller puts in the Content-Type header, or the server cannot split the parts.
std::string multipart_body(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& fields,
                           const std::vector<std::pair<std::string, fs::path>>& files)
{
    std::string body;
    for (const auto& [name, value] : fields) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
        body += value + "\r\n";
    }
    for (const auto& [name, path] : files) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" +
                platform::utf8_of(path.filename()) + "\"\r\n";
        body += "Content-Type: application/octet-stream\r\n\r\n";
        // The cast makes the shift happen in a type of at least 64 bits, giving 4294967296 (4
        // GiB). Shifting a plain 32-bit int by 32 would be undefined.
        body += read_file_bytes(path, std::uintmax_t(1) << 32);
        body += "\r\n";
    }
    // The two extra dashes after the boundary mark the end of the form; without them a parser
    // would wait for another part.
    body += "--" + boundary + "--\r\n";
    return body;
}

namespace {

std::string trim_slashes(std::string url)
{
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

// "http://host:port/prefix" as the client's origin and the path prefix.
std::pair<std::string, std::string> split_url(const std::string& base_url)
{
    const auto scheme_end = base_url.find("://");
    if (scheme_end == std::string::npos) {
        throw std::runtime_error("Invalid ComfyUI URL: " + base_url);
    }
    const auto path_start = base_url.find('/', scheme_end + 3);
    if (path_start == std::string::npos) {
        return {base_url, ""};
    }
    return {base_url.substr(0, path_start), base_url.substr(path_start)};
}

Json parse_body(const std::string& body)
{
    // An empty answer reads as an empty object.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
        return Json::object();
    }
    return parse_json_text(body);
}

// Returns a pointer into the given object, valid only while that object lives and is not changed.
// Null means that the value is no object or lacks the name. A member holding JSON null still gives
// a real pointer, which text_of then reads as empty.
const Json* member(const Json& object, const char* name)
{
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// Accepts the null pointer that member returns, so the two can be chained without a check. Strings
// come back without quotes and other values as their JSON text, so an id sent as the number 7
// reads "7" just like the string "7".
std::string text_of(const Json* value)
{
    if (!value || value->is_null()) {
        return {};
    }
    return value->is_string() ? value->get<std::string>() : value->dump();
}

std::string seconds_text(double seconds)
{
    // Whole numbers are printed without a fraction or exponent: 7200.0 gives "7200", while 2.5
    // falls through to "%g" and gives "2.5".
    if (seconds == static_cast<double>(static_cast<long long>(seconds))) {
        return std::to_string(static_cast<long long>(seconds));
    }
    char text[64];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// What went wrong on the way, in words.
std::string transport_error_text(httplib::Error error, const std::string& url)
{
    switch (error) {
        case httplib::Error::Connection:
            return "could not connect to " + url;
        case httplib::Error::ConnectionTimeout:
            return "connecting to " + url + " timed out";
        case httplib::Error::Read:
            return "the connection to " + url + " broke off or timed out while reading";
        case httplib::Error::Write:
            return "the connection to " + url + " broke off while sending";
        case httplib::Error::BindIPAddress:
            return "cannot bind the local address";
        case httplib::Error::SSLConnection:
        case httplib::Error::SSLLoadingCerts:
        case httplib::Error::SSLServerVerification:
            return "a secure connection to " + url + " failed";
        default:
            return "the request to " + url + " failed (" + httplib::to_string(error) + ")";
    }
}

}  // namespace

// The URL is not checked here; a malformed one throws at the first request. The client id is drawn
// once, so the prompts submitted through one client object carry the same id.
ComfyUIClient::ComfyUIClient(std::string base_url)
    : base_url_(trim_slashes(std::move(base_url))), client_id_(unique_token("client"))
{
}

std::string reply_excerpt(std::string_view body)
{
    // Invalid bytes are replaced before counting, so the length is in whole characters and the cut
    // cannot split one. Server text may be binary or in another encoding, and it ends up in
    // exception messages.
    const std::string text = to_valid_utf8(body);
    if (utf8_length(text) <= MESSAGE_BODY_CHARACTERS) {
        return text;
    }
    return utf8_head(text, MESSAGE_BODY_CHARACTERS) + "\u2026";
}

// Returns whatever status the server sent, 404 or 500 included; it throws only when no acceptable
// answer arrived. The path must begin with a slash because it is appended directly to the URL's
// prefix. For a GET, the body and content type are ignored.
ComfyUIClient::Reply ComfyUIClient::request(const std::string& method, const std::string& path, const std::string& body,
                                            const std::string& content_type, double timeout_seconds,
                                            std::size_t max_bytes) const
{
    const auto [origin, prefix] = split_url(base_url_);
    httplib::Client client(origin);
    if (!client.is_valid()) {
        throw std::runtime_error("Invalid ComfyUI URL: " + base_url_);
    }
    // Zero and negative time-outs become one millisecond. The limit is then split for the library:
    // 2.5 seconds gives 2 seconds and 500000 microseconds.
    const double limit = std::max(timeout_seconds, 0.001);
    const auto seconds = static_cast<time_t>(limit);
    const auto micros = static_cast<time_t>((limit - static_cast<double>(seconds)) * 1e6);
    client.set_connection_timeout(seconds, micros);
    client.set_read_timeout(seconds, micros);
    client.set_write_timeout(seconds, micros);

    // The time-outs above bound each wait for a byte; the deadline bounds the
    // whole request, so a server sending one byte at a time cannot hold it.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(limit));
    std::string received;
    bool too_large = false;
    // Atomic because both the receiver on the calling thread and the watchdog thread may set it.
    // The size flag is touched by the calling thread alone and needs no such care.
    std::atomic<bool> overdue{false};
    httplib::Request outgoing;
    outgoing.method = method;
    outgoing.path = prefix + path;
    if (method != "GET") {
        outgoing.body = body;
        outgoing.set_header("Content-Type", content_type);
    }
    // Runs once the headers are in and before the body is read, so an oversized answer is turned
    // down without being transferred. Returning false makes the send fail.
    outgoing.response_handler = [&too_large, &received, max_bytes](const httplib::Response& response) {
        if (response.has_header("Content-Length")) {
            const std::string length = response.get_header_value("Content-Length");
            const unsigned long long announced = std::strtoull(length.c_str(), nullptr, 10);
            // A number of up to 19 digits fits in an unsigned 64-bit integer, so the length test
            // keeps the comparison from resting on a value that overflowed while parsing.
            if (length.size() > 19 || announced > max_bytes) {
                too_large = true;
                return false;
            }
            // The announced size is within max_bytes at this point, so the server cannot make this
            // allocate more than the caller allowed.
            received.reserve(static_cast<std::size_t>(announced));
        }
        return true;
    };
    // Counts the bytes that really arrive, which also covers chunked answers that announce no
    // length. The test comes before the append, so the buffer does not grow past max_bytes; an
    // answer of exactly max_bytes is accepted.
    outgoing.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
        if (received.size() + size > max_bytes) {
            too_large = true;
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            overdue = true;
            return false;
        }
        received.append(data, size);
        return true;
    };

    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    // Ends a request that is stuck where no receiver call would notice the deadline, such as a
    // server that stays silent. It borrows this function's locals by reference, so it has to be
    // joined before they go out of scope.
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        // The predicate is tested before waiting too, so a request that finished before this
        // thread got going is not missed. True means that the request ended in time and nothing
        // has to be stopped.
        if (changed.wait_until(lock, deadline, [&done] { return done; })) {
            return;
        }
        overdue = true;
        // Shutting the socket ends a blocked read; repeated in case the
        // request was still connecting the first time.
        while (!done) {
            client.stop();
            // The wait releases the mutex, which lets the calling thread set the done flag between
            // two attempts to stop the socket.
            changed.wait_for(lock, std::chrono::milliseconds(20), [&done] { return done; });
        }
    });
    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    // Blocks until the answer is complete, a handler returns false, an error occurs or the
    // watchdog stops the socket.
    const bool answered = client.send(outgoing, response, error);
    {
        std::lock_guard lock(mutex);
        // Set under the mutex so that the watchdog cannot test the flag, miss the change and then
        // sleep through the notification.
        done = true;
    }
    changed.notify_all();
    watchdog.join();

    // Checked before the general failure, because a handler that turns the answer down also makes
    // the send fail and the cause would otherwise read as a transport error. The default limit is
    // reported as 64 MiB.
    if (too_large) {
        throw std::runtime_error("the answer from " + base_url_ + " is larger than " +
                                 std::to_string(max_bytes / (1024 * 1024)) + " MiB");
    }
    if (!answered) {
        // Stopping the socket surfaces as an ordinary read or connection error, so this flag
        // decides the wording. It is looked at only after a failed send: an answer that completed
        // just as the deadline passed is still returned.
        if (overdue) {
            throw std::runtime_error("no complete answer from " + base_url_ + " within " +
                                     seconds_text(timeout_seconds) + " seconds");
        }
        throw std::runtime_error(transport_error_text(error, base_url_));
    }
    // The text comes from the local buffer, since a request with its own content receiver does not
    // have the library fill the response body.
    return {response.status, std::move(received)};
}

// A status outside 200 to 299 throws a plain runtime_error, not a ComfyUIError as post_json does.
// Code that catches only the client's own error type will not see it.
Json ComfyUIClient::get_json(const std::string& path, double timeout_seconds) const
{
    const Reply reply = request("GET", path, {}, {}, timeout_seconds);
    if (reply.status < 200 || reply.status >= 300) {
        throw std::runtime_error("HTTP Error " + std::to_string(reply.status) + ": " + reply_excerpt(reply.body));
    }
    return parse_body(reply.body);
}

Json ComfyUIClient::object_info(double timeout_seconds) const
{
    Json definitions = get_json("/object_info", timeout_seconds);
    // An empty object is refused as well, because an empty body also parses to one and would
    // otherwise pass for a server without nodes.
    if (!definitions.is_object() || definitions.empty()) {
        throw ComfyUIError("ComfyUI did not return its node definitions (/object_info).");
    }
    return definitions;
}

Json ComfyUIClient::post_json(const std::string& path, const Json& payload, double timeout_seconds) const
{
    const Reply reply = request("POST", path, to_json_text(payload), "application/json", timeout_seconds);
    if (reply.status < 200 || reply.status >= 300) {
        throw ComfyUIError("ComfyUI HTTP " + std::to_string(reply.status) + ": " + reply_excerpt(reply.body));
    }
    return parse_body(reply.body);
}

// A probe that reports failure in its result instead of throwing. A refused connection, an error
// status and an unreadable answer all leave reachable false, with the cause in the message.
ComfyUIStatus ComfyUIClient::status() const
{
    ComfyUIStatus status;
    Json queue;
    try {
        queue = get_json("/queue", 3);
    } catch (const std::exception& error) {
        status.message = std::string("ComfyUI not reachable: ") + error.what();
        return status;
    }
    // A list that is missing or is no array counts as zero. One running and two pending prompts
    // give 3 and busy; an empty answer gives 0 and ready.
    const auto length = [&queue](const char* name) -> long long {
        const Json* list = member(queue, name);
        return list && list->is_array() ? static_cast<long long>(list->size()) : 0;
    };
    status.reachable = true;
    status.queue_remaining = length("queue_running") + length("queue_pending");
    status.busy = status.queue_remaining > 0;
    status.ready = !status.busy;
    status.message = status.busy ? "ComfyUI busy" : "ComfyUI ready";
    return status;
}

void ComfyUIClient::pause(const CancelFlag* cancel) const
{
    // Wakes early on a stop; the loop then reports the cancel at its top.
    if (cancel) {
        cancel->wait_for(poll_interval);
    } else {
        std::this_thread::sleep_for(poll_interval);
    }
}

// Ready means an empty queue, so this also waits for prompts of other clients to finish. The time
// is checked before each probe, so the last probe and pause can run past the limit. A limit of
// zero throws without probing.
ComfyUIStatus ComfyUIClient::wait_until_ready(double timeout_seconds, const CancelFlag* cancel, const LogFn& log) const
{
    const auto started = std::chrono::steady_clock::now();
    std::string last_message;
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() < timeout_seconds) {
        if (cancel && cancel->is_set()) {
            throw ComfyUIError("ComfyUI wait cancelled.");
        }
        const ComfyUIStatus probe = status();
        // Logs a state when it changes, so a long wait does not repeat "ComfyUI busy" at every
        // poll.
        if (probe.message != last_message) {
            if (log) {
                log(probe.message);
            }
            last_message = probe.message;
        }
        if (probe.reachable && probe.ready) {
            return probe;
        }
        pause(cancel);
    }
    throw ComfyUIError("ComfyUI did not become ready within " + seconds_text(timeout_seconds) + " seconds.");
}

namespace {

// Starts the user's own starter program and lets it run on its own: the
// server it brings up outlives the job and this program.
void launch_starter(const fs::path& starter)
{
    const QString path = QString::fromStdString(platform::utf8_of(starter));
    // Starter scripts often use paths relative to their own folder, so that folder becomes the
    // working directory.
    const QString folder = QFileInfo(path).absolutePath();
    // Lower case lets "Start.BAT" match the script extensions below.
    const std::string extension = lower_ascii(starter.extension().string());
    QProcess process;
    process.setWorkingDirectory(folder);
    // The detached process may outlive this one, so its streams go to the null device and do not
    // depend on handles held here.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
#ifdef _WIN32
    // Script files are not executables in their own right, so they are handed to their
    // interpreter; other files are started directly.
    if (extension == ".ps1") {
        process.setProgram("powershell.exe");
        process.setArguments({"-ExecutionPolicy", "Bypass", "-File", QDir::toNativeSeparators(path)});
    } else if (extension == ".bat" || extension == ".cmd") {
        process.setProgram("cmd.exe");
        process.setArguments({"/c", QDir::toNativeSeparators(path)});
    } else {
        process.setProgram(path);
    }
    // Gives the starter its own console window, so it neither shares this program's console nor
    // closes with it.
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* created) { created->flags |= CREATE_NEW_CONSOLE; });
#else
    (void)extension;
    process.setProgram(path);
#endif
    if (!process.startDetached()) {
        throw ComfyUIError("Cannot start ComfyUI starter app: " + platform::utf8_of(starter));
    }
}

}  // namespace

// A server that answers is not started a second time, even if it is busy. Otherwise the starter is
// launched and polled with the full time-out, counted from after the launch. A successful launch
// says nothing about the server; the polling decides.
ComfyUIStatus ComfyUIClient::start_if_needed(const std::string& starter_app, double timeout_seconds,
                                             const CancelFlag* cancel, const LogFn& log) const
{
    const ComfyUIStatus first = status();
    if (first.reachable) {
        if (log) {
            log(first.message);
        }
        return wait_until_ready(timeout_seconds, cancel, log);
    }
    if (starter_app.empty()) {
        throw ComfyUIError(
            "ComfyUI is not reachable. Start it manually or configure the ComfyUI starter app in Settings.");
    }
    const fs::path starter = platform::path_of_utf8(starter_app);
    std::error_code error;
    // The error_code form does not throw, so a path that cannot be examined is reported like one
    // that does not exist.
    if (!fs::exists(starter, error)) {
        throw ComfyUIError("ComfyUI starter app not found: " + starter_app);
    }
    if (log) {
        log("Starting ComfyUI: " + starter_app);
    }
    launch_starter(starter);
    return wait_until_ready(timeout_seconds, cancel, log);
}

// Drops the node errors of an accepted prompt. Callers that must know whether some output branches
// will not run need submit instead.
std::string ComfyUIClient::submit_prompt(const Json& prompt) const { return submit(prompt).prompt_id; }

// Acceptance does not mean that the whole prompt will run, so callers should look at node_errors
// too. Those stay an empty object when the answer has none.
SubmittedPrompt ComfyUIClient::submit(const Json& prompt) const
{
    Json payload = Json::object();
    payload["prompt"] = prompt;
    payload["client_id"] = client_id_;
    const Reply reply = request("POST", "/prompt", to_json_text(payload), "application/json", 30);
    // A 400 with a recognizable error body gives the detailed message. Any other 400 falls through
    // to the general check below, which quotes the raw answer.
    if (reply.status == 400) {
        if (const auto refused = refusal_message(reply.body)) {
            throw ComfyUIError(*refused);
        }
    }
    if (reply.status < 200 || reply.status >= 300) {
        throw ComfyUIError("ComfyUI HTTP " + std::to_string(reply.status) + ": " + reply_excerpt(reply.body));
    }
    const Json answer = parse_body(reply.body);
    SubmittedPrompt submitted;
    submitted.prompt_id = text_of(member(answer, "prompt_id"));
    // Without an id the history cannot be polled, so a success status alone is not enough.
    if (submitted.prompt_id.empty()) {
        throw ComfyUIError("ComfyUI did not return a prompt_id.");
    }
    if (const Json* errors = member(answer, "node_errors"); errors && errors->is_object()) {
        submitted.node_errors = *errors;
    }
    return submitted;
}

namespace {

// Percent-encodes the UTF-8 bytes one at a time, keeping letters, digits and four marks. A space
// gives "%20", a slash "%2F" and "é", being two bytes, "%C3%A9". Names holding "&" or "="
// therefore cannot break up the query.
std::string query_escaped(const std::string& text)
{
    static const char* HEX = "0123456789ABCDEF";
    std::string escaped;
    // The bytes are taken as unsigned, since a negative char shifted right would index outside the
    // digit table.
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            escaped += HEX[c >> 4];
            escaped += HEX[c & 15];
        }
    }
    return escaped;
}

}  // namespace

// The file is held in memory until the transfer is complete. The target is touched only after a
// success status, so a failed fetch leaves an existing file as it was.
void ComfyUIClient::download_output(const HistoryOutput& output, const fs::path& target, double timeout_seconds) const
{
    const std::string name = output_display_name(output);
    const std::string path = "/view?filename=" + query_escaped(output.filename) +
                             "&subfolder=" + query_escaped(output.subfolder) + "&type=" + query_escaped(output.type);
    Reply reply;
    try {
        reply = request("GET", path, {}, {}, timeout_seconds, MAX_DOWNLOAD_BYTES);
    } catch (const std::exception& error) {
        throw ComfyUIError("Cannot fetch the output file " + name + " from ComfyUI: " + error.what());
    }
    if (reply.status < 200 || reply.status >= 300) {
        throw ComfyUIError("ComfyUI cannot give the output file " + name + " (HTTP " + std::to_string(reply.status) +
                           ").");
    }
    fs::create_directories(target.parent_path());
    write_file_atomic(target, reply.body);
}

// Returns the name the server stored the image under, which can differ from the local one. A
// prompt should refer to the returned name.
std::string ComfyUIClient::upload_image(const fs::path& path, const std::string& image_type, bool overwrite) const
{
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        throw ComfyUIError("Input image not found: " + platform::utf8_of(path));
    }
    const std::string boundary = "----Quillmore" + unique_token("boundary");
    const std::string body = multipart_body(
        boundary, {{"type", image_type}, {"overwrite", overwrite ? "true" : "false"}}, {{"image", path}});
    const Reply reply = request("POST", "/upload/image", body, "multipart/form-data; boundary=" + boundary, 60);
    if (reply.status < 200 || reply.status >= 300) {
        throw ComfyUIError("ComfyUI upload failed (" + std::to_string(reply.status) +
                           "): " + reply_excerpt(reply.body));
    }
    // The parsed answer is a temporary that lives until the end of this statement. Since text_of
    // copies the text within it, the pointer from member does not outlive its object.
    const std::string name = text_of(member(parse_body(reply.body), "name"));
    return name.empty() ? platform::utf8_of(path.filename()) : name;
}

// Polls until the record for this prompt appears and returns that record, not the whole answer. A
// time-out or cancel ends only the waiting here; no request is sent to stop the render on the
// server.
Json ComfyUIClient::wait_for_history(const std::string& prompt_id, double timeout_seconds, const CancelFlag* cancel,
                                     const LogFn& log) const
{
    const auto started = std::chrono::steady_clock::now();
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() < timeout_seconds) {
        if (cancel && cancel->is_set()) {
            throw ComfyUIError("Render cancelled.");
        }
        Json answer;
        try {
            // Failures of a single poll are logged and retried, so a short outage does not lose a
            // long render. The error check on the record stays outside this try block, because its
            // exception must reach the caller.
            answer = get_json("/history/" + prompt_id, 10);
        } catch (const std::exception& error) {
            if (log) {
                log(std::string("Waiting for history: ") + error.what());
            }
            pause(cancel);
            continue;
        }
        // The server's answer lacks the id while the prompt is queued or running, so a missing
        // record means to keep polling.
        if (const Json* record = member(answer, prompt_id.c_str())) {
            if (history_has_error(*record)) {
                throw ComfyUIError(render_error_message(*record));
            }
            return *record;
        }
        pause(cancel);
    }
    throw ComfyUIError("Render timed out after " + seconds_text(timeout_seconds) + " seconds.");
}

// Tests the status text first and the message list second, both without regard to case. A record
// without a status object counts as no error.
bool history_has_error(const Json& record)
{
    const Json* status = member(record, "status");
    if (!status || !status->is_object()) {
        return false;
    }
    const std::string state = lower_ascii(text_of(member(*status, "status_str")));
    if (state.find("error") != std::string::npos || state.find("failed") != std::string::npos) {
        return true;
    }
    const Json* messages = member(*status, "messages");
    if (!messages || !messages->is_array()) {
        return false;
    }
    for (const Json& message : *messages) {
        // Searches the message's whole JSON text, so the marker is found whatever the message's
        // layout.
        if (lower_ascii(message.dump()).find("execution_error") != std::string::npos) {
            return true;
        }
    }
    return false;
}

namespace {

// `path` lies strictly below `base` (both in the same lexical form).
bool lies_below(const fs::path& path, fs::path base)
{
    // A trailing slash adds an empty last component that would match nothing in the path. The
    // second test spares a bare root such as "/", which has no file name either and must stay as
    // it is.
    if (base.filename().empty() && base.has_relative_path()) {
        base = base.parent_path();  // "out/" -> "out"
    }
    auto inner = path.begin();
    for (auto outer = base.begin(); outer != base.end(); ++outer, ++inner) {
        if (inner == path.end() || *inner != *outer) {
            return false;
        }
    }
    for (; inner != path.end(); ++inner) {
        if (!inner->empty()) {
            return true;
        }
    }
    return false;
}

// The output file named by the history, or nothing when the name would reach
// outside the output root: by an absolute path, by "..", or through a link.
std::optional<fs::path> output_path_within(const fs::path& root, const std::string& subfolder, const std::string& name)
{
    const fs::path folder = platform::path_of_utf8(subfolder);
    const fs::path file = platform::path_of_utf8(name);
    for (const fs::path* part : {&folder, &file}) {
        // Checked before joining, because joining an absolute path replaces the root. On Windows
        // "C:x" has a root name without a root directory and "\x" the reverse, so both are tested.
        if (part->has_root_name() || part->has_root_directory()) {
            return std::nullopt;
        }
    }
    const fs::path base = root.lexically_normal();
    // Normalizing folds the ".." parts first: "a/../b.png" stays inside the root, while "../b.png"
    // ends up beside it and is refused.
    const fs::path joined = (subfolder.empty() ? root / file : root / folder / file).lexically_normal();
    if (!lies_below(joined, base)) {
        return std::nullopt;
    }
    std::error_code root_error;
    std::error_code path_error;
    // Resolves links in whatever part of the path exists, so the file itself need not be there
    // yet. The root is resolved as well, because it may be a link and both sides must be in the
    // same form.
    const fs::path real_root = fs::weakly_canonical(base, root_error);
    const fs::path real_path = fs::weakly_canonical(joined, path_error);
    if (!root_error && !path_error && !lies_below(real_path, real_root)) {
        return std::nullopt;
    }
    return joined;
}

}  // namespace

// The names are returned as the server gave them, unchecked. Code that builds a local path from
// them should go through output_path_below. Malformed entries and those without a file name are
// skipped.
std::vector<HistoryOutput> history_outputs(const Json& record)
{
    std::vector<HistoryOutput> files;
    const Json* outputs = member(record, "outputs");
    if (!outputs || !outputs->is_object()) {
        return files;
    }
    for (const auto& [node, entry] : outputs->items()) {
        if (!entry.is_object()) {
            continue;
        }
        for (const char* kind : {"videos", "gifs", "images"}) {
            const Json* items = member(entry, kind);
            if (!items || !items->is_array()) {
                continue;
            }
            for (const Json& item : *items) {
                if (!item.is_object()) {
                    continue;
                }
                HistoryOutput file;
                file.node = node;
                file.filename = text_of(member(item, "filename"));
                file.subfolder = text_of(member(item, "subfolder"));
                const std::string type = text_of(member(item, "type"));
                // An absent type keeps the struct's default, "output"; assigning the empty text
                // would lose it.
                if (!type.empty()) {
                    file.type = type;
                }
                if (!file.filename.empty()) {
                    files.push_back(std::move(file));
                }
            }
        }
    }
    return files;
}

std::optional<fs::path> output_path_below(const fs::path& type_root, const HistoryOutput& output)
{
    return output_path_within(type_root, output.subfolder, output.filename);
}

std::string output_display_name(const HistoryOutput& output)
{
    return reply_excerpt(output.subfolder.empty() ? output.filename : output.subfolder + "/" + output.filename);
}

// Builds paths without looking whether the files exist. A refused name is left out and the
// remaining files are still returned.
std::vector<fs::path> output_files_from_history(const Json& record, const fs::path& output_root, const LogFn& log)
{
    std::vector<fs::path> files;
    for (const HistoryOutput& output : history_outputs(record)) {
        if (const auto path = output_path_below(output_root, output)) {
            files.push_back(*path);
        } else if (log) {
            log("Refused an output file outside ComfyUI's output folder " + platform::utf8_of(output_root) + ": " +
                output_display_name(output));
        }
    }
    return files;
}

namespace {

// Server texts in a one-line message: lines joined, blanks trimmed.
std::string one_line(const std::string& text)
{
    std::string joined;
    std::size_t start = 0;
    // The last line ends at the text's size, so the next start is one past it and the loop stops.
    // "a", an empty line and " b " join to "a b"; an empty text takes one pass and stays empty.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = trim_blank(std::string_view(text).substr(start, end - start));
        if (!line.empty()) {
            joined += (joined.empty() ? "" : " ") + line;
        }
        start = end + 1;
    }
    return joined;
}

// How much of one error's details a line keeps: enough for a value and the
// start of its list of choices.
constexpr std::size_t DETAIL_CHARACTERS = 160;

std::string cut_details(const std::string& text)
{
    const std::string line = to_valid_utf8(one_line(text));
    if (utf8_length(line) <= DETAIL_CHARACTERS) {
        return line;
    }
    return utf8_head(line, DETAIL_CHARACTERS) + "\u2026";
}

}  // namespace

std::string render_error_message(const Json& record)
{
    const Json* status = member(record, "status");
    const Json* messages = status ? member(*status, "messages") : nullptr;
    if (messages && messages->is_array()) {
        for (const Json& message : *messages) {
            // A usable message is a pair of a kind and an object with its data; other shapes are
            // skipped so that the indexing below cannot fail.
            if (!message.is_array() || message.size() < 2 || !message[0].is_string() || !message[1].is_object()) {
                continue;
            }
            const std::string kind = message[0].get<std::string>();
            if (kind != "execution_error" && kind != "execution_interrupted") {
                continue;
            }
            const Json& data = message[1];
            const std::string node = text_of(member(data, "node_id"));
            const std::string type = text_of(member(data, "node_type"));
            std::string where;
            if (!node.empty()) {
                where = " in node " + node + (type.empty() ? std::string() : " (" + type + ")");
            }
            // The first interruption or error in the list decides the message; later ones are not
            // read.
            if (kind == "execution_interrupted") {
                return "ComfyUI interrupted the render" + where + ".";
            }
            const std::string exception = reply_excerpt(one_line(text_of(member(data, "exception_message"))));
            if (where.empty() && exception.empty()) {
                // An error that names neither node nor exception ends the search and gives the
                // general sentence at the end.
                break;
            }
            return "ComfyUI reported a render error" + where + (exception.empty() ? "." : ": " + exception);
        }
    }
    return "ComfyUI reported a render error.";
}

// Node 7 of type T with the message "Value not in list", input "size" and details "size: 9" gives
// "Node 7 (T), input size: Value not in list: size: 9". A node with several errors gives several
// lines.
std::vector<std::string> node_error_lines(const Json& node_errors)
{
    std::vector<std::string> lines;
    if (!node_errors.is_object()) {
        return lines;
    }
    for (const auto& [node, entry] : node_errors.items()) {
        const std::string type = text_of(member(entry, "class_type"));
        const std::string head = "Node " + node + (type.empty() ? std::string() : " (" + type + ")");
        const Json* errors = member(entry, "errors");
        if (!errors || !errors->is_array() || errors->empty()) {
            // A node listed without individual errors still gets a line, so the reader learns
            // which one was at fault.
            lines.push_back(head + ": cannot run");
            continue;
        }
        for (const Json& error : *errors) {
            const Json* extra = member(error, "extra_info");
            const std::string input = extra ? text_of(member(*extra, "input_name")) : std::string();
            const std::string message = one_line(text_of(member(error, "message")));
            const std::string details = text_of(member(error, "details"));
            std::string line = head + (input.empty() ? std::string() : ", input " + input) + ": " + message;
            // Details that merely repeat the input's name are dropped, as the line already carries
            // it.
            if (!details.empty() && details != input) {
                line += ": " + cut_details(details);
            }
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

std::optional<std::string> refusal_message(const std::string& body)
{
    Json answer;
    try {
        answer = parse_body(body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const Json* error = member(answer, "error");
    // Finding this member also proves that the answer is an object, which the value() call below
    // relies on, as it throws for other JSON types.
    if (!error) {
        return std::nullopt;
    }
    std::string message = error->is_object() ? one_line(text_of(member(*error, "message"))) : text_of(error);
    const std::vector<std::string> lines = node_error_lines(answer.value("node_errors", Json::object()));
    // The general details are used only when no node has a line of its own; otherwise the node
    // lines carry the specifics.
    if (lines.empty() && error->is_object()) {
        const std::string details = text_of(member(*error, "details"));
        if (!details.empty()) {
            message += " (" + cut_details(details) + ")";
        }
    }
    std::string text = "ComfyUI refused the prompt: " + message;
    for (const std::string& line : lines) {
        text += "\n" + line;
    }
    return text;
}

}  // namespace qmr
