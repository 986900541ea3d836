#include "app/window_start.h"

#include <cstdio>

#include "app/logging_setup.h"

namespace qmr {

int start_window(const std::vector<std::string>& arguments, const Logger& logger, StepLogger& steps)
{
    steps.step("window start requested", "usage shown");
    logger.info("This build has no window yet; printing usage.");
    std::fputs("usage: quillmore <section> <action> [--name value ...]   (list commands: quillmore commands schema)\n",
               stderr);
    return 0;
}

}  // namespace qmr
