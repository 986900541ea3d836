#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/cancel.h"
#include "core/config/json_io.h"
#include "core/scenarios/scenario.h"
#include "engines/jobs/job_context.h"

namespace qmr {

class SettingsStore;

struct ScenarioEventResult {
    std::string event_id;
    std::string workflow_path;
    std::string input_image_path;
    bool used_previous_last_frame = false;
    std::vector<std::string> output_files;
    std::string primary_video_path;
    std::string chain_id;
    int chain_order = 0;
    std::string joined_output_path;
    bool represented_by_joined_output = false;

    Json to_json() const;
};

struct ScenarioRunResult {
    std::string run_id;
    std::string scenario_name;
    std::string metadata_path;
    std::vector<ScenarioEventResult> event_results;
    std::vector<std::string> joined_outputs;
    bool encode_ran = false;
    // What the run did not do as asked although it finished: a prompt or
    // size that reached no node, nodes the server dropped.
    std::vector<std::string> warnings;
};

// Renders a scenario's events one after another through the local ComfyUI
// server, joins every last-frame chain and writes the run's metadata file.
class ScenarioRunner {
public:
    explicit ScenarioRunner(SettingsStore& settings);

    std::vector<std::string> validate(const ScenarioProject& project) const;
    ScenarioRunResult run(const ScenarioProject& project, const CancelFlag& cancel, const LogFn& log,
                          const ProgressFn& progress, bool dry_run = false) const;

private:
    SettingsStore& settings_;
};

// The folder Encode Merge is handed after a run: the one holding this run's
// own joined videos, or nothing when the run joined none.
std::optional<std::filesystem::path> encode_merge_folder(const ScenarioRunResult& result);

// The workflow document with the event's image, prompts, size and frame
// count written into it.
Json patch_workflow(Json document, const std::string& image_name, const ScenarioProject& project,
                    const ScenarioEvent& event);

// One line of an ffmpeg concat list for a video.
std::string concat_line(const std::filesystem::path& video);

// The scenario name as a folder name part.
std::string run_safe_name(const std::string& name);

}  // namespace qmr
