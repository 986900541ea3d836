/*
 * Collects the workflow folders from the settings, then provisions assets and lists the workflows
 * found. The settings are read only in the first step, whose result holds plain copies, so the
 * scan can run on another thread without touching the SettingsStore.
 */
#include "engines/scenarios/workflow_scan.h"

#include "core/comfyui/assets.h"
#include "core/config/resources.h"
#include "core/config/settings.h"
#include "core/scenarios/scenario_library.h"

namespace qmr {

namespace {

// The separator is added only once the text is non-empty: "a" and "b" with ", " give "a, b", while
// an empty first part leaves no leading separator.
std::string joined_with(const std::vector<std::string>& parts, const std::string& separator)
{
    std::string joined;
    for (const std::string& part : parts) {
        joined += (joined.empty() ? "" : separator) + part;
    }
    return joined;
}

}  // namespace

WorkflowSearch workflow_search(const SettingsStore& settings)
{
    WorkflowSearch search;
    search.comfy_root = settings.get_string("settings", "comfyui_root", "");
    const Json configured = settings.get("scenarios", "workflow_folders", Json::array());
    if (configured.is_array()) {
        for (const Json& folder : configured) {
            // The type check must come first, since get<std::string>() throws on other types; a
            // bad entry is skipped and the rest are kept.
            if (folder.is_string() && !folder.get<std::string>().empty()) {
                search.extra.push_back(folder.get<std::string>());
            }
        }
    }
    search.shipped = ResourceLocator().comfyui_workflows_dir();
    return search;
}

WorkflowScan scan_workflows(const WorkflowSearch& search)
{
    WorkflowScan scan;
    if (!search.comfy_root.empty()) {
        const ProvisionResult provisioned = provision_wan22_assets(search.comfy_root);
        if (!provisioned.installed.empty()) {
            scan.log.push_back("Installed QMR WAN 2.2 assets: " + std::to_string(provisioned.installed.size()));
        }
        // Missing assets and reported errors only add log lines; discovery still runs.
        if (!provisioned.missing_bundled.empty()) {
            scan.log.push_back("Bundled assets unavailable: " + joined_with(provisioned.missing_bundled, ", "));
        }
        if (!provisioned.errors.empty()) {
            scan.log.push_back("Could not provision QMR assets: " + joined_with(provisioned.errors, "; "));
        }
    }
    scan.workflows = discover_compatible_workflows(workflow_folders(search.extra, search.shipped, search.comfy_root));
    return scan;
}

}  // namespace qmr
