#pragma once

#include <string>
#include <vector>

#include "core/logs/logger.h"

namespace qmr {

class StepLogger;

// Starts the window: loads the widget layer and runs the event loop until the
// window closes. Returns the event loop's exit code.
int start_window(const std::vector<std::string>& arguments, const Logger& logger, StepLogger& steps);

}  // namespace qmr
