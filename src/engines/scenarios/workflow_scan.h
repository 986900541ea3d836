#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/scenarios/workflows.h"

namespace qmr {

class SettingsStore;

// Where the Scenarios tab looks for workflows, from the settings: the
// ComfyUI root ("settings" / "comfyui_root"), the extra folders
// ("scenarios" / "workflow_folders", searched first) and the shipped ones.
struct WorkflowSearch {
    std::string comfy_root;
    std::vector<std::string> extra;
    std::filesystem::path shipped;
};

WorkflowSearch workflow_search(const SettingsStore& settings);

// What the search found, with the log lines of the provisioning done first.
struct WorkflowScan {
    std::vector<std::string> log;
    std::vector<WorkflowInfo> workflows;
};

// Provisions the bundled assets into the ComfyUI root (when one is set), then
// reads every JSON file of the workflow folders for the compatible ones.
// Copies files and reads the disk: call it off the interface thread.
WorkflowScan scan_workflows(const WorkflowSearch& search);

}  // namespace qmr
