// comfyui-standin: a small local server that answers the ComfyUI requests
// Quillmore makes, for tests and demonstrations on machines without ComfyUI.
//
//   comfyui-standin --root DIR [--port N] [--pid-file F] [--render-seconds S]
//                   [--busy-seconds S] [--fail-render] [--reject-prompt CODE]
//                   [--empty-body] [--no-output] [--max-frames N]
//                   [--output-subfolder TEXT] [--close-connections]
//                   [--trickle-seconds S] [--error-body-bytes N]
//                   [--reply-bytes N]
//
// It is as strict as a real server about what it executes: GET /object_info
// lists the node types it knows (those of Quillmore's shipped workflow, and
// ImageScale and PreviewImage), and POST /prompt accepts only the API form
// (node id -> "class_type" and "inputs"), refusing an editor (node-list)
// document, unknown node types, missing required inputs, links of the wrong
// type and values outside their choices with the answers a real server
// gives. Like a real server it accepts a prompt when at least one output
// node's branch passes, answering the node errors of the branches it drops.
//
// It stores uploads under DIR/input, queues prompts, and "renders" each one
// with ffmpeg: a short MP4 of the LoadImage node's image at the
// WanImageToVideo node's width, height and length, written under
// DIR/output/<subfolder> and listed in the history as a real server's Save
// Video lists it (under "images", flagged animated); a PreviewImage that
// runs writes a PNG to DIR/temp, listed with type "temp". An unchanged prompt
// is answered from the cache: nothing renders and the history names the
// earlier files. Failed renders are recorded with the node, its type and the
// exception, as a real server records them. GET /view gives listed files.
// Each render appends one JSON line to DIR/standin-renders.jsonl with the
// image, size and length, and the prompt texts that reach each sampler's
// positive and negative inputs, so tests can read back what a render
// received.
//
// With --port 0 (the default) it takes a free port; it prints "PORT <n>" once
// it listens. Misbehaving modes: --close-connections hangs up on every
// connection at once; --trickle-seconds S answers every request one byte
// every S seconds; --error-body-bytes N answers every request with status 500
// and a body of N bytes; --reply-bytes N answers every request with status
// 200 and N bytes sent in chunks without a length. --output-subfolder names a
// different subfolder in the history than the one the file was written to.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// main fills this before it starts a thread or a server, and it is not written again afterwards,
// so the handlers and the worker read it without a lock.
struct Options {
    fs::path root;
    int port = 0;
    fs::path pid_file;
    double render_seconds = 0.2;
    double busy_seconds = 0;
    bool fail_render = false;
    int reject_prompt = 0;
    bool empty_body = false;
    // The render still runs and still writes its file; only the SaveVideo entry in the history's
    // outputs is left out.
    bool no_output = false;
    // Caps the frames ffmpeg writes, not the length that is recorded: a prompt of length 81 gives
    // an 8-frame file, while standin-renders.jsonl still says 81.
    int max_frames = 8;
    bool close_connections = false;
    std::string output_subfolder;
    // Kept apart from the text, so that an empty subfolder given on the command line still counts
    // as an override.
    bool override_subfolder = false;
    double trickle_seconds = 0;
    // When this and reply_bytes are both above zero, this one wins, because serve_flood tests it
    // first.
    std::size_t error_body_bytes = 0;
    std::size_t reply_bytes = 0;
};

// One queue entry. serve_prompt creates it only after validate_prompt has accepted the workflow,
// so the worker can rely on every node being an object with a known class_type.
struct Prompt {
    std::string id;
    Json workflow;
    std::vector<std::string> outputs;  // the output nodes that run
};

// What the HTTP handlers and the worker thread share. Hold mutex for every access to the other
// fields. The condition variable is notified when a prompt is queued and when stopping is set, so
// each waiter must test its own condition again after waking.
struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Prompt> pending;
    // The id of the prompt the worker holds, empty when it is idle. A prompt moves from pending to
    // here, and from here to history, within one lock each time, so a polling client finds it in
    // one of the three places.
    std::string running;
    Json history = Json::object();
    // Holds successful renders only. The key is the workflow's dump, and ordered_json keeps the
    // order of keys, so the same nodes sent in another order make a different key and render
    // again.
    std::map<std::string, Json> cache;  // prompt text -> its outputs
    // Numbers both prompt ids and output files. A first prompt takes 1 and, if nothing else is
    // queued meanwhile, its video takes 2 and is named with 00002. Gaps in the file numbers are
    // therefore normal.
    int counter = 0;
    bool stopping = false;
};

Options options;
State state;
// Lets on_signal reach the server that lives in main. It is null before that server exists and
// again once listening has ended.
httplib::Server* server = nullptr;
const auto started = std::chrono::steady_clock::now();

// Goes around the ordinary replies, so --empty-body gives status 200 with nothing in it. The
// refusals in serve_prompt are written without it and keep their bodies.
std::string answer(const Json& body) { return options.empty_body ? std::string() : body.dump(); }

// ---- Node definitions -------------------------------------------------------

// The models the shipped workflow names count as installed; files placed
// under DIR/models/<folder> are listed too.
std::vector<std::string> model_list(const std::string& folder, std::vector<std::string> names)
{
    // The overloads that take an error code report a missing folder instead of throwing, so
    // without DIR/models/<folder> the list is just the given names.
    std::error_code error;
    const fs::path path = options.root / "models" / folder;
    if (fs::is_directory(path, error)) {
        for (const auto& entry : fs::recursive_directory_iterator(path, error)) {
            if (entry.is_regular_file()) {
                // Names are relative to the model folder and use forward slashes:
                // DIR/models/loras/wan/a.safetensors is listed as "wan/a.safetensors".
                names.push_back(fs::relative(entry.path(), path).generic_string());
            }
        }
    }
    // std::unique drops only neighbouring duplicates, so the sort must come first. A file with the
    // same name as one of the given models is then listed once.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Reads the folder on every call, so a file stored by serve_upload is a valid LoadImage choice in
// the very next prompt. A folder that cannot be opened gives an empty list.
std::vector<std::string> input_images()
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(options.root / "input", error)) {
        if (entry.is_regular_file()) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Describes one input as [type] or [type, settings]. Validator::check reads the type from index 0
// and the settings from index 1 if there is one, so the order matters.
Json spec(const Json& type, const Json& settings = nullptr)
{
    // Json::array makes sure of the outer array even when the type is itself a list: the choices
    // "auto" and "mp4" become [["auto", "mp4"]], not ["auto", "mp4"].
    Json made = Json::array({type});
    if (!settings.is_null()) {
        made.push_back(settings);
    }
    return made;
}

// Puts the list of allowed values where a type name would stand. check_input tells the two apart
// by testing whether the type is an array.
Json choices(const std::vector<std::string>& names, const Json& settings = nullptr)
{
    return spec(Json(names), settings);
}

// The upper limit is unsigned because the one for noise_seed, 0xffffffffffffffff, does not fit in
// a long long.
Json int_spec(long long fallback, long long low, unsigned long long high, bool seed = false)
{
    Json settings = {{"default", fallback}, {"min", low}, {"max", high}};
    if (seed) {
        settings["control_after_generate"] = true;
    }
    return spec("INT", settings);
}

// The validator enforces min and max; the step is only reported to clients.
Json float_spec(double fallback, double low, double high)
{
    return spec("FLOAT", {{"default", fallback}, {"min", low}, {"max", high}, {"step", 0.01}});
}

// Builds one entry of the /object_info answer, which is also what Validator and text_reaching work
// from. outputs and output_names must run in parallel, since a link's slot number indexes both.
Json define(const std::string& name, const std::string& display, const Json& required, const Json& optional,
            const std::vector<std::string>& outputs, const std::vector<std::string>& output_names, bool output_node)
{
    Json order = Json::object();
    Json input = Json::object();
    input["required"] = required;
    order["required"] = Json::array();
    // Json is an ordered type, so this walk gives the names in the order they were written in
    // node_definitions.
    for (auto it = required.begin(); it != required.end(); ++it) {
        order["required"].push_back(it.key());
    }
    // The group is left out altogether when there are no optional inputs, which is why
    // Validator::check asks whether a group exists before reading it.
    if (!optional.empty()) {
        input["optional"] = optional;
        order["optional"] = Json::array();
        for (auto it = optional.begin(); it != optional.end(); ++it) {
            order["optional"].push_back(it.key());
        }
    }
    Json made = Json::object();
    made["input"] = input;
    made["input_order"] = order;
    made["output"] = outputs;
    // One false per output, so WanImageToVideo with its three outputs reports [false, false,
    // false].
    made["output_is_list"] = std::vector<bool>(outputs.size(), false);
    made["output_name"] = output_names;
    made["name"] = name;
    made["display_name"] = display;
    made["description"] = "";
    made["category"] = "standin";
    made["output_node"] = output_node;
    return made;
}

// Every node type of the shipped Wan 2.2 workflow, with the inputs, order
// and outputs a real server reports for them.
Json node_definitions()
{
    // The whole table is built anew on each call because the image and model choices come from
    // disk. Both /object_info and the check of a prompt thus see the folders as they are at that
    // moment.
    const Json none = Json::object();
    Json all = Json::object();
    all["LoadImage"] = define("LoadImage", "Load Image", {{"image", choices(input_images(), {{"image_upload", true}})}},
                              none, {"IMAGE", "MASK"}, {"IMAGE", "MASK"}, false);
    all["UnetLoaderGGUF"] =
        define("UnetLoaderGGUF", "Unet Loader (GGUF)",
               {{"unet_name", choices(model_list("unet", {"Wan2.2-I2V-A14B-HighNoise-Q4_K_M.gguf",
                                                          "Wan2.2-I2V-A14B-LowNoise-Q4_K_M.gguf"}))}},
               none, {"MODEL"}, {"MODEL"}, false);
    all["LoraLoaderModelOnly"] =
        define("LoraLoaderModelOnly", "LoraLoaderModelOnly",
               {{"model", spec("MODEL")},
                {"lora_name", choices(model_list("loras", {"qmr wan_22_LIGHT_high_noise_model.safetensors",
                                                           "qmr wan_22_LIGHT_low_noise_model.safetensors"}))},
                {"strength_model", float_spec(1.0, -100.0, 100.0)}},
               none, {"MODEL"}, {"MODEL"}, false);
    all["CLIPLoader"] =
        define("CLIPLoader", "Load CLIP",
               {{"clip_name", choices(model_list("text_encoders", {"umt5_xxl_fp8_e4m3fn_scaled.safetensors"}))},
                {"type", choices({"stable_diffusion", "sd3", "flux", "wan", "hidream"})}},
               {{"device", choices({"default", "cpu"}, {{"advanced", true}})}}, {"CLIP"}, {"CLIP"}, false);
    all["CLIPTextEncode"] =
        define("CLIPTextEncode", "CLIP Text Encode (Prompt)",
               {{"text", spec("STRING", {{"multiline", true}, {"dynamicPrompts", true}})}, {"clip", spec("CLIP")}},
               none, {"CONDITIONING"}, {"CONDITIONING"}, false);
    all["VAELoader"] =
        define("VAELoader", "Load VAE", {{"vae_name", choices(model_list("vae", {"wan_2.1_vae.safetensors"}))}}, none,
               {"VAE"}, {"VAE"}, false);
    // The first two outputs carry the same names as the inputs they pass on. text_reaching depends
    // on this to get from a sampler through this node to the right text encoder.
    all["WanImageToVideo"] =
        define("WanImageToVideo", "WanImageToVideo",
               {{"positive", spec("CONDITIONING")},
                {"negative", spec("CONDITIONING")},
                {"vae", spec("VAE")},
                {"width", int_spec(832, 16, 16384)},
                {"height", int_spec(480, 16, 16384)},
                {"length", int_spec(81, 1, 16384)},
                {"batch_size", int_spec(1, 1, 4096)}},
               {{"clip_vision_output", spec("CLIP_VISION_OUTPUT")}, {"start_image", spec("IMAGE")}},
               {"CONDITIONING", "CONDITIONING", "LATENT"}, {"positive", "negative", "latent"}, false);
    all["KSamplerAdvanced"] = define("KSamplerAdvanced", "KSampler (Advanced)",
                                     {{"model", spec("MODEL")},
                                      {"add_noise", choices({"enable", "disable"})},
                                      {"noise_seed", int_spec(0, 0, 0xffffffffffffffffULL, true)},
                                      {"steps", int_spec(20, 1, 10000)},
                                      {"cfg", float_spec(8.0, 0.0, 100.0)},
                                      {"sampler_name", choices({"euler", "euler_ancestral", "dpmpp_2m", "uni_pc"})},
                                      {"scheduler", choices({"simple", "normal", "karras", "sgm_uniform"})},
                                      {"positive", spec("CONDITIONING")},
                                      {"negative", spec("CONDITIONING")},
                                      {"latent_image", spec("LATENT")},
                                      {"start_at_step", int_spec(0, 0, 10000)},
                                      {"end_at_step", int_spec(10000, 0, 10000)},
                                      {"return_with_leftover_noise", choices({"disable", "enable"})}},
                                     none, {"LATENT"}, {"LATENT"}, false);
    all["VAEDecode"] = define("VAEDecode", "VAE Decode", {{"samples", spec("LATENT")}, {"vae", spec("VAE")}}, none,
                              {"IMAGE"}, {"IMAGE"}, false);
    all["CreateVideo"] =
        define("CreateVideo", "Create Video", {{"images", spec("IMAGE")}, {"fps", float_spec(30.0, 1.0, 120.0)}},
               {{"audio", spec("AUDIO")}}, {"VIDEO"}, {"VIDEO"}, false);
    all["ImageScale"] =
        define("ImageScale", "Upscale Image",
               {{"image", spec("IMAGE")},
                {"upscale_method", choices({"nearest-exact", "bilinear", "area", "bicubic", "lanczos"})},
                {"width", int_spec(512, 0, 16384)},
                {"height", int_spec(512, 0, 16384)},
                {"crop", choices({"disabled", "center"})}},
               none, {"IMAGE"}, {"IMAGE"}, false);
    // This and SaveVideo are the only output nodes. A prompt with neither of them is refused with
    // prompt_no_outputs, however correct its other nodes are.
    all["PreviewImage"] = define("PreviewImage", "Preview Image", {{"images", spec("IMAGE")}}, none, {}, {}, true);
    all["SaveVideo"] = define("SaveVideo", "Save Video",
                              {{"video", spec("VIDEO")},
                               {"filename_prefix", spec("STRING", {{"default", "video/ComfyUI"}})},
                               {"format", choices({"auto", "mp4"})},
                               {"codec", choices({"auto", "h264"})}},
                              none, {}, {}, true);
    return all;
}

// ---- Prompt validation ------------------------------------------------------

Json error_answer(const std::string& type, const std::string& message, const std::string& details,
                  const Json& node_errors = Json::object())
{
    // The shape of every refusal that validation produces. node_errors is present even when empty,
    // so a client can read it without testing for it first.
    return {{"error", {{"type", type}, {"message", message}, {"details", details}, {"extra_info", Json::object()}}},
            {"node_errors", node_errors}};
}

// One entry in a node's "errors" list. The input's name is repeated under extra_info so that a
// client need not pick it out of the details text.
Json input_error(const std::string& type, const std::string& message, const std::string& details,
                 const std::string& input)
{
    return {{"type", type}, {"message", message}, {"details", details}, {"extra_info", {{"input_name", input}}}};
}

// A list of choices counts as type COMBO. No node here has such an output, so a link into
// lora_name from a model loader is reported as received_type(MODEL) mismatch input_type(COMBO).
std::string type_name(const Json& type) { return type.is_string() ? type.get<std::string>() : std::string("COMBO"); }

// ["4", 0] is a link to the first output of node "4". [4, 0] and ["4"] are not links and are
// judged as plain values.
bool is_link(const Json& value)
{
    return value.is_array() && value.size() == 2 && value[0].is_string() && value[1].is_number_integer();
}

// Checks one output node and everything upstream of it, collecting errors by node id. It keeps
// references, so the prompt and the definitions must outlive it. Each node must already be known
// to be an object with a defined class_type, because check looks these up in const JSON, where
// operator[] needs the key to exist.
class Validator {
public:
    Validator(const Json& prompt, const Json& definitions) : prompt_(prompt), definitions_(definitions) {}

    // The node errors of everything the output node depends on.
    void check(const std::string& id)
    {
        // A node reached by several links is checked once. This also ends the recursion when links
        // form a ring: if A links to B and B back to A, the second visit to A returns here.
        if (!seen_.insert(id).second) {
            return;
        }
        const Json& node = prompt_[id];
        const std::string type = node["class_type"].get<std::string>();
        const Json& definition = definitions_[type];
        // A node without "inputs" is treated as having none, so each of its required inputs is
        // reported as missing.
        const Json inputs = node.value("inputs", Json::object());
        Json errors = Json::array();
        for (const char* group : {"required", "optional"}) {
            if (!definition["input"].contains(group)) {
                continue;
            }
            const Json& specs = definition["input"][group];
            for (auto it = specs.begin(); it != specs.end(); ++it) {
                const std::string& name = it.key();
                if (!inputs.is_object() || !inputs.contains(name)) {
                    // A missing optional input is no error; it is simply passed over.
                    if (std::string(group) == "required") {
                        errors.push_back(
                            input_error("required_input_missing", "Required input is missing", name, name));
                    }
                    continue;
                }
                check_input(name, (*it)[0], it->size() > 1 ? (*it)[1] : Json::object(), inputs[name], errors);
            }
        }
        // Only this node's own errors go under its id. Faulty nodes further up were entered by
        // their own check call, during the loop above. dependent_outputs stays empty here, because
        // validate_prompt knows which output was being checked.
        if (!errors.empty()) {
            node_errors_[id] = {{"errors", errors}, {"dependent_outputs", Json::array()}, {"class_type", type}};
        }
    }

    const Json& node_errors() const { return node_errors_; }

private:
    // Judges one input that is present. A link must lead to an existing node and a matching
    // output, and the walk then goes on into that node. Any other value is held against the
    // choices, or against the type and its limits.
    void check_input(const std::string& name, const Json& type, const Json& settings, const Json& value, Json& errors)
    {
        // Links are tested before anything else, so even a number or a text input may be linked,
        // as long as the output's type matches.
        if (is_link(value)) {
            const std::string source = value[0].get<std::string>();
            if (!prompt_.contains(source)) {
                errors.push_back(input_error("bad_linked_input", "Linked node not found",
                                             name + ": node " + source + " is not in the prompt", name));
                return;
            }
            const Json& outputs = definitions_[prompt_[source]["class_type"].get<std::string>()]["output"];
            const long long slot = value[1].get<long long>();
            // A slot that is negative or too high yields a text that equals none of the defined
            // types, so it is reported as a mismatch. WanImageToVideo has slots 0 to 2, so a link
            // to its slot 3 ends here.
            const std::string given = slot >= 0 && static_cast<std::size_t>(slot) < outputs.size()
                                          ? outputs[static_cast<std::size_t>(slot)].get<std::string>()
                                          : std::string("(no such output)");
            // "*" on either side matches any type. After a mismatch the walk stops, so errors in
            // nodes behind a wrong link are not reported by way of that link.
            if (given != type_name(type) && given != "*" && type_name(type) != "*") {
                errors.push_back(input_error(
                    "return_type_mismatch", "Return type mismatch between linked nodes",
                    name + ", received_type(" + given + ") mismatch input_type(" + type_name(type) + ")", name));
                return;
            }
            check(source);
            return;
        }
        if (type.is_array()) {
            // The values are compared as JSON, so the kind counts too: the number 5 does not match
            // a choice "5".
            if (std::find(type.begin(), type.end(), value) == type.end()) {
                errors.push_back(input_error(
                    "value_not_in_list", "Value not in list",
                    name + ": '" + (value.is_string() ? value.get<std::string>() : value.dump()) + "' not in list",
                    name));
            }
            return;
        }
        const std::string kind = type_name(type);
        bool fits = true;
        if (kind == "INT") {
            // A whole number written as a float is accepted: 81.0 survives the trip through long
            // long unchanged, while 81.5 comes back as 81 and is refused.
            fits = value.is_number_integer() ||
                   (value.is_number_float() && value.get<double>() == static_cast<double>(value.get<long long>()));
        } else if (kind == "FLOAT") {
            fits = value.is_number();
        } else if (kind == "STRING") {
            fits = value.is_string();
        } else if (kind == "BOOLEAN") {
            fits = value.is_boolean();
        } else {
            // Types such as MODEL or LATENT have no plain value that could be written in the
            // prompt, so anything but a link is wrong for them.
            errors.push_back(input_error(
                "bad_linked_input", "Bad linked input, must be a length-2 list of [node_id, slot_index]", name, name));
            return;
        }
        if (!fits) {
            errors.push_back(input_error("invalid_input_type",
                                         "Failed to convert an input value to a " + kind + " value",
                                         name + ", " + value.dump(), name));
            return;
        }
        // Both limits are inclusive: a width of 16384 passes, and 16385 gives
        // value_bigger_than_max. This is reached only after the type has been accepted.
        if (value.is_number() && settings.is_object()) {
            const double number = value.get<double>();
            if (settings.contains("min") && number < settings["min"].get<double>()) {
                errors.push_back(input_error("value_smaller_than_min",
                                             "Value " + value.dump() + " smaller than min of " + settings["min"].dump(),
                                             name, name));
            }
            if (settings.contains("max") && number > settings["max"].get<double>()) {
                errors.push_back(input_error("value_bigger_than_max",
                                             "Value " + value.dump() + " bigger than max of " + settings["max"].dump(),
                                             name, name));
            }
        }
    }

    const Json& prompt_;
    const Json& definitions_;
    std::set<std::string> seen_;
    // Holds entries only for nodes that failed, so an empty object means that the whole branch
    // passed.
    Json node_errors_ = Json::object();
};

// node_errors may be filled while refusal is null: the prompt then runs, with the failing branches
// left out.
struct Checked {
    Json refusal;                      // null when the prompt runs
    std::vector<std::string> outputs;  // the output nodes that run
    Json node_errors = Json::object();
};

// What a real server makes of a prompt: refused when nothing can run;
// otherwise the output nodes whose branches pass, and the node errors of
// the branches it drops.
Checked validate_prompt(const Json& prompt, const Json& definitions)
{
    Checked checked;
    if (!prompt.is_object()) {
        checked.refusal = error_answer("invalid_prompt", "Cannot execute because the prompt is not an object.", "");
        return checked;
    }
    std::vector<std::string> outputs;
    // This first pass looks at every node, also those that no output depends on, so one unknown
    // type anywhere refuses the whole prompt. It also sets up what Validator needs: a known
    // class_type on each node.
    for (auto it = prompt.begin(); it != prompt.end(); ++it) {
        if (!it->is_object() || !it->contains("class_type")) {
            checked.refusal =
                error_answer("invalid_prompt", "Cannot execute because a node is missing the class_type property.",
                             "Node ID '#" + it.key() + "'");
            return checked;
        }
        const Json& type = (*it)["class_type"];
        if (!type.is_string() || !definitions.contains(type.get<std::string>())) {
            checked.refusal =
                error_answer("invalid_prompt",
                             "Cannot execute because node " +
                                 (type.is_string() ? type.get<std::string>() : type.dump()) + " does not exist.",
                             "Node ID '#" + it.key() + "'");
            return checked;
        }
        if (definitions[type.get<std::string>()]["output_node"].get<bool>()) {
            outputs.push_back(it.key());
        }
    }
    if (outputs.empty()) {
        checked.refusal = error_answer("prompt_no_outputs", "Prompt has no outputs", "");
        return checked;
    }
    std::vector<std::string> reasons;
    for (const std::string& id : outputs) {
        // Each output gets its own validator, so that a failure in one branch is not counted
        // against another, and a node shared by two branches is examined for both.
        Validator validator(prompt, definitions);
        validator.check(id);
        if (validator.node_errors().empty()) {
            checked.outputs.push_back(id);
            continue;
        }
        for (const auto& [node, entry] : validator.node_errors().items()) {
            // The first entry for a shared node is kept. Overwriting it would lose the outputs
            // already added to dependent_outputs; this way a loader used by two failing outputs
            // lists both.
            if (!checked.node_errors.contains(node)) {
                checked.node_errors[node] = entry;
            }
            // The refusal's details name only the output nodes' own errors.
            if (node == id) {
                for (const Json& error : entry["errors"]) {
                    reasons.push_back(error["message"].get<std::string>() + ": " + error["details"].get<std::string>());
                }
            }
            checked.node_errors[node]["dependent_outputs"].push_back(id);
        }
    }
    // Refused only if no output passed. With a sound SaveVideo and a faulty PreviewImage the
    // prompt runs, outputs holds just the SaveVideo node, and node_errors tells what was dropped.
    if (checked.outputs.empty()) {
        std::string details;
        for (const std::string& reason : reasons) {
            details += (details.empty() ? "" : "\n") + reason;
        }
        checked.refusal = error_answer("prompt_outputs_failed_validation", "Prompt outputs failed validation", details,
                                       checked.node_errors);
    }
    return checked;
}

// ---- Rendering ---------------------------------------------------------------

const Json* node_of_class(const Json& prompt, const std::string& type)
{
    // Finds the first match in the prompt's own order. The pointer refers into the prompt and is
    // valid only as long as that lives; it is null when no such node exists, which input_of
    // accepts.
    for (auto it = prompt.begin(); it != prompt.end(); ++it) {
        if ((*it)["class_type"] == type) {
            return &*it;
        }
    }
    return nullptr;
}

// Gives null both for a missing node and for a missing input, so it can be wrapped around
// node_of_class without a test in between. Callers must check the type of what they get.
Json input_of(const Json* node, const char* name)
{
    if (!node || !(*node)["inputs"].contains(name)) {
        return nullptr;
    }
    return (*node)["inputs"][name];
}

// The prompt text that arrives at a conditioning input: through nodes that
// hand on the conditioning of the same name (WanImageToVideo) to the text
// encoder that made it.
Json text_reaching(const Json& prompt, const Json& definitions, const Json& link, int depth = 0)
{
    // The depth limit ends the search when links form a ring. That can happen because
    // record_render follows every sampler, while validation looked only at nodes that an output
    // depends on.
    if (!is_link(link) || depth > 64 || !prompt.contains(link[0].get<std::string>())) {
        return nullptr;
    }
    const Json& node = prompt[link[0].get<std::string>()];
    const std::string type = node["class_type"].get<std::string>();
    if (type == "CLIPTextEncode") {
        const Json text = input_of(&node, "text");
        // A "text" that is itself a link is not followed; the answer is then null.
        return text.is_string() ? text : Json(nullptr);
    }
    const Json& names = definitions[type]["output_name"];
    // The output's name picks the input to go on with: a link to slot 1 of WanImageToVideo means
    // "negative", so the search continues at its "negative" input. A negative slot turns into a
    // huge unsigned number and is caught by the test below.
    const auto slot = link[1].get<std::size_t>();
    if (slot >= names.size()) {
        return nullptr;
    }
    // If the node has no input of that name, input_of gives null, which is not a link, and the
    // next call returns null.
    return text_reaching(prompt, definitions, input_of(&node, names[slot].get<std::string>().c_str()), depth + 1);
}

// Runs a program and waits for it to end. The first argument is the program's name, looked up in
// PATH. No shell is involved, so spaces and quotes in file names arrive unchanged.
void run_ffmpeg(const std::vector<std::string>& args, int& code)
{
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            // The pointers refer to the strings in args, which stay in place until execvp replaces
            // the process. execvp does not modify them, so casting away const is harmless.
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails, for example because ffmpeg is not installed. _exit
        // leaves without running the exit handlers and stream flushes that belong to the parent;
        // the parent sees code 127, a failed render.
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal has no exit code, so it is reported as 1 and counts as a failure.
    code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Wall-clock time for the timestamps in history messages. Elapsed time is measured from the steady
// clock instead, which does not jump when the system time is set.
double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The id of the first node of a type, or "".
std::string id_of_class(const Json& prompt, const std::string& type)
{
    // Searches in the same order as node_of_class, so for one type both speak of the same node.
    for (auto it = prompt.begin(); it != prompt.end(); ++it) {
        if ((*it)["class_type"] == type) {
            return it.key();
        }
    }
    return {};
}

// A history record as a real server writes it: the queue entry, the
// outputs per node, their meta and the status with its messages.
Json history_record(const Prompt& prompt, const Json& outputs, const Json& messages, bool success)
{
    Json record = Json::object();
    // The position of each part matters to readers: 0, the prompt id at index 1, the workflow at
    // index 2, an empty object, and the ids of the output nodes that run.
    record["prompt"] = Json::array({0, prompt.id, prompt.workflow, Json::object(), prompt.outputs});
    record["outputs"] = outputs;
    Json meta = Json::object();
    // Only nodes with outputs get a meta entry, so a failed prompt has an empty meta.
    for (auto it = outputs.begin(); it != outputs.end(); ++it) {
        meta[it.key()] = {
            {"node_id", it.key()}, {"display_node", it.key()}, {"parent_node", nullptr}, {"real_node_id", it.key()}};
    }
    record["meta"] = meta;
    record["status"] = {{"status_str", success ? "success" : "error"}, {"completed", success}, {"messages", messages}};
    return record;
}

// Blames the failure on the first node of the given type; the node id is empty if the prompt has
// none. The outputs are empty, so a client has to look at the status messages for the reason.
Json failure_record(const Prompt& prompt, const std::string& node_type, const std::string& message)
{
    const std::string node = id_of_class(prompt.workflow, node_type);
    const Json messages =
        Json::array({Json::array({"execution_start", {{"prompt_id", prompt.id}, {"timestamp", now_seconds()}}}),
                     Json::array({"execution_cached", {{"nodes", Json::array()}, {"prompt_id", prompt.id}}}),
                     Json::array({"execution_error",
                                  {{"prompt_id", prompt.id},
                                   {"node_id", node},
                                   {"node_type", node_type},
                                   {"executed", Json::array()},
                                   {"exception_message", message + "\n"},
                                   {"exception_type", "RuntimeError"},
                                   {"traceback", Json::array({"  File \"execution.py\", line 1, in execute\n"})},
                                   {"current_inputs", Json::object()},
                                   {"current_outputs", Json::array()}}})});
    return history_record(prompt, Json::object(), messages, false);
}

// cached names the nodes that were not run again: none after a real render, and every node of the
// workflow when the worker answers from the cache.
Json success_messages(const Prompt& prompt, const Json& cached)
{
    return Json::array({Json::array({"execution_start", {{"prompt_id", prompt.id}, {"timestamp", now_seconds()}}}),
                        Json::array({"execution_cached", {{"nodes", cached}, {"prompt_id", prompt.id}}}),
                        Json::array({"execution_success", {{"prompt_id", prompt.id}, {"timestamp", now_seconds()}}})});
}

// Takes the null that input_of gives for a missing input, or any other value that is not an
// integer, and puts the fallback in its place.
int integer_or(const Json& value, int fallback) { return value.is_number_integer() ? value.get<int>() : fallback; }

// What a render received, one JSON line per render.
void record_render(const Prompt& prompt, const Json& definitions)
{
    const Json& api = prompt.workflow;
    const Json* wan = node_of_class(api, "WanImageToVideo");
    Json line = Json::object();
    line["prompt_id"] = prompt.id;
    // Values are written as the prompt gave them, with null for what is missing, so a test sees
    // what was sent and not the fallbacks or rounding that render applies.
    line["image"] = input_of(node_of_class(api, "LoadImage"), "image");
    line["width"] = input_of(wan, "width");
    line["height"] = input_of(wan, "height");
    line["length"] = input_of(wan, "length");
    line["filename_prefix"] = input_of(node_of_class(api, "SaveVideo"), "filename_prefix");
    Json samplers = Json::array();
    for (auto it = api.begin(); it != api.end(); ++it) {
        if ((*it)["class_type"] == "KSamplerAdvanced") {
            samplers.push_back({{"node", it.key()},
                                {"positive", text_reaching(api, definitions, input_of(&*it, "positive"))},
                                {"negative", text_reaching(api, definitions, input_of(&*it, "negative"))}});
        }
    }
    // The top-level texts repeat those of the first sampler; a workflow with several samplers has
    // all of them under "samplers".
    line["positive"] = samplers.empty() ? Json(nullptr) : samplers[0]["positive"];
    line["negative"] = samplers.empty() ? Json(nullptr) : samplers[0]["negative"];
    line["samplers"] = samplers;
    std::lock_guard lock(state.mutex);
    std::ofstream(options.root / "standin-renders.jsonl", std::ios::app) << line.dump() << "\n";
}

// Must be called without state.mutex held, since it takes that mutex itself and a std::mutex
// cannot be locked twice by one thread. Every way out returns a complete history record.
Json render(const Prompt& prompt)
{
    {
        // A stop request ends a slow render at once.
        std::unique_lock lock(state.mutex);
        // Returns false once render_seconds have passed and true as soon as stopping is set. A
        // newly queued prompt also wakes the condition variable, but the predicate sends the
        // thread back to wait. The mutex is free meanwhile, so the endpoints keep answering.
        if (state.changed.wait_for(lock, std::chrono::duration<double>(options.render_seconds),
                                   [] { return state.stopping; })) {
            return failure_record(prompt, "SaveVideo", "server stopped");
        }
    }
    if (options.fail_render) {
        return failure_record(prompt, "SaveVideo", "render failed on purpose");
    }
    const Json& api = prompt.workflow;
    // Written before the image is looked at and before ffmpeg runs, so a render that fails at
    // either step has a line too. One that is stopped early or failed on purpose has none.
    record_render(prompt, node_definitions());
    const Json image = input_of(node_of_class(api, "LoadImage"), "image");
    const Json* wan = node_of_class(api, "WanImageToVideo");
    // The fallbacks serve prompts without a WanImageToVideo node, such as a LoadImage that feeds
    // only a PreviewImage.
    const int width = integer_or(input_of(wan, "width"), 256);
    const int height = integer_or(input_of(wan, "height"), 256);
    const int length = integer_or(input_of(wan, "length"), 9);
    const fs::path input = options.root / "input" / (image.is_string() ? image.get<std::string>() : "");
    if (!image.is_string() || !fs::is_regular_file(input)) {
        return failure_record(prompt, "LoadImage", "cannot identify image file '" + input.string() + "'");
    }
    const Json prefix_value = input_of(node_of_class(api, "SaveVideo"), "filename_prefix");
    std::string prefix = prefix_value.is_string() ? prefix_value.get<std::string>() : "video/ComfyUI";
    std::string subfolder;
    // Splits at the last slash: "video/ComfyUI" becomes subfolder "video" and prefix "ComfyUI",
    // and "a/b/clip" becomes "a/b" and "clip". Without a slash the file goes straight into
    // DIR/output.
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
    // A length of 81 with the default limit gives 8 frames and a length of 5 gives 5. The outer
    // max keeps at least one frame even if --max-frames is 0.
    const int frames = std::max(1, std::min(length, options.max_frames));
    int code = 0;
    // -loop 1 repeats the still image without end, so -frames:v is what makes ffmpeg stop. The
    // integer division rounds sizes down to even ones, 833 to 832, because yuv420p video from
    // libx264 needs them. -y is needed since the counter starts over with each run and may meet
    // files left from an earlier one.
    run_ffmpeg({"ffmpeg", "-y", "-v", "error", "-loop", "1", "-i", input.string(), "-vf",
                "scale=" + std::to_string(width / 2 * 2) + ":" + std::to_string(height / 2 * 2) + ",format=yuv420p",
                "-frames:v", std::to_string(frames), "-r", "16", "-c:v", "libx264", "-preset", "ultrafast",
                (folder / name).string()},
               code);
    if (code != 0) {
        return failure_record(prompt, "SaveVideo", "ffmpeg failed");
    }
    // A video is listed under "images" with the animated flag, as a real
    // server's Save Video does; a preview goes to the temp folder.
    Json outputs = Json::object();
    const std::string save_node = id_of_class(api, "SaveVideo");
    if (!options.no_output) {
        const std::string listed = options.override_subfolder ? options.output_subfolder : subfolder;
        outputs[save_node] = {
            {"images", Json::array({{{"filename", name}, {"subfolder", listed}, {"type", "output"}}})},
            {"animated", Json::array({true})}};
    }
    // prompt.outputs holds only nodes that passed validation, so a dropped PreviewImage makes no
    // file.
    for (const std::string& node : prompt.outputs) {
        if (api[node]["class_type"] != "PreviewImage") {
            continue;
        }
        char preview[64];
        // All previews of a render share its number; the node id in the name keeps them apart.
        std::snprintf(preview, sizeof preview, "ComfyUI_temp_qmrsi_%05d_%s_.png", number, node.c_str());
        fs::create_directories(options.root / "temp");
        // The preview comes straight from the LoadImage file, so it has that image's own size and
        // not the one given to WanImageToVideo.
        run_ffmpeg({"ffmpeg", "-y", "-v", "error", "-i", input.string(), "-frames:v", "1",
                    (options.root / "temp" / preview).string()},
                   code);
        outputs[node] = {{"images", Json::array({{{"filename", preview}, {"subfolder", ""}, {"type", "temp"}}})}};
    }
    return history_record(prompt, outputs, success_messages(prompt, Json::array()), true);
}

// The body of the single render thread, so prompts run one at a time in the order they arrived. It
// ends as soon as it sees stopping, leaving prompts that still wait unrendered.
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
            // Taking the prompt off the queue and naming it as running happen under one lock, so
            // /queue does not show it twice or lose it in between.
            prompt = std::move(state.pending.front());
            state.pending.pop_front();
            state.running = prompt.id;
        }
        // An unchanged prompt is answered from the cache, as a real server
        // does: nothing runs and the history names the earlier files.
        const std::string key = prompt.workflow.dump();
        std::optional<Json> cached;
        {
            std::lock_guard lock(state.mutex);
            if (const auto found = state.cache.find(key); found != state.cache.end()) {
                // Copied, so that the lock can be let go before the record is built.
                cached = found->second;
            }
        }
        Json record;
        if (cached) {
            Json nodes = Json::array();
            for (auto it = prompt.workflow.begin(); it != prompt.workflow.end(); ++it) {
                nodes.push_back(it.key());
            }
            record = history_record(prompt, *cached, success_messages(prompt, nodes), true);
        } else {
            // Runs without the lock, which render needs to be free and which the endpoints need to
            // answer during a long render.
            record = render(prompt);
        }
        std::lock_guard lock(state.mutex);
        // A failure is not remembered, so sending the same prompt again tries it again.
        if (!cached && record["status"]["status_str"] == "success") {
            state.cache[key] = record["outputs"];
        }
        // The record appears and the running id goes away under the same lock. A client that no
        // longer finds its prompt in /queue will therefore find it in /history.
        state.history[prompt.id] = std::move(record);
        state.running.clear();
    }
}

// ---- Endpoints ---------------------------------------------------------------

bool busy_faked()
{
    // True only during the first busy_seconds after the process started. With the default of 0 it
    // is false from the beginning.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() < options.busy_seconds;
}

void serve_queue(const httplib::Request&, httplib::Response& response)
{
    Json queue = Json::object();
    // Held while both lists are built, so that they show the same moment.
    std::lock_guard lock(state.mutex);
    Json running = Json::array();
    Json pending = Json::array();
    if (!state.running.empty()) {
        // Entries have the form [number, id], the same two values that open the "prompt" array of
        // a history record.
        running.push_back(Json::array({0, state.running}));
    }
    for (const Prompt& prompt : state.pending) {
        pending.push_back(Json::array({0, prompt.id}));
    }
    if (busy_faked()) {
        // This entry exists only in the answer. It is not in state.pending, so the worker does not
        // run it and it does not delay real prompts.
        pending.push_back(Json::array({0, "someone-elses-prompt"}));
    }
    queue["queue_running"] = running;
    queue["queue_pending"] = pending;
    response.set_content(answer(queue), "application/json");
}

void serve_object_info(const httplib::Request&, httplib::Response& response)
{
    response.set_content(answer(node_definitions()), "application/json");
}

void serve_upload(const httplib::Request& request, httplib::Response& response)
{
    if (!request.has_file("image")) {
        response.status = 400;
        response.set_content("missing image", "text/plain");
        return;
    }
    const httplib::MultipartFormData file = request.get_file_value("image");
    // Only the last part of the sent name is kept: "a/b/cat.png" is stored as "cat.png".
    const std::string name = fs::path(file.filename).filename().string();
    if (name.empty() || name == "." || name == "..") {
        response.status = 400;
        response.set_content("bad file name", "text/plain");
        return;
    }
    fs::create_directories(options.root / "input");
    // A file of the same name is replaced. The stream is a temporary that closes at the end of
    // this statement, so the data is written out before the client gets its answer.
    std::ofstream(options.root / "input" / name, std::ios::binary) << file.content;
    // The name in the reply is the one to put in a LoadImage node, since it is how input_images
    // lists the file.
    response.set_content(answer({{"name", name}, {"subfolder", ""}, {"type", "input"}}), "application/json");
}

void serve_prompt(const httplib::Request& request, httplib::Response& response)
{
    // Any code other than 0 refuses every prompt before its body is parsed, so nothing is queued.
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
        response.set_content(error_answer("no_prompt", "No prompt provided", "").dump(), "application/json");
        return;
    }
    // The definitions are a temporary that lives until validate_prompt returns. That is enough,
    // because Checked holds copies and no references to them.
    const Checked checked = validate_prompt(body["prompt"], node_definitions());
    if (!checked.refusal.is_null()) {
        response.status = 400;
        response.set_content(checked.refusal.dump(), "application/json");
        return;
    }
    std::string id;
    {
        std::lock_guard lock(state.mutex);
        // The process id keeps ids from different runs apart, as the counter starts at 0 each
        // time. The first id of process 4242 is "prompt-1-4242".
        id = "prompt-" + std::to_string(++state.counter) + "-" + std::to_string(getpid());
        state.pending.push_back({id, body["prompt"], checked.outputs});
    }
    // Notified after the lock is released, so the worker can take the mutex as soon as it wakes.
    state.changed.notify_all();
    // node_errors may be non-empty in this successful answer too: it lists the branches that were
    // dropped while the rest runs.
    response.set_content(answer({{"prompt_id", id}, {"number", 0}, {"node_errors", checked.node_errors}}),
                         "application/json");
}

void serve_history(const httplib::Request& request, httplib::Response& response)
{
    // The first group of the route's pattern, which is everything after "/history/".
    const std::string id = request.matches[1];
    Json result = Json::object();
    std::lock_guard lock(state.mutex);
    // An id that is unknown, waiting or still rendering gives an empty object with status 200, so
    // a client polls until its id appears as a key.
    if (state.history.contains(id)) {
        result[id] = state.history[id];
    }
    response.set_content(answer(result), "application/json");
}

// A listed file, as a real server's /view gives it: names that climb out of
// the folder are refused.
void serve_view(const httplib::Request& request, httplib::Response& response)
{
    const std::string name = request.get_param_value("filename");
    const std::string subfolder = request.get_param_value("subfolder");
    const std::string type = request.has_param("type") ? request.get_param_value("type") : "output";
    // Any ".." in the name is refused, even inside a plain one such as "a..b.png".
    if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos) {
        response.status = 400;
        return;
    }
    if (type != "output" && type != "temp" && type != "input") {
        response.status = 400;
        return;
    }
    const fs::path folder = (options.root / type / subfolder).lexically_normal();
    const std::string base = (options.root / type).lexically_normal().string();
    if (folder.string().compare(0, base.size(), base) != 0) {
        response.status = 403;
        return;
    }
    // Folders in the name itself are ignored; where to look is decided by type and subfolder
    // alone.
    const fs::path file = folder / fs::path(name).filename();
    if (!fs::is_regular_file(file)) {
        response.status = 404;
        return;
    }
    std::ifstream stream(file, std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function instead of a string.
    std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    response.set_content(bytes, "application/octet-stream");
}

// Every request, whatever it asks, gets the same oversized answer (after its
// own body has been read, so the connection closes cleanly).
void serve_flood(const httplib::Request&, httplib::Response& response)
{
    if (options.error_body_bytes > 0) {
        response.status = 500;
        response.set_content(std::string(options.error_body_bytes, 'x'), "text/plain");
        return;
    }
    // The provider below runs after this handler has returned, once per block, so the count has to
    // live in shared storage that the lambda owns.
    auto sent = std::make_shared<std::size_t>(0);
    response.set_chunked_content_provider("application/json", [sent](std::size_t, httplib::DataSink& sink) {
        // Spaces are valid JSON whitespace, so a client that parses as it reads meets no error,
        // only an answer that does not end. One block serves all connections.
        static const std::string block(64 * 1024, ' ');
        if (*sent >= options.reply_bytes) {
            sink.done();
            return true;
        }
        // The last block is cut to fit: 100000 bytes go out as 65536 and then 34464, and the next
        // call finds the total reached and ends the reply.
        const std::size_t size = std::min(block.size(), options.reply_bytes - *sent);
        *sent += size;
        // A failed write returns false, which makes the library stop asking for more.
        return sink.write(block.data(), size);
    });
}

// ---- Misbehaving connections --------------------------------------------------

int listen_raw(int& port)
{
    // Plain sockets are used because these modes need control over single bytes and over closing
    // before any request is read.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Listens on the loopback address only, so other machines cannot connect.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the system for a free port; the getsockname call below finds out which one it
    // gave.
    address.sin_port = htons(static_cast<uint16_t>(options.port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
        return -1;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return listener;
}

// Answers one connection a byte at a time: the status line, headers and a
// small JSON body, one byte every --trickle-seconds.
void trickle(int connection)
{
    std::string request;
    char buffer[4096];
    // Reads until the blank line that ends the headers, or about 1 MiB. The search covers all that
    // has arrived, so a line end split over two reads is still found. A request body is not waited
    // for.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 1 << 20) {
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        // 0 means that the client has closed its side and a negative value is an error; in both
        // cases there is nobody to answer.
        if (got <= 0) {
            ::close(connection);
            return;
        }
        request.append(buffer, static_cast<std::size_t>(got));
    }
    // The same empty queue is sent whatever was asked for.
    const std::string body = "{\"queue_running\": [], \"queue_pending\": []}";
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    for (const char c : reply) {
        // Without MSG_NOSIGNAL, sending to a client that has hung up would raise SIGPIPE and end
        // the process. main ignores that signal only on its other path, after serve_raw would have
        // been called.
        if (::send(connection, &c, 1, MSG_NOSIGNAL) != 1) {
            break;
        }
        // The reply is 113 bytes long, 71 of headers and 42 of body, so at 0.5 seconds per byte it
        // takes about 57 seconds.
        std::this_thread::sleep_for(std::chrono::duration<double>(options.trickle_seconds));
    }
    ::close(connection);
}

// Takes the place of the HTTP server for the two socket-level modes. There is no worker and no
// signal handler here, so once it listens it loops until the process is ended from outside.
int serve_raw()
{
    int port = 0;
    const int listener = listen_raw(port);
    if (listener < 0) {
        std::cerr << "cannot listen\n";
        return 1;
    }
    if (!options.pid_file.empty()) {
        // Written before the PORT line, so whoever waits for that line can read the process id at
        // once.
        std::ofstream(options.pid_file) << getpid() << "\n";
    }
    std::cout << "PORT " << port << std::endl;
    for (;;) {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) {
            continue;
        }
        if (options.close_connections) {
            ::close(connection);
        } else {
            // Each slow reply gets a thread of its own; otherwise one client would hold up all the
            // others for the whole length of its reply.
            std::thread(trickle, connection).detach();
        }
    }
}

// Only asks the server to stop. That makes listen_after_bind return in main, where the worker is
// then told to finish and is joined.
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
        // Captures i by reference, so taking a value also moves the loop past it. If the value is
        // missing the process ends with code 2, the same as for an unknown option.
        const auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "missing value for " << flag << "\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (flag == "--root")
            options.root = next();
        else if (flag == "--port")
            options.port = std::stoi(next());
        else if (flag == "--pid-file")
            options.pid_file = next();
        else if (flag == "--render-seconds")
            options.render_seconds = std::stod(next());
        else if (flag == "--busy-seconds")
            options.busy_seconds = std::stod(next());
        else if (flag == "--fail-render")
            options.fail_render = true;
        else if (flag == "--reject-prompt")
            options.reject_prompt = std::stoi(next());
        else if (flag == "--empty-body")
            options.empty_body = true;
        else if (flag == "--no-output")
            options.no_output = true;
        else if (flag == "--max-frames")
            options.max_frames = std::stoi(next());
        else if (flag == "--close-connections")
            options.close_connections = true;
        else if (flag == "--output-subfolder") {
            options.output_subfolder = next();
            options.override_subfolder = true;
        } else if (flag == "--trickle-seconds")
            options.trickle_seconds = std::stod(next());
        else if (flag == "--error-body-bytes")
            options.error_body_bytes = std::stoull(next());
        else if (flag == "--reply-bytes")
            options.reply_bytes = std::stoull(next());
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

    // Tested before the HTTP server is set up, so these two modes win over all the others.
    if (options.close_connections || options.trickle_seconds > 0) {
        return serve_raw();
    }

    httplib::Server http;
    // Set before the signal handlers are installed, so that a signal arriving right after that
    // finds the server.
    server = &http;
    // The flood modes replace the normal routes completely: every GET and POST gets the oversized
    // answer, whatever its path.
    if (options.error_body_bytes > 0 || options.reply_bytes > 0) {
        http.Get(".*", serve_flood);
        http.Post(".*", serve_flood);
    } else {
        http.Get("/queue", serve_queue);
        http.Get("/object_info", serve_object_info);
        http.Post("/upload/image", serve_upload);
        http.Post("/prompt", serve_prompt);
        http.Get(R"(/history/(.+))", serve_history);
        http.Get("/view", serve_view);
    }
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    // A client that hangs up during a reply then causes a failed write, not the end of the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    int port = options.port;
    if (port == 0) {
        port = http.bind_to_any_port("127.0.0.1");
    } else if (!http.bind_to_port("127.0.0.1", port)) {
        std::cerr << "cannot listen on port " << port << "\n";
        return 1;
    }
    // bind_to_any_port reports failure with a negative number, which is caught here.
    if (port <= 0) {
        std::cerr << "cannot listen\n";
        return 1;
    }
    if (!options.pid_file.empty()) {
        std::ofstream(options.pid_file) << getpid() << "\n";
    }
    // Started only after every early return above, because destroying a std::thread that has not
    // been joined would terminate the program.
    std::thread render_thread(worker);
    // The socket is already bound, so the number is final. std::endl flushes it at once, which
    // matters when a parent process reads it through a pipe.
    std::cout << "PORT " << port << std::endl;
    // Blocks here, serving requests, until on_signal stops the server.
    http.listen_after_bind();
    server = nullptr;
    {
        // The lock keeps the worker from missing the news: without it, stopping could be set and
        // notified just after the worker tested its condition and before it began to wait, and the
        // join below would hang.
        std::lock_guard lock(state.mutex);
        state.stopping = true;
    }
    state.changed.notify_all();
    // An ffmpeg run in progress is waited for; a render that is still in its delay ends at once.
    render_thread.join();
    return 0;
}
