/*
 * A worker thread saves scenario projects, so submit() returns without waiting for the disk. It
 * leaves the project in a single slot that run() empties, and a newer project replaces one still
 * waiting. One mutex guards the slot and the counters, which flush() compares to learn when
 * earlier submissions are dealt with.
 */
#include "engines/scenarios/scenario_autosave.h"

#include <exception>
#include <utility>

#include "core/base/platform.h"
#include "core/config/settings.h"
#include "core/logs/debug.h"

namespace qmr {

ScenarioAutosave::ScenarioAutosave(SettingsStore& settings, std::function<void(const std::string&)> failed)
    : settings_(settings), failed_(std::move(failed))
{
    thread_ = start_thread("scenario-autosave", [this] { run(); });
}

ScenarioAutosave::~ScenarioAutosave()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // run() still writes a pending project before it heeds stopping_, so this can wait for a save.
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ScenarioAutosave::submit(ScenarioProject project, std::filesystem::path target)
{
    {
        std::lock_guard lock(mutex_);
        pending_ = Pending{std::move(project), std::move(target)};
        ++submitted_;
    }
    wake_.notify_all();
}

void ScenarioAutosave::flush()
{
    std::unique_lock lock(mutex_);
    // Fixed here so that later submissions do not prolong the wait; a failed write ends it too.
    const long long wanted = submitted_;
    done_.wait(lock, [this, wanted] { return finished_ >= wanted; });
}

long long ScenarioAutosave::writes() const
{
    std::lock_guard lock(mutex_);
    return writes_;
}

void ScenarioAutosave::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || pending_.has_value(); });
        if (!pending_) {
            return;  // stopping with nothing left to write
        }
        Pending pending = std::move(*pending_);
        pending_.reset();
        // Counts replaced projects too: if submissions 2 and 3 arrive during write 1, the next
        // pass writes only 3 and moves finished_ from 1 to 3.
        const long long covers = submitted_;
        lock.unlock();
        write(pending);
        lock.lock();
        ++writes_;
        finished_ = covers;
        done_.notify_all();
    }
}

void ScenarioAutosave::write(Pending& pending)
{
    try {
        const std::filesystem::path written = save_scenario(pending.project, pending.target);
        const bool encode_after = pending.project.run_encode_after;
        settings_.edit([&](Json& data) {
            Json& section = data["scenarios"];
            if (!section.is_object()) {
                section = Json::object();
            }
            section["last_scenario_path"] = platform::utf8_of(written);
            section["run_encode_after_default"] = encode_after;
        });
        settings_.save();
    } catch (const std::exception& error) {
        // Called on the worker thread, where flush() would wait for itself forever.
        if (failed_) {
            failed_(error.what());
        }
    }
}

}  // namespace qmr
