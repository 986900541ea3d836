#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "engines/image_effect/image_effects.h"
#include "engines/jobs/jobs.h"

namespace qmr {

// One batch run of the Image Effect tab: what it works on, copied before
// the run starts.
struct EffectBatch {
    std::vector<std::filesystem::path> images;
    EffectValues values;
    std::filesystem::path output_folder;
};

// How a batch run left its files, for a stop that comes too late to count.
enum class BatchFiles {
    running,  // the run has not ended
    kept,     // every output written and kept: no stop had been seen
    removed,  // stopped: every file the run wrote is gone again
    partial,  // failed without a stop: the outputs written before the failure remain
};

// Writes each image with the effects into the output folder under its own
// name (replacing a file of that name), two images at a time so that both
// cores are busy while one image is read or written; the files are the same
// bytes as when they are made one at a time. Progress "Processed i/n" and a
// log line per finished image, in the order they finish.
//
// The stop flag is looked at before each image and once more at the end:
// when it is set there, every file of the run is deleted (and the output
// folder when that leaves it empty) and the run fails with "Process
// cancelled.", even if the last image had been written. A stop after that
// last look changes nothing; `files` (when given) tells the caller which
// happened, so that what it shows matches the files. Returns
// "PROCESS COMPLETE" for several images and "PROCESS COMPLETE: " + the
// output path for one.
std::string run_effect_batch(const EffectBatch& batch, const JobContext& context,
                             std::atomic<BatchFiles>* files = nullptr);

}  // namespace qmr
