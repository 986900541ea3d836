#pragma once

#include <stdexcept>
#include <string>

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

}  // namespace qmr
