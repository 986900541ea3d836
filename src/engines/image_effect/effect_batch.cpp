/*
 * Applies the effects to a list of pictures on two workers and settles what becomes of the files.
 * Each job records its output path, renders, then counts itself done; one mutex guards the path
 * list, the counter and the reports. Once the workers return, the stop flag is read before any
 * stored failure, so a stop outranks an error.
 */
#include "engines/image_effect/effect_batch.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/base/platform.h"
#include "engines/jobs/worker_pool.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

// Images in flight at once: one per core of the machines we run on.
constexpr int BATCH_WORKERS = 2;

// Errors are swallowed file by file, so one that cannot be deleted does not keep the rest. A
// recorded path that was never written is no error either.
void remove_files(const std::vector<fs::path>& files, const fs::path& folder)
{
    for (const fs::path& file : files) {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
    // Only an empty folder goes; one that cannot be removed stays quietly.
    std::error_code ignored;
    if (fs::is_directory(folder, ignored) && fs::is_empty(folder, ignored)) {
        fs::remove(folder, ignored);
    }
}

}  // namespace

std::string run_effect_batch(const EffectBatch& snapshot, const JobContext& context, std::atomic<BatchFiles>* files)
{
    const EffectBatch batch = snapshot;
    if (files) {
        files->store(BatchFiles::running);
    }
    if (batch.images.empty()) {
        throw std::runtime_error("No images found.");
    }
    if (batch.output_folder.empty()) {
        throw std::runtime_error("No output folder selected.");
    }
    const int total = static_cast<int>(batch.images.size());

    std::mutex mutex;
    std::vector<fs::path> created;
    int done = 0;
    std::exception_ptr failure;

    const auto grade = [&](std::size_t index, const CancelFlag&) {
        const fs::path output = batch.output_folder / batch.images[index].filename();
        {
            // Recorded before it is written, so a stop always finds it.
            std::lock_guard lock(mutex);
            created.push_back(output);
        }
        // Runs outside the lock; holding it here would let only one picture render at a time.
        apply_effects(batch.images[index], output, batch.values);
        // Held through both reports, so the counts arrive in rising order.
        std::lock_guard lock(mutex);
        ++done;
        // Truncated: 1 of 3 gives 33, and the last picture gives exactly 100.
        const int value = static_cast<int>(static_cast<double>(done) / total * 100.0);
        context.progress(value, "Processed " + std::to_string(done) + "/" + std::to_string(total));
        context.log("Processed " + platform::utf8_of(batch.images[index].filename()));
    };
    try {
        run_on_workers({batch.images.size(), BATCH_WORKERS, "batch", &context.cancel}, grade);
    } catch (...) {
        // Kept rather than passed on, because the files must be settled first.
        failure = std::current_exception();
    }

    // The one look that decides what happens to the files.
    if (context.cancel.is_set()) {
        remove_files(created, batch.output_folder);
        if (files) {
            files->store(BatchFiles::removed);
        }
        throw std::runtime_error("Process cancelled.");
    }
    if (failure) {
        if (files) {
            files->store(BatchFiles::partial);
        }
        std::rethrow_exception(failure);
    }
    if (files) {
        files->store(BatchFiles::kept);
    }
    if (total > 1) {
        return "PROCESS COMPLETE";
    }
    return "PROCESS COMPLETE: " + platform::display_path(batch.output_folder / batch.images.front().filename());
}

}  // namespace qmr
