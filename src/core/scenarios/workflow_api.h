#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "core/config/json_io.h"

namespace qmr {

// A workflow that cannot be put into the form a ComfyUI server executes; one
// user-facing message.
class WorkflowConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True for the editor's saved form: an object with a "nodes" list.
bool is_node_list_workflow(const Json& document);

// The editor's node-list document in the API form that a ComfyUI server's
// POST /prompt executes: node id (text) -> "inputs", "class_type" and
// "_meta" {"title"}. `object_info` is the server's GET /object_info answer;
// the input order and which inputs are widgets come from it.
//
// Muted nodes are left out, bypassed nodes pass their matching input
// through, reroutes and primitive nodes are resolved to their sources, and
// notes (nodes without a definition and without links) are dropped. Throws
// WorkflowConversionError for a node type the server does not know and for
// nodes placed in subgraphs.
Json workflow_to_api(const Json& document, const Json& object_info);

// What a scenario event puts into a workflow; empty texts and zero sizes
// are left out.
struct WorkflowValues {
    std::string positive;
    std::string negative;
    long long width = 0;
    long long height = 0;
};

// Where the values went: one log line per node that took one, and one line
// per value that reached no node.
struct ValueRouting {
    std::vector<std::string> placed;
    std::vector<std::string> unplaced;
};

// Puts the prompts and the size into an API-form prompt. A prompt goes to
// the text-encode nodes titled "positive" / "negative" (the negative rule
// first); where no title matches, to the text-encode nodes that the
// samplers' and conditioning nodes' `positive` / `negative` inputs lead back
// to (a node fed to both keeps the positive prompt). The size goes to the
// nodes with width and height that the samplers' `latent_image` inputs lead
// back to (an empty latent or an image-to-video node).
ValueRouting route_workflow_values(Json& api, const Json& object_info, const WorkflowValues& values);

}  // namespace qmr
