#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config/json_io.h"
#include "core/scenarios/scenario.h"

namespace qmr {

// Folders never searched for workflows: ComfyUI's models, inputs, outputs,
// caches and package folders hold many files that are never workflows.
inline const std::vector<std::string> WORKFLOW_DISCOVERY_EXCLUDED_DIRS = {
    ".git", "cache", "temp", "output", "input", "models", "__pycache__", "node_modules"};

struct WorkflowInfo {
    std::filesystem::path path;
    std::string name;
    std::string positive_prompt;
    std::string negative_prompt;
    long long width = 0;
    long long height = 0;
    std::vector<std::string> warnings;
};

struct ChainInfo {
    std::string chain_id;
    std::vector<std::string> event_ids;
    bool auto_join = true;
};

// Every compatible workflow under the folders, in the order met; never fails
// on what the files hold or on folders it cannot read.
std::vector<WorkflowInfo> discover_compatible_workflows(const std::vector<std::string>& folders);

// The workflow's defaults, or nothing when the file is not a compatible
// workflow (unreadable, not JSON, or missing the required nodes and models).
std::optional<WorkflowInfo> inspect_workflow(const std::filesystem::path& path);

bool workflow_contains_required_identifiers(const Json& document);

// Default (positive, negative) prompts found in object members.
std::pair<std::string, std::string> extract_prompts(const Json& document);

// Default (width, height): the first plausible size members met.
std::pair<long long, long long> extract_dimensions(const Json& document);

// Runs of events where each one after the first renders from the last frame
// of the one above.
std::vector<ChainInfo> detect_last_frame_chains(const std::vector<ScenarioEvent>& events);

}  // namespace qmr
