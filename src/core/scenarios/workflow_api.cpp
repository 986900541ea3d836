/*
 * Turns a workflow saved by ComfyUI's editor into the prompt object its server runs, and writes
 * prompts and sizes into such an object. For the conversion, workflow_to_api checks for a node
 * list, refuses subgraphs, replaces group nodes by their inner nodes and lets Converter build the
 * entries from the server's node definitions. Routing then works on the finished object, where
 * ValueRouter traces links backwards from an input to the node that should receive a value.
 * Unsupported nodes end the conversion with a WorkflowConversionError, while routing reports what
 * it could not place and carries on.
 */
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

// Gives ids one text form, so that 5, 5.0 and "5" all become the key "5" whichever way a node or
// link stored them. Null becomes an empty string, and other values fall back to their JSON text.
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

// A missing member, a member that is not text and an object that is not one all give an empty
// string, so callers need only one test.
std::string text_member(const Json& object, const char* name)
{
    if (!object.is_object()) {
        return {};
    }
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The pointer leads into `object` itself and is good only while that object lives and keeps the
// member. A member stored as null still gives a pointer; only an absent one gives nullptr, so
// callers test for null separately.
const Json* member(const Json& object, const char* name)
{
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// Only a real JSON true counts; 1 or "true" reads as not set.
bool flag(const Json& options, const char* name)
{
    const Json* value = member(options, name);
    return value && value->is_boolean() && value->get<bool>();
}

// A node without a numeric mode gets 0, which is neither muted nor bypassed, so it is treated as
// running.
long long node_mode(const Json& node)
{
    const Json* mode = member(node, "mode");
    return mode && mode->is_number() ? mode->get<long long>() : 0;
}

// Only the source end of a link is kept. The target is not needed because each input names its
// link by id, and resolving goes from input to source.
struct Link {
    std::string origin;
    long long origin_slot = 0;
    std::string type;
};

// A resolved input: a link to a real node's output, a value, or nothing.
struct Source {
    // The kind decides which fields count: node and slot for a link, value for a value. A
    // default-made Source means nothing feeds the input.
    enum class Kind { nothing, link, value } kind = Kind::nothing;
    std::string node;
    long long slot = 0;
    Json value;
};

// One declared input of a node type. The type is either a name such as "INT" or an array of
// choices, which is why it stays JSON rather than text.
struct InputSpec {
    bool required = true;
    std::string name;
    Json type;
    Json options = Json::object();
};

// Indexes the nodes and links of one document, then builds the prompt from them. It keeps pointers
// into the document and a reference to the definitions, so both must outlive it and stay
// unchanged. The document must have a "nodes" member, since reading an absent key of a const
// object is not allowed; workflow_to_api checks this beforehand.
class Converter {
public:
    Converter(const Json& document, const Json& object_info) : object_info_(object_info)
    {
        for (const Json& node : document["nodes"]) {
            if (node.is_object()) {
                // emplace keeps the first node stored under an id, so links to a repeated id
                // resolve to that first node.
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

    // Nodes are emitted in document order, each with its inputs, class type and title. Since
    // refuse_unknown_types runs first, nothing is built for a workflow that uses linked nodes the
    // server lacks.
    Json convert() const
    {
        refuse_unknown_types();
        Json api = Json::object();
        for (const Json* node : order_) {
            const std::string type = text_member(*node, "type");
            const long long mode = node_mode(*node);
            // These nodes get no entry of their own. Links that run through them are handled by
            // resolve(), which looks past them to a real output or value, or gives up at a muted
            // one.
            if (mode == MODE_MUTED || mode == MODE_BYPASSED || type == REROUTE_TYPE || type == PRIMITIVE_TYPE) {
                continue;
            }
            const std::string id = id_text(node->value("id", Json()));
            const Json* definition = member(object_info_, type.c_str());
            if (!definition || !definition->is_object()) {
                // Without a definition or a link the node cannot affect the result, so it is
                // dropped silently instead of failing the conversion.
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
            // The title falls back from the node's own to the type's display name and then to the
            // type. route_workflow_values later searches these titles for "positive" and
            // "negative".
            if (title.empty()) {
                title = text_member(*definition, "display_name");
            }
            entry["_meta"] = {{"title", title.empty() ? type : title}};
            api[id] = std::move(entry);
        }
        return api;
    }

private:
    // Names every node type the server lacks at once, so that one message
    // lists all the custom nodes to install.
    void refuse_unknown_types() const
    {
        std::vector<std::string> types;
        std::vector<std::string> nodes;
        std::vector<std::string> where;
        for (const Json* node : order_) {
            const std::string type = text_member(*node, "type");
            const long long mode = node_mode(*node);
            // This filter has to match the one in convert(), so that a type is refused only when
            // one of its nodes would really be sent.
            if (mode == MODE_MUTED || mode == MODE_BYPASSED || type == REROUTE_TYPE || type == PRIMITIVE_TYPE) {
                continue;
            }
            const Json* definition = member(object_info_, type.c_str());
            if ((definition && definition->is_object()) || !has_links(*node)) {
                continue;
            }
            const std::string id = id_text(node->value("id", Json()));
            // Types are listed once, while nodes and where get a line for each node. Two nodes of
            // type A and one of type B give two types but three lines in the message.
            if (std::find(types.begin(), types.end(), type) == types.end()) {
                types.push_back(type);
            }
            nodes.push_back("node " + id + describe_title(*node));
            where.push_back(nodes.back() + ": \"" + type + "\"");
        }
        // A single missing type gets the shorter message, which names the node if there is one and
        // gives a count such as "3 nodes" otherwise.
        if (types.size() == 1) {
            throw WorkflowConversionError("ComfyUI does not know the node type \"" + types[0] + "\" (" +
                                          (nodes.size() == 1 ? nodes[0] : std::to_string(nodes.size()) + " nodes") +
                                          "). Install the custom nodes that provide it, or remove the node "
                                          "from the workflow.");
        }
        if (types.size() > 1) {
            std::string listed;
            for (const std::string& line : where) {
                listed += (listed.empty() ? "" : "; ") + line;
            }
            throw WorkflowConversionError("ComfyUI does not know " + std::to_string(types.size()) +
                                          " node types of the workflow (" + listed +
                                          "). Install the custom nodes that provide them, or remove those nodes "
                                          "from the workflow.");
        }
    }

    // Links are stored either as arrays or as objects. The array [7, 3, 0, 9, 1, "MODEL"] becomes
    // link "7" from node "3", slot 0, type "MODEL"; the target, here 9 and 1, is not read. A link
    // of another shape or with fewer than five elements is skipped, and inputs naming it then
    // resolve to nothing.
    void read_link(const Json& link)
    {
        Link read;
        Json id;
        if (link.is_array() && link.size() >= 5) {
            id = link[0];
            read.origin = id_text(link[1]);
            read.origin_slot = link[2].is_number() ? link[2].get<long long>() : 0;
            // A five-element link has no type. It is kept as empty text, which types_match accepts
            // for every type.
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

    // Tells a node that takes part in the graph from a free-standing one such as a note. An input
    // counts when its link is not null, so link id 0 counts too; an output counts when its list of
    // links is not empty.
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
        // The order of this list matters: inputs_of reads the stored widget values by position, so
        // one input out of place would shift the values of those behind it.
        std::vector<InputSpec> specs;
        const Json* input = member(definition, "input");
        const Json* order = member(definition, "input_order");
        for (const char* group : {"required", "optional"}) {
            const Json* entries = input ? member(*input, group) : nullptr;
            if (!entries || !entries->is_object()) {
                continue;
            }
            std::vector<std::string> names;
            // The server's input_order comes first, without names that have no entry, and inputs
            // it does not mention follow. With the order [b, a] and the entries a, b and c the
            // result is b, a, c.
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
                // A spec is normally [type, options], for example ["INT", {"default": 20}]. A bare
                // spec is taken as the type itself, and options that are not an object are left as
                // an empty one.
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

    // Decides whether an input takes up a place in widgets_values. forceInput turns even an INT
    // into a pure link input, so it has to be tested first; a type given as an array is a list of
    // choices and counts as a widget.
    static bool is_widget(const InputSpec& spec)
    {
        if (flag(spec.options, "forceInput")) {
            return false;
        }
        return spec.type.is_array() || (spec.type.is_string() && WIDGET_TYPES.count(spec.type.get<std::string>()) > 0);
    }

    // The seed's "control after generate" value: a mode name, or true/false
    // in workflows saved before the modes had names.
    static bool is_control_value(const Json& value)
    {
        return value.is_boolean() || (value.is_string() && SEED_CONTROL_VALUES.count(value.get<std::string>()) > 0);
    }

    // Tries the declared default, then the first choice of a list type, then the first entry of
    // the "options" list. Without any of them the result is empty and inputs_of leaves the input
    // out.
    static std::optional<Json> default_value(const InputSpec& spec)
    {
        if (const Json* fallback = member(spec.options, "default"); fallback && !fallback->is_null()) {
            return *fallback;
        }
        if (spec.type.is_array() && !spec.type.empty()) {
            return spec.type[0];
        }
        if (const Json* choices = member(spec.options, "options");
            choices && choices->is_array() && !choices->empty()) {
            return (*choices)[0];
        }
        return std::nullopt;
    }

    // Such an input may be followed by an extra stored value for its run control. That value is
    // not certain to be there, so inputs_of also checks what it looks like before skipping it.
    static bool is_seed_like(const InputSpec& spec)
    {
        return flag(spec.options, "control_after_generate") || (spec.type == "INT" && SEED_NAMES.count(spec.name) > 0);
    }

    // An input matches by its own name or by the name of the widget it was converted from, because
    // a converted widget's input may carry a different name. The first match wins.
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

    // An empty type means unknown and "*" means any, so both match everything.
    static bool types_match(const std::string& a, const std::string& b)
    {
        return a.empty() || b.empty() || a == "*" || b == "*" || a == b;
    }

    // Follows a link through reroutes, primitive nodes and bypassed nodes to
    // the output (or value) that really feeds it.
    Source resolve(const Json& link_id, std::size_t depth = 0) const
    {
        // The depth limit ends chains of reroutes or bypassed nodes that lead back to themselves.
        // A chain without a repeat visits each node at most once, so the node count plus one never
        // cuts off a valid one.
        if (link_id.is_null() || depth > nodes_.size() + 1) {
            return {};
        }
        const auto link = links_.find(id_text(link_id));
        // A link id without a stored link, or a link whose origin node does not exist, counts as
        // unconnected and is not an error.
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
        // Muting is tested before the node type, so a muted reroute or primitive node also
        // delivers nothing.
        if (mode == MODE_MUTED) {
            return {};
        }
        const Json* inputs = member(source, "inputs");
        if (type == PRIMITIVE_TYPE) {
            // A primitive node holds its value in the first widget; whatever is stored after it is
            // not used. The value itself goes into the prompt, as the primitive node gets no entry
            // there.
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
            // A reroute passes on its first input, so the search goes on with that input's link.
            // One without inputs feeds nothing.
            if (inputs && inputs->is_array() && !inputs->empty()) {
                return resolve((*inputs)[0].value("link", Json()), depth + 1);
            }
            return {};
        }
        if (mode == MODE_BYPASSED) {
            return pass_through(source, link->second, depth);
        }
        // A node that will run ends the search. Its id and the link's own slot form the reference
        // in the prompt.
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
        // The type that the node declares for the output goes before the type stored in the link,
        // which may be empty in short links.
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
        // The input at the output's own position is tried first. For output slot 0 of type CLIP
        // and the inputs MODEL and CLIP, position 0 does not match, and the scan that follows
        // finds input 1. Testing one index twice changes nothing, since it gives the same answer.
        if (link.origin_slot >= 0 && static_cast<std::size_t>(link.origin_slot) < inputs->size()) {
            candidates.push_back(static_cast<std::size_t>(link.origin_slot));
        }
        for (std::size_t i = 0; i < inputs->size(); ++i) {
            candidates.push_back(i);
        }
        for (const std::size_t i : candidates) {
            const Json& input = (*inputs)[i];
            if (types_match(text_member(input, "type"), wanted)) {
                // The first matching input is final: if it is unconnected or leads to a muted
                // node, the result is nothing and later inputs of the same type are not tried.
                return resolve(input.value("link", Json()), depth + 1);
            }
        }
        return {};
    }

    // Walks the declared inputs in editor order with `next` as a cursor over the stored widget
    // values. The values [42, "randomize", 20] for a seed and a step count give seed 42, skip
    // "randomize" as the seed's control value, and give the step count 20. Inputs the definition
    // does not declare are added at the end if they are linked.
    Json inputs_of(const Json& node, const Json& definition) const
    {
        Json inputs = Json::object();
        const Json* values = member(node, "widgets_values");
        std::size_t next = 0;
        std::set<std::string> done;
        bool upload_pending = false;
        for (const InputSpec& spec : input_specs(definition)) {
            // The upload button's value lies between the required and the optional widgets, so it
            // is skipped on reaching the first optional input. Otherwise that input would receive
            // the button's value.
            if (upload_pending && !spec.required) {
                skip_upload_value(values, next);
                upload_pending = false;
            }
            std::optional<Json> value;
            if (is_widget(spec) && values) {
                if (values->is_array()) {
                    if (next < values->size()) {
                        // The value is taken, and the cursor moved, even when a link turns out to
                        // feed this input. The editor still stores a value for a converted widget,
                        // and leaving it unread would shift all the later ones.
                        value = (*values)[next++];
                    }
                    // The next value is skipped only if it looks like a run control. A workflow
                    // saved without one keeps its next value for the next widget.
                    if (is_seed_like(spec) && next < values->size() && is_control_value((*values)[next])) {
                        ++next;
                    }
                    upload_pending = upload_pending || flag(spec.options, "image_upload");
                } else if (values->is_object() && values->contains(spec.name)) {
                    // Values stored as an object are found by name, so the cursor stays where it
                    // is and there are no control or upload values to skip.
                    value = (*values)[spec.name];
                }
            }
            done.insert(spec.name);
            const Json* input = node_input(node, spec.name);
            // A link goes before the stored widget value. If it resolves to nothing, the input is
            // left out altogether; the stored value is not used in its place.
            if (input && !input->value("link", Json()).is_null()) {
                put_source(inputs, spec.name, resolve((*input)["link"]));
            } else if (value) {
                inputs[spec.name] = *value;
            } else if (is_widget(spec)) {
                // A widget the node type gained after the workflow was saved:
                // the editor gives it its default.
                if (auto fallback = default_value(spec)) {
                    inputs[spec.name] = std::move(*fallback);
                }
            }
        }
        if (upload_pending) {
            skip_upload_value(values, next);
        }
        // Inputs a node adds for itself (numbered image inputs and the like).
        if (const Json* listed = member(node, "inputs"); listed && listed->is_array()) {
            for (const Json& input : *listed) {
                const std::string name = text_member(input, "name");
                // Names in `done` were handled with the definition, so only undeclared inputs get
                // here. Those without a link are passed over, as there is no spec to tell what
                // their value would be.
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
        // Nothing moves when the values are missing, stored by name or already used up.
        if (values && values->is_array() && next < values->size()) {
            ++next;
        }
    }

    static void put_source(Json& inputs, const std::string& name, const Source& source)
    {
        // A link becomes [node id, output slot], for example ["5", 0], which is the shape
        // is_api_link() looks for later. A Source of kind nothing adds no key at all, so the
        // server does not see a null.
        if (source.kind == Source::Kind::link) {
            inputs[name] = Json::array({source.node, source.slot});
        } else if (source.kind == Source::Kind::value) {
            inputs[name] = source.value;
        }
        // An input fed only by muted nodes is left out, as the editor does.
    }

    // A reference and not a copy: the caller's definitions must stay alive as long as the
    // Converter.
    const Json& object_info_;
    std::map<std::string, const Json*> nodes_;
    // Keeps the document's order, which the map above loses by sorting its ids as text ("10"
    // before "2").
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
    // Maps each subgraph's id to its name, because a node refers to its subgraph by using that id
    // as its type.
    std::map<std::string, std::string> names;
    for (const Json& subgraph : *subgraphs) {
        const std::string id = id_text(subgraph.value("id", Json()));
        if (!id.empty()) {
            names[id] = text_member(subgraph, "name");
        }
    }
    for (const Json& node : document["nodes"]) {
        const auto found = names.find(text_member(node, "type"));
        // A definition that no node uses does no harm, and a muted node would be dropped anyway. A
        // bypassed subgraph node is still refused, as only muting is exempt here.
        if (found == names.end() || node_mode(node) == MODE_MUTED) {
            continue;
        }
        // An unnamed subgraph is shown by its id, so the message always has something to look for.
        const std::string name = found->second.empty() ? found->first : found->second;
        throw WorkflowConversionError("The workflow places nodes in a subgraph (\"" + name +
                                      "\"), which Quillmore cannot send to ComfyUI. Unpack the subgraph in "
                                      "ComfyUI's editor and save the workflow again.");
    }
}

// The group-node definition that a node's type names ("workflow/NAME" or
// "workflow>NAME"), or nothing.
const Json* group_definition(const Json& document, const std::string& type)
{
    std::string name;
    for (const std::string_view prefix : {"workflow/", "workflow>"}) {
        // At least one character must follow the prefix: "workflow/Upscale" gives "Upscale", while
        // "workflow/" alone names no group.
        if (type.size() > prefix.size() && type.compare(0, prefix.size(), prefix) == 0) {
            name = type.substr(prefix.size());
        }
    }
    if (name.empty()) {
        return nullptr;
    }
    const Json* extra = member(document, "extra");
    const Json* groups = extra ? member(*extra, "groupNodes") : nullptr;
    const Json* group = groups ? member(*groups, name.c_str()) : nullptr;
    // A group counts only with an array of inner nodes. Otherwise the node is left as it is and
    // later handled like any other node type. The member() test comes before the [] access because
    // a const object must contain the key that [] reads.
    return group && group->is_object() && member(*group, "nodes") && (*group)["nodes"].is_array() ? group : nullptr;
}

// -1 stands for no usable slot. Callers either test for negative numbers or look the slot up in a
// map that starts at 0.
long long slot_number(const Json& value) { return value.is_number() ? value.get<long long>() : -1; }

// How many outputs an inner node of a group has: its type's, or the ones the
// workflow saved when the server does not know the type.
std::size_t output_count(const Json& node, const Json& object_info)
{
    // The server's definition goes before the saved outputs, since this count decides how the
    // group's output slots are numbered. A wrong count for one inner node would shift the slots of
    // the nodes behind it.
    const Json* definition = member(object_info, text_member(node, "type").c_str());
    if (const Json* outputs = definition ? member(*definition, "output") : nullptr; outputs && outputs->is_array()) {
        return outputs->size();
    }
    const Json* outputs = member(node, "outputs");
    return outputs && outputs->is_array() ? outputs->size() : 0;
}

// Group nodes as the editor sends them: each replaced by its inner nodes
// with ids "<group id>:<inner index>", the group's widget values handed to
// them in order, its input slots to the inner inputs that no inner link
// feeds, and its output slots to the inner outputs in order.
Json expand_group_nodes(const Json& document, const Json& object_info)
{
    // Most of the work is skipped for a workflow without group nodes, which is returned as an
    // unchanged copy.
    bool any = false;
    for (const Json& node : document["nodes"]) {
        any = any || group_definition(document, text_member(node, "type")) != nullptr;
    }
    if (!any) {
        return document;
    }
    Json expanded = document;
    Json nodes = Json::array();
    // Starts as a copy of the document's links; each group then adds its inner links and redirects
    // those that leave it. The list is shared by all groups, so one group can feed another.
    Json links = document.contains("links") && document["links"].is_array() ? document["links"] : Json::array();
    for (const Json& node : document["nodes"]) {
        const Json* group = group_definition(document, text_member(node, "type"));
        if (!group) {
            nodes.push_back(node);
            continue;
        }
        const std::string group_id = id_text(node.value("id", Json()));
        const Json& inner = (*group)["nodes"];
        std::vector<Json> made;
        for (const Json& source : inner) {
            Json copy = source;
            // The size before the push is the inner index, so the third inner node of group 12
            // gets the id "12:2". Its position in `made` stays equal to that index, which the
            // inner links rely on.
            copy["id"] = group_id + ":" + std::to_string(made.size());
            // A muted or bypassed group hands its mode to all its inner nodes, replacing their
            // own. In any other mode the inner nodes keep the mode saved in the definition.
            if (const long long mode = node_mode(node); mode == MODE_MUTED || mode == MODE_BYPASSED) {
                copy["mode"] = mode;
            }
            if (copy.contains("inputs") && copy["inputs"].is_array()) {
                for (Json& input : copy["inputs"]) {
                    if (input.is_object()) {
                        // Link ids saved in the group's definition would be looked up among the
                        // document's links and could hit an unrelated one. They are cleared here
                        // and set again from the inner links and the outer inputs.
                        input["link"] = nullptr;
                    }
                }
            }
            made.push_back(std::move(copy));
        }
        // Links inside the group.
        std::set<std::pair<long long, long long>> fed;
        if (const Json* inner_links = member(*group, "links"); inner_links && inner_links->is_array()) {
            std::size_t count = 0;
            // Inner links name nodes by their index in the group: origin index, origin slot,
            // target index, target slot, and the type as sixth element. Entries that are too short
            // or point outside the group are passed over.
            for (const Json& link : *inner_links) {
                if (!link.is_array() || link.size() < 4) {
                    continue;
                }
                const long long origin = slot_number(link[0]);
                const long long target = slot_number(link[2]);
                const long long target_slot = slot_number(link[3]);
                if (origin < 0 || target < 0 || static_cast<std::size_t>(origin) >= made.size() ||
                    static_cast<std::size_t>(target) >= made.size() || target_slot < 0) {
                    continue;
                }
                // On a node without inputs, [] adds a null member here, and the array test below
                // then skips the link.
                Json& inputs = made[static_cast<std::size_t>(target)]["inputs"];
                if (!inputs.is_array() || static_cast<std::size_t>(target_slot) >= inputs.size()) {
                    continue;
                }
                // The text id, such as "12:link0", cannot be confused with the plain numeric ids
                // of the document's own links. The counter rises only for links that are really
                // made.
                const std::string id = group_id + ":link" + std::to_string(count++);
                inputs[static_cast<std::size_t>(target_slot)]["link"] = id;
                fed.insert({target, target_slot});
                // Without a saved type the link gets "*", so it matches any input when a bypassed
                // node has to be passed through.
                const Json type = link.size() > 5 ? link[5] : Json("*");
                // The new link has the six-element form that Converter::read_link reads, with the
                // inner ids in place of the indexes.
                links.push_back(Json::array({id, made[static_cast<std::size_t>(origin)]["id"], slot_number(link[1]),
                                             made[static_cast<std::size_t>(target)]["id"], target_slot, type}));
            }
        }
        // The group's input slots, in order: per inner node, its link inputs
        // that no inner link feeds, then its converted widgets likewise.
        std::vector<std::pair<std::size_t, std::size_t>> open_inputs;
        for (std::size_t i = 0; i < made.size(); ++i) {
            const Json& inputs = made[i]["inputs"];
            if (!inputs.is_array()) {
                continue;
            }
            for (const bool widgets : {false, true}) {
                for (std::size_t slot = 0; slot < inputs.size(); ++slot) {
                    const bool is_widget = member(inputs[slot], "widget") != nullptr;
                    // A slot recorded in `fed` already has its source inside the group, so it is
                    // not offered to the outside and takes no place in the list.
                    if (is_widget == widgets &&
                        fed.count({static_cast<long long>(i), static_cast<long long>(slot)}) == 0) {
                        open_inputs.emplace_back(i, slot);
                    }
                }
            }
        }
        if (const Json* outer = member(node, "inputs"); outer && outer->is_array()) {
            std::vector<const Json*> slots;
            std::vector<const Json*> widgets;
            for (const Json& input : *outer) {
                (member(input, "widget") ? widgets : slots).push_back(&input);
            }
            slots.insert(slots.end(), widgets.begin(), widgets.end());
            for (std::size_t k = 0; k < slots.size() && k < open_inputs.size(); ++k) {
                const auto [index, slot] = open_inputs[k];
                // The inner input takes over the outer link's id, so the link entry itself need
                // not change on this side. An unconnected outer input hands on null.
                made[index]["inputs"][slot]["link"] = slots[k]->value("link", Json());
            }
        }
        // The group's widget values, handed on node by node.
        const Json* values = member(node, "widgets_values");
        // One cursor runs through all the inner nodes. With two stored values in the first node
        // and three in the second, the first takes the group's values 0 and 1 and the second takes
        // 2 to 4. If the group has fewer values, the rest keep what the definition saved.
        std::size_t next = 0;
        for (Json& copy : made) {
            // An inner node without an array of values takes none from the group, so the cursor
            // stays put for the next one.
            Json* own = copy.contains("widgets_values") ? &copy["widgets_values"] : nullptr;
            if (!own || !own->is_array() || !values || !values->is_array()) {
                continue;
            }
            for (Json& value : *own) {
                if (next < values->size()) {
                    value = (*values)[next++];
                }
            }
        }
        // The group's output slots: every inner output in order.
        std::map<long long, std::pair<std::string, long long>> outputs;
        // Numbers the outputs across the inner nodes. If the nodes of group 12 have three outputs
        // and one, slots 0 to 2 lead to "12:0" and slot 3 leads to output 0 of "12:1".
        long long slot = 0;
        for (const Json& copy : made) {
            const std::size_t count = output_count(copy, object_info);
            for (std::size_t j = 0; j < count; ++j) {
                outputs[slot++] = {id_text(copy["id"]), static_cast<long long>(j)};
            }
        }
        // Links that start at the group now start at the inner node behind that slot, in both
        // stored link forms. Only the origin is changed, as the Converter does not read targets. A
        // slot without an inner output keeps the group's id, which no longer belongs to a node, so
        // the link resolves to nothing.
        for (Json& link : links) {
            if (link.is_array() && link.size() >= 5 && id_text(link[1]) == group_id) {
                const auto found = outputs.find(slot_number(link[2]));
                if (found != outputs.end()) {
                    link[1] = found->second.first;
                    link[2] = found->second.second;
                }
            } else if (link.is_object() && id_text(link.value("origin_id", Json())) == group_id) {
                const auto found = outputs.find(slot_number(link.value("origin_slot", Json())));
                if (found != outputs.end()) {
                    link["origin_id"] = found->second.first;
                    link["origin_slot"] = found->second.second;
                }
            }
        }
        for (Json& copy : made) {
            // The inner nodes go where the group stood, so the order of the surrounding nodes is
            // kept.
            nodes.push_back(std::move(copy));
        }
    }
    expanded["nodes"] = std::move(nodes);
    expanded["links"] = std::move(links);
    return expanded;
}

}  // namespace

bool is_node_list_workflow(const Json& document)
{
    // The functions that read document["nodes"] directly depend on this test having passed.
    const Json* nodes = member(document, "nodes");
    return nodes && nodes->is_array();
}

Json workflow_to_api(const Json& document, const Json& object_info)
{
    // This check has to come first, because the steps below read the node list without testing for
    // it.
    if (!is_node_list_workflow(document)) {
        throw WorkflowConversionError("The workflow has no list of nodes.");
    }
    refuse_subgraphs(document);
    // The expanded document needs a name of its own: the Converter keeps pointers into it until
    // convert() returns.
    const Json expanded = expand_group_nodes(document, object_info);
    return Converter(expanded, object_info).convert();
}

namespace {

// Nodes of the finished prompt carry their type as "class_type", unlike the "type" of the editor's
// nodes. An unknown type gives nullptr.
const Json* definition_of(const Json& object_info, const Json& node)
{
    const std::string type = text_member(node, "class_type");
    const Json* definition = member(object_info, type.c_str());
    return definition && definition->is_object() ? definition : nullptr;
}

// The inputs a definition declares, required then optional: name -> spec.
std::vector<std::pair<std::string, const Json*>> declared_inputs(const Json& definition)
{
    // The pointers lead into the definition, which must outlive the list. input_order is not
    // needed here because values in the prompt are found by name, not by position.
    std::vector<std::pair<std::string, const Json*>> found;
    const Json* input = member(definition, "input");
    for (const char* group : {"required", "optional"}) {
        const Json* entries = input ? member(*input, group) : nullptr;
        if (entries && entries->is_object()) {
            for (auto it = entries->begin(); it != entries->end(); ++it) {
                found.emplace_back(it.key(), &*it);
            }
        }
    }
    return found;
}

// ["INT", {...}] gives "INT", while a spec whose first element is a list of choices gives "COMBO".
// A bare text spec is its own type.
std::string spec_type(const Json& spec)
{
    const Json& type = spec.is_array() && !spec.empty() ? spec[0] : spec;
    return type.is_string() ? type.get<std::string>() : std::string("COMBO");
}

// The multi-line text inputs of a text-encode node that hold text here.
std::vector<std::string> prompt_inputs(const Json& node, const Json* definition)
{
    // Any node type that declares a multi-line STRING qualifies, whatever its name. An input fed
    // by a link does not count, because its value is an array and writing text over it would cut
    // the connection. An empty result means that the node is no place for a prompt.
    std::vector<std::string> names;
    const Json* inputs = member(node, "inputs");
    if (!definition || !inputs || !inputs->is_object()) {
        return names;
    }
    for (const auto& [name, spec] : declared_inputs(*definition)) {
        const Json* options = spec->is_array() && spec->size() > 1 ? &(*spec)[1] : nullptr;
        if (spec_type(*spec) == "STRING" && options && flag(*options, "multiline")) {
            if (const Json* value = member(*inputs, name.c_str()); value && value->is_string()) {
                names.push_back(name);
            }
        }
    }
    return names;
}

bool is_api_link(const Json& value)
{
    // Tells a link such as ["5", 0] from a plain value. The length and both element types are
    // tested because an input's value may itself be an array.
    return value.is_array() && value.size() == 2 && (value[0].is_string() || value[0].is_number()) &&
           value[1].is_number_integer();
}

std::string describe_node(const std::string& id, const Json& node)
{
    return "node " + id + " (" + text_member(node, "class_type") + ")";
}

// Searches the finished prompt backwards along its links. It holds references to the prompt and
// the definitions, so both must outlive it, and pointers it returns lead into the prompt.
class ValueRouter {
public:
    ValueRouter(Json& api, const Json& object_info) : api_(api), object_info_(object_info) {}

    // The nodes a link leads back to that `accept` takes, passing through
    // nodes that hand on an input of the output's name or its only input of
    // the output's type.
    template <class Accept>
    void follow(const Json& link, const Accept& accept, std::vector<std::string>& found, std::size_t depth = 0) const
    {
        // The fixed depth ends the search in a prompt whose links form a circle. A widget value in
        // place of a link ends it as well.
        if (!is_api_link(link) || depth > 64) {
            return;
        }
        const std::string id = id_text(link[0]);
        // contains() has to come before [], which on this non-const object would add an entry for
        // an unknown id.
        if (!api_.contains(id) || !api_[id].is_object()) {
            return;
        }
        const Json& node = api_[id];
        // The search stops at the first node accepted, so nodes further back on the same path are
        // not changed. The list holds an id once even when several links lead to it.
        if (accept(id, node)) {
            if (std::find(found.begin(), found.end(), id) == found.end()) {
                found.push_back(id);
            }
            return;
        }
        const Json* definition = definition_of(object_info_, node);
        const Json* inputs = member(node, "inputs");
        if (!definition || !inputs || !inputs->is_object()) {
            return;
        }
        // A negative slot is read as 0, so the cast to an unsigned index cannot produce a huge
        // number.
        const auto slot = static_cast<std::size_t>(std::max<long long>(0, link[1].get<long long>()));
        const Json* names = member(*definition, "output_name");
        const Json* types = member(*definition, "output");
        const std::string name = names && names->is_array() && slot < names->size() && (*names)[slot].is_string()
                                     ? lower_name((*names)[slot].get<std::string>())
                                     : std::string();
        const std::string type = types && types->is_array() && slot < types->size() && (*types)[slot].is_string()
                                     ? (*types)[slot].get<std::string>()
                                     : std::string();
        // The name match keeps the two prompts apart in nodes that handle both. For a node with
        // the outputs "positive" and "negative", a link from slot 1 goes on with its input
        // "negative", although both inputs have the same type.
        if (const Json* same = name.empty() ? nullptr : member(*inputs, name.c_str()); same && is_api_link(*same)) {
            follow(*same, accept, found, depth + 1);
            return;
        }
        std::vector<const Json*> typed;
        for (const auto& [input_name, spec] : declared_inputs(*definition)) {
            const Json* value = member(*inputs, input_name.c_str());
            if (value && is_api_link(*value) && !type.empty() && spec_type(*spec) == type) {
                typed.push_back(value);
            }
        }
        // With two or more linked inputs of the type it is unclear which one carries on the path,
        // so the search ends here without a result.
        if (typed.size() == 1) {
            follow(*typed[0], accept, found, depth + 1);
        }
    }

    // The nodes whose input `name` is a link, in the prompt's order.
    std::vector<const Json*> links_named(const std::string& name) const
    {
        // The pointers lead into the prompt, so callers finish following them before they write
        // new values.
        std::vector<const Json*> found;
        for (auto it = api_.begin(); it != api_.end(); ++it) {
            const Json* inputs = member(*it, "inputs");
            const Json* value = inputs ? member(*inputs, name.c_str()) : nullptr;
            if (value && is_api_link(*value)) {
                found.push_back(value);
            }
        }
        return found;
    }

    const Json* definition(const Json& node) const { return definition_of(object_info_, node); }
    Json& api() { return api_; }

private:
    static std::string lower_name(std::string text)
    {
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return text;
    }

    Json& api_;
    const Json& object_info_;
};

}  // namespace

// Changes `api` in place and returns a message for each value placed or left over. All target
// nodes for the texts are chosen before the first text is written. An empty text or a size of 0
// means that the workflow's own value stays.
ValueRouting route_workflow_values(Json& api, const Json& object_info, const WorkflowValues& values)
{
    ValueRouting routing;
    if (!api.is_object()) {
        return routing;
    }
    ValueRouter router(api, object_info);
    // A node counts as an encoder if it has at least one text input that a prompt could be written
    // to.
    const auto is_encoder = [&router](const std::string&, const Json& node) {
        return !prompt_inputs(node, router.definition(node)).empty();
    };
    const auto title_of = [](const Json& node) {
        std::string title = text_member(node.value("_meta", Json()), "title");
        for (char& c : title) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return title;
    };
    // Encoders by title: the negative rule first, as for the saved form.
    std::vector<std::string> titled_negative;
    std::vector<std::string> titled_positive;
    for (auto it = api.begin(); it != api.end(); ++it) {
        if (!it->is_object() || !is_encoder(it.key(), *it)) {
            continue;
        }
        const std::string title = title_of(*it);
        // A title that contains both words counts as negative, because this test comes first.
        // Titles were lower-cased, so "Negative Prompt" matches too.
        if (title.find("negative") != std::string::npos) {
            titled_negative.push_back(it.key());
        } else if (title.find("positive") != std::string::npos) {
            titled_positive.push_back(it.key());
        }
    }
    // Titles go before links, separately for each side. With a titled positive encoder and no
    // titled negative one, only the negative side is searched along the links.
    std::vector<std::string> positive_nodes = titled_positive;
    std::vector<std::string> negative_nodes = titled_negative;
    const bool positive_by_title = !titled_positive.empty();
    const bool negative_by_title = !titled_negative.empty();
    if (!positive_by_title) {
        for (const Json* link : router.links_named("positive")) {
            router.follow(*link, is_encoder, positive_nodes);
        }
    }
    if (!negative_by_title) {
        // The nodes found are collected apart and then checked against the positive ones, so
        // positive_nodes has to be complete by now.
        std::vector<std::string> reached;
        for (const Json* link : router.links_named("negative")) {
            router.follow(*link, is_encoder, reached);
        }
        for (const std::string& id : reached) {
            // An encoder that feeds both (a zeroed negative) keeps the
            // positive prompt.
            if (std::find(positive_nodes.begin(), positive_nodes.end(), id) == positive_nodes.end() &&
                std::find(titled_negative.begin(), titled_negative.end(), id) == titled_negative.end()) {
                negative_nodes.push_back(id);
            }
        }
    }
    const auto place_text = [&](const char* label, const std::string& text, const std::vector<std::string>& ids,
                                bool by_title) {
        // No text means nothing to place, so the workflow's own prompt stays and no message is
        // added.
        if (text.empty()) {
            return;
        }
        if (ids.empty()) {
            routing.unplaced.push_back(std::string("The ") + label + " prompt reaches no node of the workflow.");
            return;
        }
        for (const std::string& id : ids) {
            Json& node = api[id];
            // The names are copies, so writing to the node during the loop is harmless. An encoder
            // with several multi-line text inputs gets the same text in each of them.
            for (const std::string& name : prompt_inputs(node, router.definition(node))) {
                node["inputs"][name] = text;
            }
            // Builds a message such as "Positive prompt set in node 6 (...) by its title". Only
            // the first letter is raised by arithmetic, so a label has to start with a lower-case
            // ASCII letter.
            routing.placed.push_back(std::string(1, static_cast<char>(label[0] - 'a' + 'A')) + (label + 1) +
                                     " prompt set in " + describe_node(id, node) +
                                     (by_title ? " by its title" : " that feeds the sampler"));
        }
    };
    place_text("positive", values.positive, positive_nodes, positive_by_title);
    place_text("negative", values.negative, negative_nodes, negative_by_title);

    if (values.width != 0 || values.height != 0) {
        // Accepts a node only if width and height are both plain numbers. If either one is a link,
        // the search goes on behind the node, so that the connection is not overwritten.
        const auto has_size = [](const std::string&, const Json& node) {
            const Json* inputs = member(node, "inputs");
            if (!inputs || !inputs->is_object()) {
                return false;
            }
            const Json* width = member(*inputs, "width");
            const Json* height = member(*inputs, "height");
            return width && height && width->is_number() && height->is_number();
        };
        std::vector<std::string> sized;
        // The search starts at the inputs named "latent_image" and goes back to the nodes that
        // hold the size. A node with a width and height elsewhere in the workflow is left alone.
        for (const Json* link : router.links_named("latent_image")) {
            router.follow(*link, has_size, sized);
        }
        const std::string size = std::to_string(values.width) + " x " + std::to_string(values.height);
        if (sized.empty()) {
            routing.unplaced.push_back("The size " + size + " reaches no node of the workflow.");
        }
        for (const std::string& id : sized) {
            Json& inputs = api[id]["inputs"];
            // Each side is set on its own: 0 x 768 changes the height and keeps the workflow's
            // width.
            if (values.width != 0) {
                inputs["width"] = values.width;
            }
            if (values.height != 0) {
                inputs["height"] = values.height;
            }
            routing.placed.push_back("Size " + size + " set in " + describe_node(id, api[id]));
        }
    }
    return routing;
}

}  // namespace qmr
