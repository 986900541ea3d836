#include "app/library_loader.h"

#include <stdexcept>

#include "core/logs/logging_setup.h"
#include "core/base/platform.h"

namespace qmr {

namespace {

using RunWindow = int (*)(const std::vector<std::string>&, const Logger&, StepLogger&);

}  // namespace

int start_window(const std::vector<std::string>& arguments, const Logger& logger, StepLogger& steps)
{
    // The widget layer lies beside the program; it is loaded only here.
    std::string error;
    auto run = reinterpret_cast<RunWindow>(platform::load_program_library("quillmore_ui", "qmr_ui_run_window", error));
    if (!run) {
        throw std::runtime_error("Cannot load the window library: " + error);
    }
    return run(arguments, logger, steps);
}

}  // namespace qmr
