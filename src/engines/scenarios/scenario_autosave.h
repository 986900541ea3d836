#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/scenarios/scenario.h"

namespace qmr {

class SettingsStore;

// Writes the Scenarios tab's project on every edit without making the window
// wait for the disk: the tab hands over a copy and goes on, one writer thread
// replaces the file atomically and then records it in the settings
// ("last_scenario_path", "run_encode_after_default"). When edits come faster
// than the disk, only the newest copy is written; flush() and the destructor
// write what is still waiting, so the last edit always lands.
class ScenarioAutosave {
public:
    // `failed` is called on the writer thread with the message of a write
    // that did not succeed.
    ScenarioAutosave(SettingsStore& settings, std::function<void(const std::string&)> failed);
    ~ScenarioAutosave();

    ScenarioAutosave(const ScenarioAutosave&) = delete;
    ScenarioAutosave& operator=(const ScenarioAutosave&) = delete;

    // Queues the project to be written to `target`, replacing a copy that is
    // still waiting.
    void submit(ScenarioProject project, std::filesystem::path target);
    // Returns once everything submitted so far is written (or has failed).
    void flush();
    // How many writes it has made, failed ones included.
    long long writes() const;

private:
    struct Pending {
        ScenarioProject project;
        std::filesystem::path target;
    };
    void run();
    void write(Pending& pending);

    SettingsStore& settings_;
    std::function<void(const std::string&)> failed_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::optional<Pending> pending_;
    long long submitted_ = 0;
    long long finished_ = 0;
    long long writes_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace qmr
