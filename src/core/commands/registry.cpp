#include "core/commands/registry.h"

#include <algorithm>
#include <mutex>

namespace qmr {

namespace {

std::vector<CommandSchema>& schemas()
{
    static std::vector<CommandSchema> SCHEMAS;
    return SCHEMAS;
}

std::once_flag filled;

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
    std::call_once(filled, [] {
        auto& registry = schemas();
        if (!registry.empty()) {
            return;
        }
        registry = {
            {"settings", "get", {required("key", "Setting key or section.key")}, false, false},
            {"settings", "set", {required("key"), required("value")}, true, false},
            {"comfyui", "status", {}, false, false},
            {"comfyui", "start", {}, false, true},
            {"scenarios", "load", {required("path")}, false, false},
            {"scenarios", "save", {optional("path"), optional("name")}, true, false},
            {"scenarios", "run", {required("path"), optional("dry_run", false)}, true, true},
            {"image_effect", "apply", {required("input_path"), required("output_path")}, true, false},
            {"cropper",
             "crop",
             {required("input_path"), required("output_path"), required("x"), required("y"), required("width"),
              required("height")},
             true,
             false},
            {"encode_merge", "prepare", {required("source_folder")}, true, false},
            {"commands", "schema", {}, false, false},
        };
    });
}

const std::vector<CommandSchema>& registered_commands()
{
    register_default_commands();
    return schemas();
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
    std::vector<const CommandSchema*> sorted;
    for (const CommandSchema& schema : registered_commands()) {
        sorted.push_back(&schema);
    }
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
            entry["default"] = parameter.default_value;
            entry["description"] = parameter.description;
            parameters.push_back(std::move(entry));
        }
        Json entry = Json::object();
        entry["section"] = schema->section;
        entry["action"] = schema->action;
        entry["parameters"] = std::move(parameters);
        entry["modifies_files"] = schema->modifies_files;
        entry["long_running"] = schema->long_running;
        commands.push_back(std::move(entry));
    }
    Json result = Json::object();
    result["commands"] = std::move(commands);
    return result;
}

}  // namespace qmr
