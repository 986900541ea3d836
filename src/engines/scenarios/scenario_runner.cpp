/*
 * Renders a scenario's events one after another on a ComfyUI server and records what came of it.
 * run() resolves and validates a copy of the project, makes the run's own folders and then, for
 * each event, finds the start picture, patches the workflow, submits it and gathers the files it
 * wrote. RenderSession carries the previous event's video to the next one, and RunReport carries
 * the log, warnings and stop flag through the steps. Chains are joined after the last event, and
 * the metadata is written after that because it records the joined paths. A step that throws ends
 * the run before the metadata is written.
 */
#include "engines/scenarios/scenario_runner.h"

#include "core/base/text.h"
#include "core/base/values.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "core/base/files.h"
#include "core/base/platform.h"
#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/scenarios/workflow_api.h"
#include "core/scenarios/workflows.h"
#include "engines/comfyui/client.h"
#include "engines/media/process.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

// Walks the whole document and replaces the text of members whose lower-cased key contains `kind`.
// With kind "positive", {"Positive_Prompt": "a cat"} gets the new text, while an empty string
// stays empty. `kind` must be given in lower case, as the keys are folded and it is not.
void patch_prompt(Json& value, const std::string& kind, const std::string& text)
{
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (lower_ascii(it.key()).find(kind) != std::string::npos && it->is_string() &&
                !it->get_ref<const std::string&>().empty()) {
                *it = text;
            } else {
                // A matching key whose value is an object or a list is still searched, so
                // {"positive": {"positive_text": "a cat"}} is patched one level down. Numbers,
                // booleans and null end the recursion unchanged.
                patch_prompt(*it, kind, text);
            }
        }
    } else if (value.is_array()) {
        for (Json& item : value) {
            // Strings in a list have no key that says what they are, so they stay. This keeps an
            // API link such as ["6", 0] intact under a key named "positive".
            if (!item.is_string()) {
                patch_prompt(item, kind, text);
            }
        }
    }
}

// Sets members named `kind` or ending in "_" plus `kind`, at any depth. For "width" that takes in
// "width" and "Max_Width" but not "bandwidth" or "width_mode".
void patch_dimension(Json& value, const std::string& kind, long long number)
{
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string key = lower_ascii(it.key());
            if (key == kind || ends_with(key, "_" + kind)) {
                // A matching member that holds no whole number, such as a link to another node,
                // keeps its value and is not searched further. Overwriting it would cut the
                // connection.
                if (whole_number_value(*it)) {
                    *it = number;
                }
            } else {
                patch_dimension(*it, kind, number);
            }
        }
    } else if (value.is_array()) {
        for (Json& item : value) {
            patch_dimension(item, kind, number);
        }
    }
}

// Points the workflow's picture references at the uploaded name. A string counts when its key is
// exactly one of the three names, or under any key when its value ends in an image extension, so
// {"mask": "old.png"} is replaced too. "filename_prefix" is no exact match and keeps a value such
// as "video/clip".
void patch_image(Json& value, const std::string& name)
{
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string key = lower_ascii(it.key());
            if (it->is_string() && (key == "image" || key == "image_path" || key == "filename" ||
                                    has_image_extension(platform::path_of_utf8(it->get<std::string>()).filename()))) {
                *it = name;
            } else {
                patch_image(*it, name);
            }
        }
    } else if (value.is_array()) {
        // A bare string in a list reaches the call but matches neither branch there, so it stays.
        // That is why a LoadImage node's picture in "widgets_values" is set by patch_nodes().
        for (Json& item : value) {
            patch_image(item, name);
        }
    }
}

// Patches the node-list form of a workflow, where a node's settings are an unnamed list and a
// value is known by its position alone. The API form has no "nodes" list and passes through
// untouched; the key-based patch functions cover it.
void patch_nodes(Json& document, const std::string& image_name, const std::string& positive,
                 const std::string& negative, const ScenarioProject& project)
{
    if (!document.is_object() || !document.contains("nodes") || !document["nodes"].is_array()) {
        return;
    }
    for (Json& node : document["nodes"]) {
        if (!node.is_object() || !node.contains("widgets_values") || !node["widgets_values"].is_array()) {
            continue;
        }
        Json& values = node["widgets_values"];
        // Fetched as Json and tested for a string afterwards, because asking value() for a string
        // directly throws when the member has another type. A node with a numeric or null type or
        // title is thus treated as having none.
        const Json type_value = node.value("type", Json());
        const std::string type = type_value.is_string() ? type_value.get<std::string>() : std::string();
        const Json title_value = node.value("title", Json());
        const std::string title = lower_ascii(title_value.is_string() ? title_value.get<std::string>() : std::string());
        if (type == "LoadImage" && !values.empty()) {
            values[0] = image_name;
        } else if (type == "DPRandomGenerator" && !values.empty() && !positive.empty()) {
            values[0] = positive;
        } else if (type == "CLIPTextEncode" && title.find("negative") != std::string::npos && !values.empty() &&
                   !negative.empty()) {
            values[0] = negative;
        } else if (type == "CLIPTextEncode" && title.find("positive") != std::string::npos && !values.empty() &&
                   !positive.empty()) {
            // The mirror of the negative rule: without it a positive override
            // never reaches an encoder that keeps its text only in its values.
            values[0] = positive;
        } else if (type == "WanImageToVideo" && values.size() >= 3) {
            // Sizes that the project leaves unset keep the workflow's own.
            const long long numbers[] = {project.width, project.height, project.frame_count};
            // The node's first three values are taken as width, height and frame count. With 832,
            // 0 and 81 in the project, [640, 480, 49] becomes [832, 480, 81].
            for (std::size_t i = 0; i < 3; ++i) {
                if (numbers[i] != 0) {
                    values[i] = numbers[i];
                }
            }
        }
    }
}

// The files a finished prompt wrote, each on this disk: found in ComfyUI's
// own folder of its type when that is set and holds it, else fetched from
// the server into the run's folder. A file that cannot be had throws naming
// it.
std::vector<fs::path> collect_outputs(const ComfyUIClient& client, const Json& record, const std::string& comfy_root,
                                      const fs::path& run_folder, const LogFn& log)
{
    // The type comes from the server's record and becomes a folder name below the ComfyUI root, so
    // just these names may be used for that. Another type skips the local lookup and is fetched
    // from the server.
    static const std::vector<std::string> COMFY_FOLDERS = {"output", "temp", "input"};
    std::vector<fs::path> files;
    std::error_code error;
    for (const HistoryOutput& output : history_outputs(record)) {
        const bool known_type =
            std::find(COMFY_FOLDERS.begin(), COMFY_FOLDERS.end(), output.type) != COMFY_FOLDERS.end();
        if (!comfy_root.empty() && known_type) {
            const fs::path type_root = platform::path_of_utf8(comfy_root) / output.type;
            const auto local = output_path_below(type_root, output);
            // No path means that the output's names would leave the type's folder. That output is
            // logged and dropped, and the remaining ones are still collected.
            if (!local) {
                if (log) {
                    log("Refused an output file outside ComfyUI's " + output.type + " folder " +
                        platform::utf8_of(type_root) + ": " + output_display_name(output));
                }
                continue;
            }
            // A local file is used where it lies, without a copy in the run folder. One that is
            // missing or cannot be examined falls through to the download, which covers a server
            // whose disk is not this one.
            if (fs::is_regular_file(*local, error)) {
                files.push_back(*local);
                continue;
            }
        }
        // Names that climb out of a folder are refused here as the server
        // refuses them.
        const auto inside = output_path_below(run_folder, output);
        if (!inside) {
            if (log) {
                log("Refused an output file outside ComfyUI's " + output.type +
                    " folder: " + output_display_name(output));
            }
            continue;
        }
        // The output's sub-folder is dropped, so a/clip.mp4 and b/clip.mp4 both want the name
        // clip.mp4. Asking for a free name keeps the second from overwriting the first.
        const fs::path wanted = run_folder / platform::path_of_utf8(output.filename).filename();
        const std::optional<fs::path> free = next_free_name(wanted);
        if (!free) {
            throw std::runtime_error("No free file name for " + platform::utf8_of(wanted) + ".");
        }
        const fs::path target = *free;
        client.download_output(output, target);
        if (log) {
            log("Fetched " + output_display_name(output) + " from ComfyUI: " + platform::utf8_of(target));
        }
        files.push_back(target);
    }
    return files;
}

// Reads a member of the "scenarios" settings as a whole number. A missing one gives `fallback`,
// while a present value of another kind throws with its key and content, so that a mistyped
// time-out is reported and not silently replaced.
long long whole_setting(const SettingsStore& settings, const char* key, long long fallback)
{
    const Json value = settings.get("scenarios", key, fallback);
    if (const auto number = whole_number_value(value)) {
        return *number;
    }
    throw std::invalid_argument(std::string("Not a whole number for ") + key + ": " + value.dump());
}

}  // namespace

// write_run_metadata() stores this object in the run's "events" list, so these keys are part of
// the file's format. The two joined members have their final values once join_chains() has run.
Json ScenarioEventResult::to_json() const
{
    Json object = Json::object();
    object["event_id"] = event_id;
    object["workflow_path"] = workflow_path;
    object["input_image_path"] = input_image_path;
    object["used_previous_last_frame"] = used_previous_last_frame;
    object["output_files"] = output_files;
    object["primary_video_path"] = primary_video_path;
    object["chain_id"] = chain_id;
    object["chain_order"] = chain_order;
    object["joined_output_path"] = joined_output_path;
    object["represented_by_joined_output"] = represented_by_joined_output;
    return object;
}

// Turns a scenario's name into one folder name: outer blanks go, inner white space becomes "_",
// and control characters and those that Windows forbids in names are dropped. " My: shot/1 " gives
// "My_shot1".
std::string run_safe_name(const std::string& name)
{
    const std::string kept = trim_blank(name);
    std::string safe;
    // The bytes are read as unsigned so that those of UTF-8 letters, 0x80 and up, are kept. As
    // signed values they would be negative, fall below 0x20 and be dropped.
    for (unsigned char c : kept) {
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            safe += '_';
        } else if (c < 0x20 || std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
            continue;
        } else {
            safe += static_cast<char>(c);
        }
    }
    // A name of dots alone would climb out of the runs folder.
    if (safe.empty() || safe.find_first_not_of('.') == std::string::npos) {
        return "scenario";
    }
    return safe;
}

// Builds one line of the list that ffmpeg's concat demuxer reads. The path is made absolute
// because the demuxer resolves a relative name against the list's folder and not the working
// folder.
std::string concat_line(const fs::path& video)
{
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(fs::absolute(video), error);
    if (error) {
        resolved = fs::absolute(video);
    }
    std::string text = platform::utf8_of(resolved);
    std::replace(text.begin(), text.end(), '\\', '/');
    std::string escaped;
    for (char c : text) {
        // Inside single quotes the demuxer knows no escape, so a quote closes the text, adds an
        // escaped quote and opens it again: /out/it's.mp4 becomes file '/out/it'\''s.mp4'.
        escaped += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return "file '" + escaped + "'" + (platform::IS_WINDOWS ? "\r\n" : "\n");
}

// Works on its own copy and returns it, so the caller's workflow stays as read. The positional
// node values are patched first, then the named members at any depth, which lets one function
// serve both the node-list and the API form.
Json patch_workflow(Json document, const std::string& image_name, const ScenarioProject& project,
                    const ScenarioEvent& event)
{
    const std::string positive = trim_blank(event.positive_prompt);
    const std::string negative = trim_blank(event.negative_prompt);
    patch_nodes(document, image_name, positive, negative, project);
    // A prompt that is blank after trimming means "keep the workflow's own text"; it does not
    // clear it.
    if (!positive.empty()) {
        patch_prompt(document, "positive", positive);
    }
    if (!negative.empty()) {
        patch_prompt(document, "negative", negative);
    }
    const auto [width, height] = resolve_render_dimensions(project, event);
    // Zero stands for a size left unset, and each side is decided alone: 0 x 720 changes the
    // heights and keeps the widths.
    if (width != 0) {
        patch_dimension(document, "width", width);
    }
    if (height != 0) {
        patch_dimension(document, "height", height);
    }
    patch_image(document, image_name);
    return document;
}

// The first joined video stands for all of them, because run() gives join_chains() a single folder
// for the whole run. None joined gives no folder.
std::optional<fs::path> encode_merge_folder(const ScenarioRunResult& result)
{
    if (result.joined_outputs.empty()) {
        return std::nullopt;
    }
    return platform::path_of_utf8(result.joined_outputs.front()).parent_path();
}

ScenarioRunner::ScenarioRunner(SettingsStore& settings) : settings_(settings) {}

// Collects every problem it finds, so that a user can mend them in one go; an empty list means
// that the run may start. Events are numbered from 1 in the messages, as they are in the run's
// log.
std::vector<std::string> ScenarioRunner::validate(const ScenarioProject& given) const
{
    // The caller's project is const and stays as given. Following events take their values in this
    // copy, so the checks below see what would be rendered.
    ScenarioProject project = given;
    resolve_source_following(project.events);
    std::vector<std::string> messages;
    if (project.events.empty()) {
        messages.push_back("Scenario has no events.");
    }
    for (const std::string& message : validate_event_structure(project.events)) {
        messages.push_back(message);
    }
    std::error_code error;
    for (std::size_t i = 0; i < project.events.size(); ++i) {
        const ScenarioEvent& event = project.events[i];
        const std::string number = std::to_string(i + 1);
        if (event.workflow_path.empty() || !fs::is_regular_file(platform::path_of_utf8(event.workflow_path), error)) {
            messages.push_back("Event " + number + ": workflow file not found.");
        }
        // An event that starts from the previous last frame has no picture to check yet: the frame
        // is cut from a video that the run has still to make.
        if (!event.use_previous_last_frame &&
            (event.image_path.empty() || !fs::is_regular_file(platform::path_of_utf8(event.image_path), error))) {
            messages.push_back("Event " + number + ": source image not found.");
        }
    }
    return messages;
}

namespace {

// What every step of one run reports through: the log, the warnings kept for
// the result, the stop flag and the options of its ffmpeg runs.
struct RunReport {
    const LogFn& log;
    const ProgressFn& progress;
    const CancelFlag& cancel;
    std::vector<std::string> warnings;
    RunOptions ffmpeg;

    void say(const std::string& line) const
    {
        if (log) {
            log(line);
        }
    }
    // Logs the line and also keeps it for ScenarioRunResult::warnings. It is not const, so a step
    // that takes a const RunReport can log but cannot add a warning.
    void warn(const std::string& line)
    {
        say("Warning: " + line);
        warnings.push_back(line);
    }
    void report(int value, const std::string& text) const
    {
        if (progress) {
            progress(value, text);
        }
    }
};

// The picture an event starts from: its own image, or the last frame of the
// video the event before it made.
fs::path event_start_image(const ScenarioEvent& event, const fs::path& previous_video, const fs::path& last_frames,
                           const RunReport& run)
{
    if (!event.use_previous_last_frame) {
        return platform::path_of_utf8(event.image_path);
    }
    std::error_code error;
    if (previous_video.empty() || !fs::is_regular_file(previous_video, error)) {
        throw std::runtime_error("Cannot use previous last frame because the previous video is missing.");
    }
    run.say("Extracting previous last frame");
    const fs::path image = last_frames / (platform::utf8_of(previous_video.stem()) + "_last_frame.png");
    // A copy, so that the 120-second limit holds for these short extractions and leaves the run's
    // shared options alone.
    RunOptions options = run.ffmpeg;
    options.timeout_seconds = 120;
    // Seeks to 0.1 s before the end and takes the first frame found there, which spares decoding
    // the whole clip. The missing picture, checked next, is the sign that nothing was found.
    run_process(ffmpeg_args({"-y", "-sseof", "-0.1", "-i", previous_video, "-vframes", "1", image}), options);
    if (!fs::is_regular_file(image, error)) {
        // Seeking from the end finds no frame in some short clips (a WEBM of
        // a few frames): decode them whole, keeping the last.
        run.say("Reading the whole previous video for its last frame");
        // "-update 1" writes each frame over the same picture, so the one left at the end is the
        // clip's last.
        run_process(ffmpeg_args({"-y", "-i", previous_video, "-update", "1", image}), options);
    }
    if (!fs::is_regular_file(image, error)) {
        throw std::runtime_error("Last-frame extraction failed.");
    }
    return image;
}

// The event's workflow in the API form the server executes, with the image,
// prompts and size placed; what reaches no node is a warning.
Json event_prompt(const ScenarioProject& project, const ScenarioEvent& event, const std::string& uploaded,
                  const Json& node_definitions, const std::string& number, RunReport& run)
{
    // Read anew for each event, up to 64 MiB, so events that share a workflow file each start from
    // its unpatched text.
    const Json workflow =
        parse_json_text(read_file_bytes(platform::path_of_utf8(event.workflow_path), std::uintmax_t(64) * 1024 * 1024));
    // Must come before the conversion: patch_nodes() finds its nodes in the "nodes" list, which is
    // the form that workflow_to_api() takes as its input.
    Json prompt = patch_workflow(workflow, uploaded, project, event);
    if (is_node_list_workflow(prompt)) {
        try {
            prompt = workflow_to_api(prompt, node_definitions);
        } catch (const WorkflowConversionError& error) {
            // Thrown again as the same type with the event's number in front, since the converter
            // does not know which event it is working for.
            throw WorkflowConversionError("Event " + number + ": " + error.what());
        }
    }
    const auto [width, height] = resolve_render_dimensions(project, event);
    // Runs on the API form, after conversion, with the same trimmed prompts and resolved size that
    // patch_workflow() used. It reports where each value went, and a value without a place becomes
    // a warning while the event still renders.
    const ValueRouting routing =
        route_workflow_values(prompt, node_definitions,
                              {trim_blank(event.positive_prompt), trim_blank(event.negative_prompt), width, height});
    for (const std::string& line : routing.placed) {
        run.say(line);
    }
    for (const std::string& line : routing.unplaced) {
        run.warn("Event " + number + ": " + line);
    }
    return prompt;
}

// Submits the prompt, waits for its record and brings every file it wrote
// onto this disk.
std::vector<fs::path> render_prompt(const ComfyUIClient& client, const Json& prompt, const std::string& number,
                                    const std::string& comfy_root, const fs::path& run_folder, double render_timeout,
                                    RunReport& run)
{
    SubmittedPrompt submitted;
    try {
        submitted = client.submit(prompt);
    } catch (const ComfyUIError& refused) {
        throw ComfyUIError("Event " + number + ": " + refused.what());
    }
    run.say("Submitted ComfyUI prompt: " + submitted.prompt_id);
    // The server can accept a prompt and still leave out nodes that failed its checks. The run
    // goes on with a warning, because the remaining nodes may yet make the video; if they do not,
    // render_event() throws.
    if (const std::vector<std::string> dropped = node_error_lines(submitted.node_errors); !dropped.empty()) {
        std::string listed;
        for (const std::string& line : dropped) {
            listed += (listed.empty() ? "" : "; ") + line;
        }
        run.warn("Event " + number + ": ComfyUI runs the prompt without the nodes that failed its checks, and " +
                 "their outputs will be missing: " + listed);
    }
    // Blocks until the record arrives, the time-out in seconds runs out or the stop flag is set.
    // It stands outside the try block, so its errors pass on with their own type and text.
    const Json record = client.wait_for_history(submitted.prompt_id, render_timeout, &run.cancel, run.log);
    try {
        return collect_outputs(client, record, comfy_root, run_folder, run.log);
    } catch (const std::exception& failure) {
        throw std::runtime_error("Event " + number + ": " + failure.what());
    }
}

// The event's video: the first video output on disk, else the first video
// output at all; nothing when it made none.
fs::path primary_video_of(const std::vector<fs::path>& outputs)
{
    std::error_code error;
    for (const fs::path& output : outputs) {
        if (has_video_extension(output) && fs::is_regular_file(output, error)) {
            return output;
        }
    }
    for (const fs::path& output : outputs) {
        if (has_video_extension(output)) {
            return output;
        }
    }
    return {};
}

// Joins each chain's videos into one by stream copy, into `joined_folder`.
void join_chains(const std::vector<ChainInfo>& chains, const fs::path& run_folder, const fs::path& joined_folder,
                 ScenarioRunResult& result, const RunReport& run)
{
    for (const ChainInfo& chain : chains) {
        // These point into result.event_results, so that vector must not grow or shrink while they
        // are in use. They follow the order of the chain's ids, which becomes the order of the
        // clips in the joined video.
        std::vector<ScenarioEventResult*> members;
        for (const std::string& id : chain.event_ids) {
            for (ScenarioEventResult& event_result : result.event_results) {
                if (event_result.event_id == id && !event_result.primary_video_path.empty()) {
                    members.push_back(&event_result);
                    break;
                }
            }
        }
        // One clip leaves nothing to join. Such a chain gets no joined file and its event keeps
        // standing for itself.
        if (!chain.auto_join || members.size() < 2) {
            continue;
        }
        run.say("Auto-joining chain " + chain.chain_id);
        fs::create_directories(joined_folder);
        const fs::path joined = joined_folder / platform::path_of_utf8(platform::utf8_of(run_folder.filename()) + "_" +
                                                                       chain.chain_id + "_joined.mp4");
        // The list lies beside the video under the same name: x_joined.mp4 is built from
        // x_joined.txt. It is removed after ffmpeg ends, whether the join worked or not.
        fs::path list = joined;
        list.replace_extension(".txt");
        std::string lines;
        for (const ScenarioEventResult* member : members) {
            lines += concat_line(platform::path_of_utf8(member->primary_video_path));
        }
        std::error_code ignored;
        try {
            write_file_atomic(list, lines);
            RunOptions options = run.ffmpeg;
            options.timeout_seconds = 3600;
            // "-safe 0" is needed because the demuxer otherwise refuses absolute paths, which
            // concat_line() writes. "-c copy" joins without encoding again, so the clips of a
            // chain should share codec, size and stream layout.
            run_process(ffmpeg_args({"-y", "-f", "concat", "-safe", "0", "-i", list, "-c", "copy", joined}), options);
        } catch (...) {
            fs::remove(list, ignored);
            throw;
        }
        fs::remove(list, ignored);
        result.joined_outputs.push_back(platform::utf8_of(joined));
        // Marked after ffmpeg has succeeded, so no event claims a joined video that was not made.
        for (ScenarioEventResult* member : members) {
            member->joined_output_path = platform::utf8_of(joined);
            member->represented_by_joined_output = true;
        }
    }
}

// This run's own folder below the joined folder: Encode Merge is handed only
// what this run joined, never an earlier run's videos or its merged results.
// Made only when there is a chain to join.
fs::path own_joined_folder(const fs::path& run_folder)
{
    const fs::path wanted = layout().OUTPUT_DIR / "scenarios" / "joined" / run_folder.filename();
    FreeNameRule rule;
    rule.whole_name = true;
    return next_free_name(wanted, rule).value_or(wanted);
}

// A new folder of this run's own: two runs started within the same second
// (or a folder left there by hand) never share one, so no run's metadata or
// last frames land on another's. The folder is made here, so a second run
// starting at the same moment cannot pick the same name.
fs::path make_own_folder(const fs::path& wanted)
{
    // The second run of one second gets "_2" after the name, as in 20250101_120000_2.
    FreeNameRule rule;
    rule.before = "_";
    rule.after = "";
    rule.first = 2;
    rule.whole_name = true;
    std::vector<fs::path> lost;
    const auto lost_already = [&lost](const fs::path& path) {
        return std::find(lost.begin(), lost.end(), path) != lost.end();
    };
    // The parents are made first because create_directory() below makes a single level.
    fs::create_directories(wanted.parent_path());
    while (true) {
        const std::optional<fs::path> free = next_free_name(wanted, rule, lost_already);
        if (!free) {
            throw std::runtime_error("No free run folder name for " + platform::utf8_of(wanted) + ".");
        }
        // create_directory() returns false when the folder is already there, which means that
        // another run took the name after it was found free. Checking and making are one step
        // here, so of two runs one gets true. Other failures throw and end the loop.
        if (fs::create_directory(*free)) {
            return *free;
        }
        // Remembered so that the next search passes over it and the loop moves on to another name.
        lost.push_back(*free);
    }
}

// The encode step: Encode Merge's source folder becomes this run's joined
// folder; a run that joined nothing leaves it as it was.
void point_encode_merge_at(SettingsStore& settings, ScenarioRunResult& result, const RunReport& run)
{
    // False on both paths: this step changes a setting and starts no encoding.
    result.encode_ran = false;
    if (result.joined_outputs.empty()) {
        run.say(
            "Run encode tab after scenario is enabled, but this run joined no videos: the Encode/Merge source "
            "folder is left as it was.");
        return;
    }
    run.say(
        "Run encode tab after scenario is enabled. Configure and run Encode/Merge from the joined output "
        "folder if needed.");
    // The optional can be dereferenced because an empty joined_outputs, the one case without a
    // folder, has returned above.
    settings.set("encode_merge", "source_folder", platform::utf8_of(*encode_merge_folder(result)));
}

// The run's record beside its outputs: the scenario as it ran and what each
// event made.
void write_run_metadata(const ScenarioProject& project, const fs::path& run_folder, ScenarioRunResult& result)
{
    const fs::path metadata_path = run_folder / "metadata.json";
    result.metadata_path = platform::utf8_of(metadata_path);
    Json events = Json::array();
    for (const ScenarioEventResult& event_result : result.event_results) {
        events.push_back(event_result.to_json());
    }
    Json run = Json::object();
    run["run_id"] = result.run_id;
    run["scenario_name"] = result.scenario_name;
    run["created_at"] = platform::local_time_text("%Y-%m-%dT%H:%M:%S");
    run["joined_outputs"] = result.joined_outputs;
    run["encode_ran"] = false;
    run["events"] = std::move(events);
    Json metadata = Json::object();
    metadata["schema_version"] = SCENARIO_SCHEMA_VERSION;
    metadata["scenario"] = project.to_dict();
    metadata["run"] = std::move(run);
    write_file_atomic(metadata_path, scenario_file_text(metadata));
}

// Each event's chain and its place in it, by event id.
std::map<std::string, std::pair<std::string, int>> chain_positions(const std::vector<ChainInfo>& chains)
{
    std::map<std::string, std::pair<std::string, int>> chain_of;
    for (const ChainInfo& chain : chains) {
        for (std::size_t i = 0; i < chain.event_ids.size(); ++i) {
            // Places count from 1, so the second event of a chain gets 2. emplace() keeps the
            // first entry when an id turns up again.
            chain_of.emplace(chain.event_ids[i], std::make_pair(chain.chain_id, static_cast<int>(i + 1)));
        }
    }
    return chain_of;
}

// What the events of one run share while they render one after another.
struct RenderSession {
    // A reference to the client that run() owns, so a session must not outlive that call.
    const ComfyUIClient& client;
    std::string comfy_root;
    fs::path run_folder;
    fs::path last_frames;
    double render_timeout = 0;
    // Read once per run: the conversion and the value routing need them.
    std::optional<Json> node_definitions;
    // The video the event before made, for a dependent event's start.
    fs::path previous_video;
};

// Renders one event (number `n`) and records what it made.
ScenarioEventResult render_event(const ScenarioProject& project, const ScenarioEvent& event, const std::string& n,
                                 RenderSession& session, RunReport& run)
{
    // Reads session.previous_video as the event before left it, so events have to be rendered in
    // order and one at a time.
    const fs::path image = event_start_image(event, session.previous_video, session.last_frames, run);
    const std::string uploaded = session.client.upload_image(image, "input", true);
    // Asked for at the first event and kept for the rest of the run.
    if (!session.node_definitions) {
        session.node_definitions = session.client.object_info();
    }
    const Json prompt = event_prompt(project, event, uploaded, *session.node_definitions, n, run);
    const std::vector<fs::path> outputs =
        render_prompt(session.client, prompt, n, session.comfy_root, session.run_folder, session.render_timeout, run);
    const fs::path primary = primary_video_of(outputs);
    // An event without a video fails the whole run, even if it wrote pictures, since a following
    // event and the chain joining both need one.
    if (primary.empty()) {
        throw std::runtime_error("Event " + n + ": output video not found.");
    }
    // Set for each event and not just for those in a chain, as the next event may ask for its last
    // frame.
    session.previous_video = primary;

    ScenarioEventResult event_result;
    event_result.event_id = event.id;
    event_result.workflow_path = event.workflow_path;
    event_result.input_image_path = platform::utf8_of(image);
    event_result.used_previous_last_frame = event.use_previous_last_frame;
    for (const fs::path& output : outputs) {
        event_result.output_files.push_back(platform::utf8_of(output));
    }
    event_result.primary_video_path = platform::utf8_of(primary);
    run.say("Event " + n + " complete: " + platform::utf8_of(primary));
    return event_result;
}

// Every problem of the project, one a line, as the run's failure.
void refuse_invalid(const std::vector<std::string>& problems)
{
    if (problems.empty()) {
        return;
    }
    std::string message;
    for (const std::string& problem : problems) {
        message += (message.empty() ? "" : "\n") + problem;
    }
    throw std::invalid_argument(message);
}

}  // namespace

// Returns the run's result, or throws on an invalid project, a cancelled run or a failed step.
// Files that finished events made stay on disk then, but no metadata describes them.
ScenarioRunResult ScenarioRunner::run(const ScenarioProject& given, const CancelFlag& cancel, const LogFn& log,
                                      const ProgressFn& progress, bool dry_run) const
{
    // Dependent events render with what they follow from the event above.
    ScenarioProject project = given;
    // Comes before the checks and the rendering so that both, and the metadata, use the same
    // resolved events.
    resolve_source_following(project.events);
    refuse_invalid(validate(project));
    RunReport run{log, progress, cancel, {}, {}};
    // Set here once, so that the ffmpeg runs copied from these options write to the run's log and
    // stop with its flag.
    run.ffmpeg.log = log;
    run.ffmpeg.cancel = &cancel;

    ScenarioRunResult result;
    result.run_id = platform::local_time_text("%Y%m%d_%H%M%S");
    result.scenario_name = project.name;
    // The folder may carry a suffix that run_id lacks, so later names are taken from the folder
    // itself.
    const fs::path run_folder = make_own_folder(
        layout().SCENARIO_RUNS_DIR / platform::path_of_utf8(run_safe_name(project.name) + "_" + result.run_id));
    const fs::path last_frames =
        make_own_folder(layout().OUTPUT_DIR / "scenarios" / "last_frames" / platform::path_of_utf8(result.run_id));
    const std::string comfy_root = settings_.get_string("settings", "comfyui_root", "");
    const ComfyUIClient client(settings_.get_string("settings", "comfyui_api_url", DEFAULT_COMFYUI_API_URL));

    // A dry run ends with the id and the scenario's name set and the lists of events and joined
    // videos empty.
    if (dry_run) {
        run.say("Dry run: validation complete.");
        return result;
    }
    // Read only now: a dry run never waits on the server, so its time-outs
    // cannot stop one.
    const long long startup_timeout = whole_setting(settings_, "startup_timeout_seconds", 180);
    const long long render_timeout = whole_setting(settings_, "render_timeout_seconds", 7200);

    run.say("Waiting for ComfyUI");
    client.start_if_needed(settings_.get_string("settings", "comfyui_starter_app", ""),
                           static_cast<double>(startup_timeout), &cancel, log);
    run.say("ComfyUI ready");

    const std::vector<ChainInfo> chains = detect_last_frame_chains(project.events);
    const auto chain_of = chain_positions(chains);
    RenderSession session{client, comfy_root, run_folder, last_frames, static_cast<double>(render_timeout), {}, {}};
    const std::size_t total = project.events.size();
    for (std::size_t index = 0; index < total; ++index) {
        const ScenarioEvent& event = project.events[index];
        const std::string n = std::to_string(index + 1);
        const std::string of = std::to_string(total);
        // Checked between events; during one, the same flag reaches the wait for the server and
        // the ffmpeg runs.
        if (cancel.is_set()) {
            throw std::runtime_error("Scenario cancelled.");
        }
        // Rendering fills 0 to 80 of the progress and the rest is left for joining and saving.
        // With 3 events the second starts at 1 / 3 * 80, cut to 26, and ends at 53.
        run.report(static_cast<int>(static_cast<double>(index) / total * 80), "Rendering event " + n + "/" + of);
        run.say("Rendering event " + n + " of " + of);
        ScenarioEventResult event_result = render_event(project, event, n, session, run);
        // An event that belongs to no chain is not in the map and keeps the result's default chain
        // values.
        if (const auto found = chain_of.find(event.id); found != chain_of.end()) {
            event_result.chain_id = found->second.first;
            event_result.chain_order = found->second.second;
        }
        result.event_results.push_back(std::move(event_result));
        run.report(static_cast<int>(static_cast<double>(index + 1) / total * 80), "Rendered " + n + "/" + of);
    }

    const fs::path joined_folder = own_joined_folder(run_folder);
    // Joining precedes the metadata, which stores the joined paths, and the encode step, which
    // takes its folder from them.
    join_chains(chains, run_folder, joined_folder, result, run);
    write_run_metadata(project, run_folder, result);
    run.say("Scenario metadata saved: " + result.metadata_path);

    if (project.run_encode_after) {
        point_encode_merge_at(settings_, result, run);
    }
    // Copied at the end, when no further step can add a warning.
    result.warnings = run.warnings;
    run.report(100, "Scenario complete");
    run.say("Scenario complete");
    return result;
}

}  // namespace qmr
