/*
 * Supplies the scenario picker and the workflow search with their lists, and fills in sizes a
 * project lacks. The two listing functions collect candidates first and then settle their order or
 * drop repeats. File system errors go into error codes, so a missing or unreadable folder shortens
 * a list instead of raising an exception. The functions share no state and can be called in any
 * order.
 */
#include "core/scenarios/scenario_library.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "core/base/platform.h"
#include "core/base/text.h"
#include "core/scenarios/scenario.h"

namespace qmr {

namespace fs = std::filesystem;

void apply_default_dimensions(ScenarioProject& project)
{
    // Width has to be settled before height. A saved 1536 x 1536 first becomes 1080 x 1536 here,
    // and that pair is what the height test below recognises, giving 1080 x 768. With the steps
    // swapped the height would stay 1536.
    if (project.width == 0 || (project.width == 1536 && project.height == 1536)) {
        project.width = DEFAULT_SCENARIO_WIDTH;
    }
    if (project.height == 0 || (project.width == 1080 && project.height == 1536)) {
        project.height = DEFAULT_SCENARIO_HEIGHT;
    }
    if (project.frame_count == 0) {
        project.frame_count = DEFAULT_SCENARIO_FRAME_COUNT;
    }
}

std::vector<std::string> workflow_folders(const std::vector<std::string>& extra, const fs::path& shipped,
                                          const std::string& comfy_root)
{
    std::vector<fs::path> candidates;
    for (const std::string& folder : extra) {
        candidates.push_back(platform::path_of_utf8(folder));
    }
    std::error_code error;
    if (fs::is_directory(shipped, error)) {
        candidates.push_back(shipped);
    }
    if (!comfy_root.empty()) {
        const fs::path root = platform::path_of_utf8(comfy_root);
        candidates.push_back(root / "user" / "default" / "workflows");
        candidates.push_back(root / "user" / "workflows");
        candidates.push_back(root / "workflows");
        for (fs::directory_iterator it(root / "custom_nodes", error), end; !error && it != end; it.increment(error)) {
            const fs::path workflows = it->path() / "workflows";
            std::error_code ignored;
            if (it->is_directory(ignored) && fs::is_directory(workflows, ignored)) {
                candidates.push_back(workflows);
            }
        }
    }
    std::vector<std::string> folders;
    std::set<std::string> seen;
    for (const fs::path& candidate : candidates) {
        // Only the comparison key is normalised and lower-cased; the list keeps the first spelling
        // found, so a user's own folder wins over a later duplicate.
        if (seen.insert(lower_ascii(platform::utf8_of(candidate.lexically_normal()))).second) {
            folders.push_back(platform::utf8_of(candidate));
        }
    }
    return folders;
}

std::vector<SavedScenario> list_saved_scenarios(const fs::path& folder)
{
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        const fs::path& path = it->path();
        if (it->is_regular_file(ignored) && path.extension() == ".json" && path.filename() != SCENARIO_DRAFT_FILE) {
            files.push_back(path);
        }
    }
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return lower_ascii(platform::utf8_of(a.filename())) < lower_ascii(platform::utf8_of(b.filename()));
    });
    std::vector<SavedScenario> saved;
    saved.reserve(files.size());
    for (const fs::path& file : files) {
        std::string shown;
        try {
            shown = load_scenario(file).name;
        } catch (const std::exception&) {
            // A file that fails to load stays in the list under its stem, so one damaged scenario
            // neither hides itself nor stops the others from being listed.
            shown = platform::utf8_of(file.stem());
        }
        saved.push_back({file, std::move(shown)});
    }
    return saved;
}

}  // namespace qmr
