#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "engines/jobs/job_context.h"
#include "engines/media/process.h"

namespace qmr {

// One bar for a step made of `count` runs, some of which may go at once:
// the step's share from `from` to `to` is split evenly between the runs,
// a running run moves its part as its output grows, and the bar never goes
// back. Each finished run shows the value of the count of runs finished
// (from + (to - from) * finished / count); the running ones move the bar
// up to just below the next such value. Safe to use from the threads that
// run the step.
//
//     StepProgress step(context.progress, clips.size(), 0, 50);
//     options.progress = step.part(i);
//     options.progress_span = step.span(i, seconds, "Encoding " + name);
//     run_process(args, options);
//     step.finish(i, "Encoded " + ...);
class StepProgress {
public:
    StepProgress(ProgressFn report, std::size_t count, int from, int to);

    // What run `index` hands to run_process: its own length as a span from
    // 0 to 100, and the reporter that places it on the step's bar.
    static ProgressSpan span(double seconds, std::string text);
    ProgressFn part(std::size_t index);

    // Run `index` has ended: the bar shows every finished run's share
    // (never less than it showed), with `text`, always.
    void finish(std::size_t index, const std::string& text);

private:
    int value_locked() const;

    ProgressFn report_;
    int from_;
    int to_;
    std::mutex mutex_;
    std::vector<int> percents_;
    std::size_t finished_ = 0;
    int shown_;
};

}  // namespace qmr
