#pragma once

#include <string>
#include <vector>

namespace qmr {

// The main entry: folder layout, logs, crash capture, then one headless
// command (three or more entries on the command line) or the window. Returns
// the process exit status.
int app_main(const std::vector<std::string>& arguments);

// Runs one headless command and prints its JSON result; 0 on success, else 2.
int run_headless(const std::vector<std::string>& arguments, class StepLogger& steps);

}  // namespace qmr
