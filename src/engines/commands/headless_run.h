#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engines/jobs/jobs.h"

namespace qmr {

// What a headless tool run gives its engine in place of a tab's job: a cancel
// flag that SIGINT and SIGTERM set (so an interrupted run stops like the tab's
// "Stop" and cleans up the same way), log lines and progress on standard
// error (standard output carries only the JSON result), and the lines kept
// for the result.
class HeadlessRun {
public:
    HeadlessRun();
    ~HeadlessRun();

    HeadlessRun(const HeadlessRun&) = delete;
    HeadlessRun& operator=(const HeadlessRun&) = delete;

    const JobContext& context() const { return context_; }
    const CancelFlag& cancel() const { return cancel_; }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    struct SignalWatch;
    CancelFlag cancel_;
    std::vector<std::string> lines_;
    JobContext context_;
    std::unique_ptr<SignalWatch> watch_;
};

}  // namespace qmr
