/*
 * Checks edits to an ordered list of events, where a starred event continues from the one above it
 * and belongs to that event's group. A short text such as "A, B*, C" is turned into events, edited
 * and turned back, so a table row reads as before and after. New ids cannot be foretold, so the
 * known ones are gathered before the edit and the rest print as "new". The tests after the table
 * look at what the short text hides: copied fields, links and the uniqueness of ids.
 */
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/scenarios/event_edits.h"
#include "core/scenarios/scenario.h"

namespace qmr {
namespace {

// "A, B*, C": events A and C, and B continuing from A's last frame.
std::vector<ScenarioEvent> events_of(const std::string& text)
{
    std::vector<ScenarioEvent> events;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        // Drops the space after the comma. An item needs at least one other character, because
        // item.back() below must not be called on an empty string.
        item.erase(0, item.find_first_not_of(' '));
        ScenarioEvent event;
        event.use_previous_last_frame = item.back() == '*';
        event.id = event.use_previous_last_frame ? item.substr(0, item.size() - 1) : item;
        event.image_path = event.use_previous_last_frame ? "" : event.id + ".png";
        event.workflow_path = event.id + ".json";
        event.positive_prompt = "positive " + event.id;
        // The link goes to the event directly above, so in "A, B*, C*" the source of C is B and
        // not A. A starred first item gets no source, which is how the malformed row is built.
        if (event.use_previous_last_frame && !events.empty()) {
            event.source_event_id = events.back().id;
        }
        events.push_back(event);
    }
    return events;
}

// The list in the same form; ids the edit made read "new".
std::string text_of(const std::vector<ScenarioEvent>& events, const std::set<std::string>& known)
{
    std::string text;
    for (const ScenarioEvent& event : events) {
        text += (text.empty() ? "" : ", ") + (known.count(event.id) ? event.id : std::string("new")) +
                (event.use_previous_last_frame ? "*" : "");
    }
    return text;
}

struct EditCase {
    const char* edit;  // "add", "remove", "duplicate", "up", "down"
    const char* before;
    const char* id;
    const char* after;
    const char* outcome;  // "done", "refused", or for moves "moved", "locked", "edge", "malformed"
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.edit << " " << c.id << " in [" << c.before << "]"; }

class EventEdits : public ::testing::TestWithParam<EditCase> {};

TEST_P(EventEdits, KeepGroupsWholeAndLinked)
{
    const EditCase& c = GetParam();
    std::vector<ScenarioEvent> events = events_of(c.before);
    // Must be filled before the edit, or a new event's own id would count as known.
    std::set<std::string> known;
    for (const ScenarioEvent& event : events) {
        known.insert(event.id);
    }
    const std::string edit = c.edit;
    std::string outcome;
    if (edit == "add") {
        outcome = add_dependent_event(events, c.id) ? "done" : "refused";
    } else if (edit == "remove") {
        outcome = remove_event(events, c.id) ? "done" : "refused";
    } else if (edit == "duplicate") {
        outcome = duplicate_event(events, c.id) ? "done" : "refused";
    } else {
        static const char* const NAMES[] = {"moved", "locked", "edge", "malformed"};
        // The enum value serves as an index, so the names must stand in the order of the
        // enumerators.
        outcome = NAMES[static_cast<int>(move_event_group(events, c.id, edit == "up" ? -1 : 1))];
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(text_of(events, known), c.after);
    // A list that starts with "B*" is broken before the edit and cannot pass. The other rows must
    // end with a valid structure, refused edits included. This also catches stale links, which the
    // text form does not show.
    if (std::string(c.before).rfind("B*", 0) != 0) {
        EXPECT_EQ(validate_event_structure(events), std::vector<std::string>{});
    }
}

// Removing A from "A, B*, C" takes B along and leaves "C". Removing B from "A, B*, C*, D" keeps C,
// which must then be linked to A. Moves carry whole groups past each other, and a dependent event
// cannot be moved by itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventEdits,
    ::testing::Values(
        EditCase{"add", "A, B, C", "A", "A, new*, B, C", "done"},
        EditCase{"add", "A, B*, C", "A", "A, B*, new*, C", "done"}, EditCase{"add", "A, B*", "B", "A, B*", "refused"},
        EditCase{"add", "A", "X", "A", "refused"}, EditCase{"remove", "A, B*, C", "A", "C", "done"},
        EditCase{"remove", "A, B*, C*, D", "B", "A, C*, D", "done"},
        EditCase{"remove", "A, B*, C", "C", "A, B*", "done"}, EditCase{"remove", "A, B*", "X", "A, B*", "refused"},
        EditCase{"duplicate", "A, B*, C", "A", "A, B*, new, C", "done"},
        EditCase{"duplicate", "A, B*", "B", "A, B*", "refused"}, EditCase{"up", "A, B*, C", "C", "C, A, B*", "moved"},
        EditCase{"down", "A, B*, C", "A", "C, A, B*", "moved"}, EditCase{"up", "A, B*, C", "A", "A, B*, C", "edge"},
        EditCase{"down", "A, B*, C", "C", "A, B*, C", "edge"}, EditCase{"down", "A, B*, C", "B", "A, B*, C", "locked"},
        EditCase{"up", "A, B*, C", "X", "A, B*, C", "locked"}, EditCase{"up", "B*, A", "A", "B*, A", "malformed"}));

TEST(EventEdits, NewEventsTakeWhatTheyContinueFrom)
{
    std::vector<ScenarioEvent> events = events_of("A, B*, C");
    events[0].negative_prompt = "fog";
    events[0].notes = "kept";
    const auto dependent = add_dependent_event(events, "A");
    ASSERT_TRUE(dependent);
    // This reference is good only until the next edit: duplicate_event may grow the vector and
    // move its elements, so the checks on it come first.
    const ScenarioEvent& made = events[*dependent];
    // It continues from the group's last event, B, and copies B's choices.
    EXPECT_EQ(made.source_event_id, "B");
    EXPECT_EQ(made.workflow_path, "B.json");
    EXPECT_EQ(made.positive_prompt, "positive B");
    EXPECT_EQ(made.image_path, "");

    const auto copy = duplicate_event(events, "A");
    ASSERT_TRUE(copy);
    // A copy of a group's first event stands on its own, with the picture and texts of A but no
    // link to an earlier event.
    const ScenarioEvent& twin = events[*copy];
    EXPECT_NE(twin.id, "A");
    EXPECT_FALSE(twin.use_previous_last_frame);
    EXPECT_EQ(twin.source_event_id, "");
    EXPECT_EQ(twin.image_path, "A.png");
    EXPECT_EQ(twin.negative_prompt, "fog");
    EXPECT_EQ(twin.notes, "kept");
}

TEST(EventEdits, IdsMadeInOneBurstDiffer)
{
    std::vector<ScenarioEvent> events = events_of("A");
    for (int i = 0; i < 200; ++i) {
        // The copies are made faster than a coarse clock ticks, so time alone could not keep their
        // ids apart; 201 events must give 201 ids.
        duplicate_event(events, "A");
    }
    std::set<std::string> ids;
    for (const ScenarioEvent& event : events) {
        ids.insert(event.id);
    }
    EXPECT_EQ(ids.size(), events.size());
}

}  // namespace
}  // namespace qmr
