/*
 * Edits a scenario's event list in place. Each call works out positions afresh from ids and the
 * dependent flags through event_index and group_index_span, so no index survives from one edit to
 * the next. Groups stay contiguous, which keeps a dependent directly below its source; where an
 * edit changes the event above a dependent, the link and the followed values are renewed.
 */
#include "core/scenarios/event_edits.h"

#include <algorithm>
#include <iterator>

namespace qmr {

std::string unique_event_id(const std::vector<ScenarioEvent>& events)
{
    // Ids come from the clock to the microsecond; two edits within one
    // microsecond would otherwise give two events the same id, and every
    // lookup by id would then find the first of them.
    std::string id = new_event_id();
    while (event_index(events, id) >= 0) {
        id = new_event_id();
    }
    return id;
}

std::optional<std::size_t> add_dependent_event(std::vector<ScenarioEvent>& events, const std::string& id)
{
    const auto span = group_index_span(events, id);
    if (!span) {
        return std::nullopt;
    }
    // A reference into the list, valid only until the insert below, so the new event's fields are
    // copied from it first.
    const ScenarioEvent& last = events[static_cast<std::size_t>(span->second)];
    ScenarioEvent made;
    made.id = unique_event_id(events);
    made.use_previous_last_frame = true;
    made.source_event_id = last.id;
    made.workflow_path = last.workflow_path;
    made.positive_prompt = last.positive_prompt;
    made.negative_prompt = last.negative_prompt;
    // It goes on following: what is typed above later reaches it too.
    made.follows = FOLLOWS_EVERYTHING;
    // The span includes its last index: a group at 2 to 4 puts the new event at 5, which may equal
    // the list size and then appends.
    const auto at = static_cast<std::size_t>(span->second + 1);
    events.insert(events.begin() + static_cast<std::ptrdiff_t>(at), std::move(made));
    return at;
}

bool remove_event(std::vector<ScenarioEvent>& events, const std::string& id)
{
    const int index = event_index(events, id);
    if (index < 0) {
        return false;
    }
    const auto at = static_cast<std::size_t>(index);
    if (events[at].use_previous_last_frame) {
        events.erase(events.begin() + index);
        // After the erase, this index holds the event that stood below the removed one.
        if (at < events.size() && events[at].use_previous_last_frame && at > 0) {
            events[at].source_event_id = events[at - 1].id;
            // Runs after the re-link, so followed values now come from the new neighbour and pass
            // on down the chain.
            resolve_source_following(events);
        }
        return true;
    }
    // The span exists here, because the id was found and its event is not dependent. What follows
    // the group is another head or the end, so no link needs renewing.
    const auto span = group_index_span(events, id);
    events.erase(events.begin() + span->first, events.begin() + span->second + 1);
    return true;
}

std::optional<std::size_t> duplicate_event(std::vector<ScenarioEvent>& events, const std::string& id)
{
    const auto span = group_index_span(events, id);
    if (!span) {
        return std::nullopt;
    }
    ScenarioEvent copy = events[static_cast<std::size_t>(span->first)];
    copy.id = unique_event_id(events);
    // The copy heads a group of its own, so it keeps neither a source nor anything to follow.
    copy.source_event_id.clear();
    copy.follows = {};
    const auto at = static_cast<std::size_t>(span->second + 1);
    events.insert(events.begin() + static_cast<std::ptrdiff_t>(at), std::move(copy));
    return at;
}

MoveOutcome move_event_group(std::vector<ScenarioEvent>& events, const std::string& id, int direction)
{
    const int index = event_index(events, id);
    if (index < 0 || events[static_cast<std::size_t>(index)].use_previous_last_frame) {
        return MoveOutcome::Locked;
    }
    std::vector<std::vector<ScenarioEvent>> groups;
    // Events are copied into the groups, so a Malformed or AtEdge return leaves the list as it
    // was.
    for (ScenarioEvent& event : events) {
        if (event.use_previous_last_frame) {
            if (groups.empty()) {
                return MoveOutcome::Malformed;
            }
            groups.back().push_back(event);
        } else {
            groups.push_back({event});
        }
    }
    // This finds a group, since the event was checked above to be non-dependent and each such
    // event fronts one.
    const auto found = std::find_if(groups.begin(), groups.end(),
                                    [&id](const std::vector<ScenarioEvent>& group) { return group.front().id == id; });
    const auto position = std::distance(groups.begin(), found);
    // Signed arithmetic: position 0 with direction -1 gives -1, which reads as AtEdge.
    const auto target = position + direction;
    if (target < 0 || target >= static_cast<std::ptrdiff_t>(groups.size())) {
        return MoveOutcome::AtEdge;
    }
    std::swap(groups[static_cast<std::size_t>(position)], groups[static_cast<std::size_t>(target)]);
    events.clear();
    for (std::vector<ScenarioEvent>& group : groups) {
        std::move(group.begin(), group.end(), std::back_inserter(events));
    }
    return MoveOutcome::Moved;
}

}  // namespace qmr
