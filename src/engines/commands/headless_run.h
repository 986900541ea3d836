#pragma once

#include <string>
#include <vector>

#include "engines/jobs/jobs.h"

namespace qmr {

// What a headless tool run gives its engine in place of a tab's job: a cancel
// flag that SIGINT and SIGTERM set (so an interrupted run stops like the tab's
// "Stop" and cleans up the same way), log lines and progress on standard
// error (standard output carries only the JSON result), and the lines kept
// for the result.
//
// The signal handlers stay installed from the first run to the end of the
// process: a stop that comes after the work has finished no longer ends the
// process before its result is printed, and one that comes before a run
// begins stops that run at its start.
class HeadlessRun {
public:
    HeadlessRun();
    ~HeadlessRun();

    HeadlessRun(const HeadlessRun&) = delete;
    HeadlessRun& operator=(const HeadlessRun&) = delete;

    const JobContext& context() const { return context_; }
    const CancelFlag& cancel() const { return cancel_; }
    const std::vector<std::string>& lines() const { return lines_; }

    // Raises "Process cancelled." once a stop has been asked for; handlers
    // call it between steps that cannot be stopped midway.
    void check_stop() const;

private:
    CancelFlag cancel_;
    std::vector<std::string> lines_;
    JobContext context_;
};

}  // namespace qmr
