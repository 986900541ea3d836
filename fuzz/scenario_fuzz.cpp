// Feeds arbitrary bytes to the scenario reader and the workflow inspection
// as a file's text: what reads as an object must come back as a project that
// can be written again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config/json_io.h"
#include "core/scenarios/scenario.h"
#include "core/scenarios/workflows.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qmr::Json document;
    try {
        document = qmr::parse_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const qmr::JsonError&) {
        return 0;
    }
    // Workflow inspection reads any JSON document without failing.
    qmr::workflow_contains_required_identifiers(document);
    qmr::extract_prompts(document);
    qmr::extract_dimensions(document);
    if (!document.is_object()) {
        return 0;
    }
    const qmr::ScenarioProject project = qmr::ScenarioProject::from_dict(document);
    qmr::validate_event_structure(project.events);
    for (const qmr::ScenarioEvent& event : project.events) {
        qmr::group_index_span(project.events, event.id);
        qmr::resolve_render_dimensions(project, event);
    }
    try {
        qmr::to_json_text(project.to_dict());
    } catch (const qmr::JsonError&) {
        // Text members keep the bytes they were given; invalid UTF-8 cannot
        // reach here because the reader refuses it.
        __builtin_trap();
    }
    return 0;
}
