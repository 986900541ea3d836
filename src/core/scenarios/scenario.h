#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config/json_io.h"

namespace qmr {

inline constexpr const char* UNTITLED_SCENARIO = "Untitled Scenario";
inline constexpr int SCENARIO_SCHEMA_VERSION = 2;
inline constexpr int DEFAULT_FRAME_COUNT = 101;

// A fresh event id: "event_" and the local time to the microsecond.
std::string new_event_id();

// Which settings a dependent event takes from the event directly above it.
// Its stored values are then that event's (brought up to date on every edit
// and on reading), so that a reader that knows nothing of this renders the
// same; what it does not follow is its own.
struct SourceFollowing {
    bool workflow = false;
    bool positive_prompt = false;
    bool negative_prompt = false;

    bool operator==(const SourceFollowing&) const = default;
};

inline constexpr SourceFollowing FOLLOWS_EVERYTHING{true, true, true};

struct ScenarioEvent {
    std::string id = new_event_id();
    std::string image_path;
    bool use_previous_last_frame = false;
    std::string source_event_id;
    std::string workflow_path;
    std::string positive_prompt;
    std::string negative_prompt;
    long long width = 0;
    long long height = 0;
    bool auto_join = false;
    std::string notes;
    // For a dependent event; written as "follows_source", the names of the
    // members it takes from the event above.
    SourceFollowing follows;

    Json to_dict() const;
    static ScenarioEvent from_dict(const Json& object);
};

struct ScenarioProject {
    std::string name = UNTITLED_SCENARIO;
    long long width = 0;
    long long height = 0;
    long long frame_count = DEFAULT_FRAME_COUNT;
    std::vector<std::string> image_folders;
    std::vector<std::string> selected_source_images;
    std::vector<ScenarioEvent> events;
    bool run_encode_after = false;
    std::string current_path;
    Json metadata = Json::object();

    // The file form, with "current_path" as held and "saved_at" now.
    Json to_dict() const;
    // Tolerant reading: unknown members are dropped, odd sizes read as 0.
    static ScenarioProject from_dict(const Json& object);
};

// Sizes: a whole number in 64..8192, else 0. Frame counts: 1..1000, else 101.
long long as_dimension(const Json& value);
long long as_frame_count(const Json& value);

// A document in the scenario file text form: the house JSON format, the
// system's own line ends, one final line end.
std::string scenario_file_text(const Json& document);

// Writes the project to `target` (else its current path, else a new file in
// the scenarios folder named after it) and makes that its current path.
std::filesystem::path save_scenario(ScenarioProject& project,
                                    const std::optional<std::filesystem::path>& target = std::nullopt);

// Reads a scenario file; its current path becomes `path` as given. Throws
// std::runtime_error for a path that is not a regular file, JsonError for
// text that is not UTF-8 or not JSON (placed by line and column, never
// quoted) and std::invalid_argument for JSON that is not an object.
ScenarioProject load_scenario(const std::filesystem::path& path);

// A free file in the scenarios folder named after the scenario; the name
// loses path separators and characters files cannot carry.
std::filesystem::path default_scenario_path(const std::string& name);

int event_index(const std::vector<ScenarioEvent>& events, const std::string& id);

// The span of the group that `id` heads; nothing for a dependent or unknown id.
std::optional<std::pair<int, int>> group_index_span(const std::vector<ScenarioEvent>& events, const std::string& id);

// One message per dependent event that is not right below its source.
std::vector<std::string> validate_event_structure(const std::vector<ScenarioEvent>& events);

// The images directly inside the folders, each file once.
std::vector<std::filesystem::path> list_scenario_images(const std::vector<std::string>& folders);

// Gives every dependent event the settings it follows from the event
// directly above it, top to bottom, so that a chain follows its head.
void resolve_source_following(std::vector<ScenarioEvent>& events);

// The project's size, else the event's own (older files).
std::pair<long long, long long> resolve_render_dimensions(const ScenarioProject& project, const ScenarioEvent& event);

}  // namespace qmr
