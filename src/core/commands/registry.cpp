/*
 * Holds two tables keyed by section and action: the schemas, which say what commands exist and
 * what they take, and the handlers, which do the work. The schemas are filled once, on first use,
 * from a fixed list; handlers arrive separately as CommandRegistration objects are constructed.
 * The two are not checked against each other here, so a command can have a schema and no handler,
 * and the caller has to deal with a null one.
 */
#include "core/commands/registry.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace qmr {

namespace {

std::vector<CommandSchema>& schemas()
{
    static std::vector<CommandSchema> SCHEMAS;
    return SCHEMAS;
}

std::once_flag filled;

// Guards the handler map, since a library loaded during a command may register handlers while
// another thread looks one up.
std::mutex handlers_mutex;

std::map<std::pair<std::string, std::string>, CommandHandler>& handlers()
{
    // A local static is built on first use. Registrations are namespace-scope objects in other
    // source files, whose construction order relative to this one is not fixed, so a plain global
    // map might be used before it exists.
    static std::map<std::pair<std::string, std::string>, CommandHandler> HANDLERS;
    return HANDLERS;
}

constexpr CommandHome ENGINES = CommandHome::engines;

// The default is null because a required parameter has none; the schema JSON shows it as null.
CommandParameter required(std::string name, std::string description = "")
{
    return {std::move(name), true, nullptr, std::move(description)};
}

CommandParameter optional(std::string name, Json default_value = nullptr)
{
    return {std::move(name), false, std::move(default_value), ""};
}

}  // namespace

void register_default_commands()
{
    // call_once makes concurrent first callers wait until the list is complete, so none of them
    // sees it half filled.
    std::call_once(filled, [] {
        auto& registry = schemas();
        if (!registry.empty()) {
            return;
        }
        // Every command, in its order of entry. A command whose work needs Qt,
        // images or the network runs in the engines library.
        registry = {
            {"settings", "get", {required("key", "Setting key or section.key")}, false, false},
            {"settings", "set", {required("key"), required("value")}, true, false},
            {"comfyui", "status", {}, false, false, ENGINES},
            {"comfyui", "start", {}, false, true, ENGINES},
            {"scenarios", "load", {required("path")}, false, false},
            {"scenarios", "save", {optional("path"), optional("name")}, true, false},
            {"scenarios", "run", {required("path"), optional("dry_run", false)}, true, true, ENGINES},
            {"image_effect", "apply", {required("input_path"), required("output_path")}, true, false, ENGINES},
            {"cropper",
             "crop",
             {required("input_path"), required("output_path"), required("x"), required("y"), required("width"),
              required("height")},
             true,
             false,
             ENGINES},
            {"encode_merge", "prepare", {required("source_folder")}, true, false},
            {"encode_brand",
             "run",
             {required("video_path", "The video to brand"), optional("brand"), optional("include_logo"),
              optional("include_watermark"), optional("is_3d")},
             true,
             true,
             ENGINES},
            {"commands", "schema", {}, false, false},
        };
    });
}

const std::vector<CommandSchema>& registered_commands()
{
    // Filling here means callers need no set-up call of their own. Nothing changes the list
    // afterwards, which is why find_command can hand out pointers into it.
    register_default_commands();
    return schemas();
}

CommandRegistration::CommandRegistration(const char* section, const char* action, CommandHandler handler)
{
    std::lock_guard lock(handlers_mutex);
    // Registering the same section and action again replaces the earlier handler.
    handlers()[{section, action}] = handler;
}

CommandHandler find_command_handler(const std::string& section, const std::string& action)
{
    std::lock_guard lock(handlers_mutex);
    const auto found = handlers().find({section, action});
    // The handler is copied out while the lock is held, so the caller runs it without holding the
    // mutex and a handler may itself look up others.
    return found == handlers().end() ? nullptr : found->second;
}

const CommandSchema* find_command(const std::string& section, const std::string& action)
{
    for (const CommandSchema& schema : registered_commands()) {
        if (schema.section == section && schema.action == action) {
            return &schema;
        }
    }
    return nullptr;
}

Json command_schema_json()
{
    // Pointers are sorted instead of the schemas, leaving the registry in its order of entry.
    std::vector<const CommandSchema*> sorted;
    for (const CommandSchema& schema : registered_commands()) {
        sorted.push_back(&schema);
    }
    // Orders by section, then action: "comfyui start" comes out first, ahead of "comfyui status",
    // though status was entered before it.
    std::stable_sort(sorted.begin(), sorted.end(), [](const CommandSchema* a, const CommandSchema* b) {
        return std::tie(a->section, a->action) < std::tie(b->section, b->action);
    });
    Json commands = Json::array();
    for (const CommandSchema* schema : sorted) {
        Json parameters = Json::array();
        for (const CommandParameter& parameter : schema->parameters) {
            Json entry = Json::object();
            entry["name"] = parameter.name;
            entry["required"] = parameter.required;
            // Null stands for no default; dry_run of "scenarios run" is the one entry with a real
            // default, false.
            entry["default"] = parameter.default_value;
            entry["description"] = parameter.description;
            parameters.push_back(std::move(entry));
        }
        Json entry = Json::object();
        entry["section"] = schema->section;
        entry["action"] = schema->action;
        entry["parameters"] = std::move(parameters);
        // These two flags are passed on for the reader's information, while the command's home in
        // the engines library is left out of the JSON.
        entry["modifies_files"] = schema->modifies_files;
        entry["long_running"] = schema->long_running;
        commands.push_back(std::move(entry));
    }
    Json result = Json::object();
    result["commands"] = std::move(commands);
    return result;
}

}  // namespace qmr
