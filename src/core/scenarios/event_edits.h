#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/scenarios/scenario.h"

namespace qmr {

// The structural edits of a scenario's event list that the Scenarios tab
// offers. An event group is a non-dependent event with the unbroken run of
// dependent events directly below it; every edit keeps groups whole.

// A fresh event id that no event of the list carries yet.
std::string unique_event_id(const std::vector<ScenarioEvent>& events);

// Inserts a dependent event after the last event of the group that `id`
// heads, continuing from that last event: it follows that event's workflow
// and prompts (copied now, kept up to date by resolve_source_following). The new event's index, or nothing when `id`
// heads no group.
std::optional<std::size_t> add_dependent_event(std::vector<ScenarioEvent>& events, const std::string& id);

// Takes out a dependent event alone (the dependent that then follows it is
// re-linked to the event now above it) or a non-dependent event with its
// whole group. False when no event has that id.
bool remove_event(std::vector<ScenarioEvent>& events, const std::string& id);

// Inserts a copy of the event `id` heads (fresh id, not dependent, without
// its dependents) after its group. The copy's index, or nothing when `id`
// heads no group.
std::optional<std::size_t> duplicate_event(std::vector<ScenarioEvent>& events, const std::string& id);

enum class MoveOutcome {
    Moved,
    Locked,     // a dependent event, or an unknown id
    AtEdge,     // no group in that direction
    Malformed,  // the list starts with a dependent event
};

// Exchanges the group that `id` heads with its neighbour group in the
// direction (-1 up, +1 down).
MoveOutcome move_event_group(std::vector<ScenarioEvent>& events, const std::string& id, int direction);

}  // namespace qmr
