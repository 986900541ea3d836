#include "engines/image_effect/effect_batch.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/base/platform.h"
#include "core/logs/debug.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

// Images in flight at once: one per core of the machines we run on.
constexpr int BATCH_WORKERS = 2;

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
    std::size_t next = 0;
    int done = 0;
    bool halted = false;  // a failure or a stop: no further image is started
    std::exception_ptr failure;

    const auto work = [&] {
        while (true) {
            std::size_t index = 0;
            fs::path output;
            {
                std::lock_guard lock(mutex);
                if (halted || next >= batch.images.size()) {
                    return;
                }
                if (context.cancel.is_set()) {
                    halted = true;
                    return;
                }
                index = next++;
                output = batch.output_folder / batch.images[index].filename();
                // Recorded before it is written, so a stop always finds it.
                created.push_back(output);
            }
            try {
                apply_effects(batch.images[index], output, batch.values);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!failure) {
                    failure = std::current_exception();
                }
                halted = true;
                return;
            }
            std::lock_guard lock(mutex);
            ++done;
            const int value = static_cast<int>(static_cast<double>(done) / total * 100.0);
            context.progress(value, "Processed " + std::to_string(done) + "/" + std::to_string(total));
            context.log("Processed " + platform::utf8_of(batch.images[index].filename()));
        }
    };

    // The job's own thread is one worker; the others are helpers that end
    // before this function returns, whatever happens.
    std::vector<std::thread> helpers;
    for (int i = 1; i < std::min(BATCH_WORKERS, total); ++i) {
        try {
            helpers.push_back(start_thread("QMR-batch", [&] {
                try {
                    work();
                } catch (...) {
                    std::lock_guard lock(mutex);
                    if (!failure) {
                        failure = std::current_exception();
                    }
                    halted = true;
                }
            }));
        } catch (const std::system_error&) {
            break;  // no thread to spare: the job's thread does all the work
        }
    }
    try {
        work();
    } catch (...) {
        std::lock_guard lock(mutex);
        if (!failure) {
            failure = std::current_exception();
        }
        halted = true;
    }
    for (std::thread& helper : helpers) {
        helper.join();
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
