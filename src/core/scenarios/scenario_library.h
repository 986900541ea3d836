#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qmr {

struct ScenarioProject;

inline constexpr int DEFAULT_SCENARIO_WIDTH = 1080;
inline constexpr int DEFAULT_SCENARIO_HEIGHT = 768;
inline constexpr int DEFAULT_SCENARIO_FRAME_COUNT = 101;
inline constexpr const char* SCENARIO_DRAFT_FILE = "_working_draft.json";

// The size an older version saved as its default (1536 x 1536, or 1080 x
// 1536): a scenario that still has it, or none, gets today's default.
void apply_default_dimensions(ScenarioProject& project);

// The folders searched for workflows, first to last, each once: the user's
// own, the shipped ones, then those of the ComfyUI installation (its user
// workflows and each custom node's "workflows" folder).
std::vector<std::string> workflow_folders(const std::vector<std::string>& extra, const std::filesystem::path& shipped,
                                          const std::string& comfy_root);

// One saved scenario as the picker offers it.
struct SavedScenario {
    std::filesystem::path path;
    // Its name, or its file name without ".json" when it cannot be read.
    std::string shown;
};

// The scenario files of `folder` (the working draft left out), by file name
// without regard to letter case. Reads every file: call it off the
// interface thread.
std::vector<SavedScenario> list_saved_scenarios(const std::filesystem::path& folder);

}  // namespace qmr
