#include "core/scenarios/workflow_api.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace qmr {

namespace {

// Node modes the editor stores: 2 = muted (never runs), 4 = bypassed.
constexpr long long MODE_MUTED = 2;
constexpr long long MODE_BYPASSED = 4;

// Editor-only node types: they never reach the server; links through them
// are followed to their sources.
constexpr std::string_view REROUTE_TYPE = "Reroute";
constexpr std::string_view PRIMITIVE_TYPE = "PrimitiveNode";

// Input kinds that the editor shows as widgets; everything else is a link.
const std::set<std::string, std::less<>> WIDGET_TYPES = {"INT", "FLOAT", "STRING", "BOOLEAN", "COMBO"};

// What the editor stores after a seed's value: how the seed changes after
// each run.
const std::set<std::string, std::less<>> SEED_CONTROL_VALUES = {"fixed", "increment", "decrement", "randomize"};

// The seed names the editor gives a run control even when the server's
// definition does not ask for one.
const std::set<std::string, std::less<>> SEED_NAMES = {"seed", "noise_seed"};

std::string id_text(const Json& value)
{
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_number_integer()) {
        return std::to_string(value.get<long long>());
    }
    if (value.is_number()) {
        // An id stored as 5.0 is node 5.
        const double number = value.get<double>();
        if (number == static_cast<double>(static_cast<long long>(number))) {
            return std::to_string(static_cast<long long>(number));
        }
    }
    return value.is_null() ? std::string() : value.dump();
}

std::string text_member(const Json& object, const char* name)
{
    if (!object.is_object()) {
        return {};
    }
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

const Json* member(const Json& object, const char* name)
{
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

bool flag(const Json& options, const char* name)
{
    const Json* value = member(options, name);
    return value && value->is_boolean() && value->get<bool>();
}

long long node_mode(const Json& node)
{
    const Json* mode = member(node, "mode");
    return mode && mode->is_number() ? mode->get<long long>() : 0;
}

struct Link {
    std::string origin;
    long long origin_slot = 0;
    std::string type;
};

// A resolved input: a link to a real node's output, a value, or nothing.
struct Source {
    enum class Kind { nothing, link, value } kind = Kind::nothing;
    std::string node;
    long long slot = 0;
    Json value;
};

struct InputSpec {
    bool required = true;
    std::string name;
    Json type;
    Json options = Json::object();
};

class Converter {
public:
    Converter(const Json& document, const Json& object_info) : object_info_(object_info)
    {
        for (const Json& node : document["nodes"]) {
            if (node.is_object()) {
                nodes_.emplace(id_text(node.value("id", Json())), &node);
                order_.push_back(&node);
            }
        }
        if (const Json* links = member(document, "links"); links && links->is_array()) {
            for (const Json& link : *links) {
                read_link(link);
            }
        }
    }

    Json convert() const
    {
        Json api = Json::object();
        for (const Json* node : order_) {
            const std::string type = text_member(*node, "type");
            const long long mode = node_mode(*node);
            if (mode == MODE_MUTED || mode == MODE_BYPASSED || type == REROUTE_TYPE || type == PRIMITIVE_TYPE) {
                continue;
            }
            const std::string id = id_text(node->value("id", Json()));
            const Json* definition = member(object_info_, type.c_str());
            if (!definition || !definition->is_object()) {
                if (!has_links(*node)) {
                    continue;  // a note or another editor-only node
                }
                throw WorkflowConversionError("ComfyUI does not know the node type \"" + type + "\" (node " + id +
                                              describe_title(*node) +
                                              "). Install the custom nodes that provide it, or remove the node "
                                              "from the workflow.");
            }
            Json entry = Json::object();
            entry["inputs"] = inputs_of(*node, *definition);
            entry["class_type"] = type;
            std::string title = text_member(*node, "title");
            if (title.empty()) {
                title = text_member(*definition, "display_name");
            }
            entry["_meta"] = {{"title", title.empty() ? type : title}};
            api[id] = std::move(entry);
        }
        return api;
    }

private:
    void read_link(const Json& link)
    {
        Link read;
        Json id;
        if (link.is_array() && link.size() >= 5) {
            id = link[0];
            read.origin = id_text(link[1]);
            read.origin_slot = link[2].is_number() ? link[2].get<long long>() : 0;
            read.type = link.size() > 5 && link[5].is_string() ? link[5].get<std::string>() : std::string();
        } else if (link.is_object()) {
            id = link.value("id", Json());
            read.origin = id_text(link.value("origin_id", Json()));
            const Json slot = link.value("origin_slot", Json());
            read.origin_slot = slot.is_number() ? slot.get<long long>() : 0;
            read.type = text_member(link, "type");
        } else {
            return;
        }
        links_.emplace(id_text(id), std::move(read));
    }

    static std::string describe_title(const Json& node)
    {
        const std::string title = text_member(node, "title");
        return title.empty() ? std::string() : ", \"" + title + "\"";
    }

    static bool has_links(const Json& node)
    {
        if (const Json* inputs = member(node, "inputs"); inputs && inputs->is_array()) {
            for (const Json& input : *inputs) {
                if (const Json* link = member(input, "link"); link && !link->is_null()) {
                    return true;
                }
            }
        }
        if (const Json* outputs = member(node, "outputs"); outputs && outputs->is_array()) {
            for (const Json& output : *outputs) {
                if (const Json* links = member(output, "links"); links && links->is_array() && !links->empty()) {
                    return true;
                }
            }
        }
        return false;
    }

    // The definition's inputs in the order the editor lays out its widgets:
    // required, then optional.
    static std::vector<InputSpec> input_specs(const Json& definition)
    {
        std::vector<InputSpec> specs;
        const Json* input = member(definition, "input");
        const Json* order = member(definition, "input_order");
        for (const char* group : {"required", "optional"}) {
            const Json* entries = input ? member(*input, group) : nullptr;
            if (!entries || !entries->is_object()) {
                continue;
            }
            std::vector<std::string> names;
            if (const Json* listed = order ? member(*order, group) : nullptr; listed && listed->is_array()) {
                for (const Json& name : *listed) {
                    if (name.is_string() && entries->contains(name.get<std::string>())) {
                        names.push_back(name.get<std::string>());
                    }
                }
            }
            for (auto it = entries->begin(); it != entries->end(); ++it) {
                if (std::find(names.begin(), names.end(), it.key()) == names.end()) {
                    names.push_back(it.key());
                }
            }
            for (const std::string& name : names) {
                const Json& spec = (*entries)[name];
                InputSpec made;
                made.required = std::string_view(group) == "required";
                made.name = name;
                if (spec.is_array() && !spec.empty()) {
                    made.type = spec[0];
                    if (spec.size() > 1 && spec[1].is_object()) {
                        made.options = spec[1];
                    }
                } else {
                    made.type = spec;
                }
                specs.push_back(std::move(made));
            }
        }
        return specs;
    }

    static bool is_widget(const InputSpec& spec)
    {
        if (flag(spec.options, "forceInput")) {
            return false;
        }
        return spec.type.is_array() || (spec.type.is_string() && WIDGET_TYPES.count(spec.type.get<std::string>()) > 0);
    }

    static bool is_seed_like(const InputSpec& spec)
    {
        return flag(spec.options, "control_after_generate") || (spec.type == "INT" && SEED_NAMES.count(spec.name) > 0);
    }

    static const Json* node_input(const Json& node, const std::string& name)
    {
        const Json* inputs = member(node, "inputs");
        if (!inputs || !inputs->is_array()) {
            return nullptr;
        }
        for (const Json& input : *inputs) {
            if (text_member(input, "name") == name) {
                return &input;
            }
            if (text_member(input.value("widget", Json()), "name") == name) {
                return &input;
            }
        }
        return nullptr;
    }

    static bool types_match(const std::string& a, const std::string& b)
    {
        return a.empty() || b.empty() || a == "*" || b == "*" || a == b;
    }

    // Follows a link through reroutes, primitive nodes and bypassed nodes to
    // the output (or value) that really feeds it.
    Source resolve(const Json& link_id, std::size_t depth = 0) const
    {
        if (link_id.is_null() || depth > nodes_.size() + 1) {
            return {};
        }
        const auto link = links_.find(id_text(link_id));
        if (link == links_.end()) {
            return {};
        }
        const auto found = nodes_.find(link->second.origin);
        if (found == nodes_.end()) {
            return {};
        }
        const Json& source = *found->second;
        const std::string type = text_member(source, "type");
        const long long mode = node_mode(source);
        if (mode == MODE_MUTED) {
            return {};
        }
        const Json* inputs = member(source, "inputs");
        if (type == PRIMITIVE_TYPE) {
            const Json* values = member(source, "widgets_values");
            if (values && values->is_array() && !values->empty()) {
                Source made;
                made.kind = Source::Kind::value;
                made.value = (*values)[0];
                return made;
            }
            return {};
        }
        if (type == REROUTE_TYPE) {
            if (inputs && inputs->is_array() && !inputs->empty()) {
                return resolve((*inputs)[0].value("link", Json()), depth + 1);
            }
            return {};
        }
        if (mode == MODE_BYPASSED) {
            return pass_through(source, link->second, depth);
        }
        Source made;
        made.kind = Source::Kind::link;
        made.node = link->second.origin;
        made.slot = link->second.origin_slot;
        return made;
    }

    // A bypassed node hands on the input of the output's type: the one in the
    // same position when it matches, otherwise the first that does.
    Source pass_through(const Json& node, const Link& link, std::size_t depth) const
    {
        const Json* inputs = member(node, "inputs");
        if (!inputs || !inputs->is_array()) {
            return {};
        }
        std::string wanted = link.type;
        if (const Json* outputs = member(node, "outputs");
            outputs && outputs->is_array() && link.origin_slot >= 0 &&
            static_cast<std::size_t>(link.origin_slot) < outputs->size()) {
            const std::string output_type = text_member((*outputs)[static_cast<std::size_t>(link.origin_slot)], "type");
            if (!output_type.empty()) {
                wanted = output_type;
            }
        }
        std::vector<std::size_t> candidates;
        if (link.origin_slot >= 0 && static_cast<std::size_t>(link.origin_slot) < inputs->size()) {
            candidates.push_back(static_cast<std::size_t>(link.origin_slot));
        }
        for (std::size_t i = 0; i < inputs->size(); ++i) {
            candidates.push_back(i);
        }
        for (const std::size_t i : candidates) {
            const Json& input = (*inputs)[i];
            if (types_match(text_member(input, "type"), wanted)) {
                return resolve(input.value("link", Json()), depth + 1);
            }
        }
        return {};
    }

    Json inputs_of(const Json& node, const Json& definition) const
    {
        Json inputs = Json::object();
        const Json* values = member(node, "widgets_values");
        std::size_t next = 0;
        std::set<std::string> done;
        bool upload_pending = false;
        for (const InputSpec& spec : input_specs(definition)) {
            if (upload_pending && !spec.required) {
                skip_upload_value(values, next);
                upload_pending = false;
            }
            std::optional<Json> value;
            if (is_widget(spec) && values) {
                if (values->is_array()) {
                    if (next < values->size()) {
                        value = (*values)[next++];
                    }
                    if (is_seed_like(spec) && next < values->size() && (*values)[next].is_string() &&
                        SEED_CONTROL_VALUES.count((*values)[next].get<std::string>()) > 0) {
                        ++next;
                    }
                    upload_pending = upload_pending || flag(spec.options, "image_upload");
                } else if (values->is_object() && values->contains(spec.name)) {
                    value = (*values)[spec.name];
                }
            }
            done.insert(spec.name);
            const Json* input = node_input(node, spec.name);
            if (input && !input->value("link", Json()).is_null()) {
                put_source(inputs, spec.name, resolve((*input)["link"]));
            } else if (value) {
                inputs[spec.name] = *value;
            }
        }
        if (upload_pending) {
            skip_upload_value(values, next);
        }
        // Inputs a node adds for itself (numbered image inputs and the like).
        if (const Json* listed = member(node, "inputs"); listed && listed->is_array()) {
            for (const Json& input : *listed) {
                const std::string name = text_member(input, "name");
                if (!name.empty() && done.count(name) == 0 && !input.value("link", Json()).is_null()) {
                    put_source(inputs, name, resolve(input["link"]));
                }
            }
        }
        return inputs;
    }

    // An input with an image upload gets an upload button from the editor,
    // placed after the required widgets; its own value ("image") is stored
    // there and is no input of the server's.
    static void skip_upload_value(const Json* values, std::size_t& next)
    {
        if (values && values->is_array() && next < values->size()) {
            ++next;
        }
    }

    static void put_source(Json& inputs, const std::string& name, const Source& source)
    {
        if (source.kind == Source::Kind::link) {
            inputs[name] = Json::array({source.node, source.slot});
        } else if (source.kind == Source::Kind::value) {
            inputs[name] = source.value;
        }
        // An input fed only by muted nodes is left out, as the editor does.
    }

    const Json& object_info_;
    std::map<std::string, const Json*> nodes_;
    std::vector<const Json*> order_;
    std::map<std::string, Link> links_;
};

// Subgraph nodes carry their definition's id as their type; their inner
// nodes live only in the definitions.
void refuse_subgraphs(const Json& document)
{
    const Json* definitions = member(document, "definitions");
    const Json* subgraphs = definitions ? member(*definitions, "subgraphs") : nullptr;
    if (!subgraphs || !subgraphs->is_array()) {
        return;
    }
    std::map<std::string, std::string> names;
    for (const Json& subgraph : *subgraphs) {
        const std::string id = id_text(subgraph.value("id", Json()));
        if (!id.empty()) {
            names[id] = text_member(subgraph, "name");
        }
    }
    for (const Json& node : document["nodes"]) {
        const auto found = names.find(text_member(node, "type"));
        if (found == names.end() || node_mode(node) == MODE_MUTED) {
            continue;
        }
        const std::string name = found->second.empty() ? found->first : found->second;
        throw WorkflowConversionError("The workflow places nodes in a subgraph (\"" + name +
                                      "\"), which Quillmore cannot send to ComfyUI. Unpack the subgraph in "
                                      "ComfyUI's editor and save the workflow again.");
    }
}

}  // namespace

bool is_node_list_workflow(const Json& document)
{
    const Json* nodes = member(document, "nodes");
    return nodes && nodes->is_array();
}

Json workflow_to_api(const Json& document, const Json& object_info)
{
    if (!is_node_list_workflow(document)) {
        throw WorkflowConversionError("The workflow has no list of nodes.");
    }
    refuse_subgraphs(document);
    return Converter(document, object_info).convert();
}

}  // namespace qmr
