#pragma once

// ScenariosModel: what the Scenarios tab holds and decides, without a widget,
// so that tests can drive it alone.
//
//     ScenariosModel model(settings, {.log = ..., .save_failed = ...});
//     model.start();                               // the last scenario or draft, at the default size
//     model.take_controls({.name = "Dusk", .width = "1080", .height = "768", .frames = "101"});
//     model.autosave();                            // its own file, or the working draft
//     const std::string id = model.add_image_event(image, default_workflow_path());
//     model.add_dependent(id);                     // follows the event above
//     model.take_events(edited);                   // the panels' edits; dependents follow what is above
//     if (model.draft_has_work()) { ... ask before model.open(...) or model.start_new(...) }
//     const ScenarioProject run = model.run_project();  // what a run is given
//
// The tab shows what the model holds and forwards every change of a control
// to it. Every edit keeps the project on disk through the autosave writer:
// in the open scenario's own file, or, for an unsaved one, in the working
// draft, which stays until the project is saved or the user discards it.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "core/scenarios/event_edits.h"
#include "core/scenarios/scenario.h"

namespace qmr {

class ScenarioAutosave;
class SettingsStore;

// The working draft: where an unsaved scenario's edits are kept.
std::filesystem::path scenario_draft_path();

// The shipped workflow that new events start with, or "" when it is missing.
std::string default_workflow_path();

// An optional sign and decimal digits with optional surrounding white space.
std::optional<long long> typed_whole_number(const QString& text);

// The texts of the tab's controls, as typed.
struct ScenarioControls {
    QString name;
    QString width;
    QString height;
    QString frames;
    bool run_encode_after = false;
};

struct ScenarioNotices {
    // A line for the tab's log (the interface thread).
    std::function<void(const std::string&)> log;
    // An autosave that failed, with its message (the writer's thread).
    std::function<void(const std::string&)> save_failed;
};

class ScenariosModel {
public:
    ScenariosModel(SettingsStore& settings, ScenarioNotices notices);
    // Writes what is still waiting.
    ~ScenariosModel();

    ScenariosModel(const ScenariosModel&) = delete;
    ScenariosModel& operator=(const ScenariosModel&) = delete;

    // A new project at the default size, then the last scenario or draft the
    // settings name (a draft stays a draft); a failed read is logged.
    void start();
    const ScenarioProject& project() const { return project_; }

    // ---- values

    // Name (trimmed, "Untitled Scenario" when blank), size (0 when not a
    // whole number), frames (101 when not one) and "Run Encode After".
    void take_controls(const ScenarioControls& controls);
    // The events as the panels hold them, in panel order; the dependents
    // then take what they follow from the event above.
    void take_events(std::vector<ScenarioEvent> events);
    // Appends the folder unless that exact text is listed already; false then.
    bool add_image_folder(const std::string& resolved);

    // ---- events (each edit leaves the dependents following what is above)

    // Appends an event for the image; its id.
    std::string add_image_event(const std::string& image, const std::string& workflow);
    // The new dependent's id, or nothing when `id` heads no group.
    std::optional<std::string> add_dependent(const std::string& id);
    bool remove(const std::string& id);
    bool duplicate(const std::string& id);
    MoveOutcome move(const std::string& id, int direction);

    // ---- files and the draft

    bool is_draft() const { return project_.current_path.empty(); }
    // An unsaved scenario with something in it (events, folders or a name):
    // replacing it without asking would lose work.
    bool draft_has_work() const;
    // Queues the project for its own file, or the draft.
    void autosave();
    // Returns once every autosave queued so far is on disk.
    void flush();
    // Saves to `target`, else the project's file, else a new file named after
    // it; the draft goes. The path written; throws when it cannot be written.
    std::filesystem::path save(const std::optional<std::filesystem::path>& target);
    // Reads a scenario file; throws when it cannot.
    static ScenarioProject read(const std::filesystem::path& path);
    // Replaces the project with one read from `path` (at the default size);
    // the draft goes.
    void open(ScenarioProject loaded, const std::filesystem::path& path);
    // Replaces the project with a blank one; the draft goes.
    void start_new(bool run_encode_after);
    // A saved file was deleted: the open scenario's own file makes it a
    // draft again (written at once); otherwise the settings forget the file.
    void forget_deleted(const std::filesystem::path& path);

    // ---- runs

    // What a run is given: a copy, with the dependents' followed settings.
    ScenarioProject run_project() const;

private:
    void remember_last(const std::string& path);
    void remove_draft();

    SettingsStore& settings_;
    ScenarioNotices notices_;
    ScenarioProject project_;
    // Last, so that it goes first: its destructor writes what is waiting.
    std::unique_ptr<ScenarioAutosave> autosave_;
};

}  // namespace qmr
