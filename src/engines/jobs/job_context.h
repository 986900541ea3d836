#pragma once

// What long work receives, free of Qt so that engines, headless commands and
// tests can name it without the job machinery.

#include <functional>
#include <string>

#include "core/base/cancel.h"

namespace qmr {

// A line for the log, and progress as a percent with its text.
using LogFn = std::function<void(const std::string&)>;
using ProgressFn = std::function<void(int, const std::string&)>;

// What a job function receives.
struct JobContext {
    const CancelFlag& cancel;
    LogFn log;
    ProgressFn progress;
};

}  // namespace qmr
