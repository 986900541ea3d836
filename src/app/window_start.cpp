/*
 * Bridges the program to its widget library: it finds the library next to the executable, resolves
 * one exported function by name, and hands control to it until the window closes.
 */
#include "app/window_start.h"

#include <stdexcept>

#include <QLibrary>
#include <QString>

#include "app/logging_setup.h"
#include "core/platform.h"

namespace qmr {

namespace {

using RunWindow = int (*)(const std::vector<std::string>&, const Logger&, StepLogger&);

}  // namespace

int start_window(const std::vector<std::string>& arguments, const Logger& logger, StepLogger& steps)
{
    // The widget layer lies beside the program; it is loaded only here.
    const auto folder = platform::executable_path().parent_path();
    QLibrary library(QString::fromStdString((folder / "quillmore_ui").string()));
    // Hints count only if set before resolve(), which loads the library on first use.
    library.setLoadHints(QLibrary::ExportExternalSymbolsHint);
    auto run = reinterpret_cast<RunWindow>(library.resolve("qmr_ui_run_window"));
    // A missing library and a missing symbol both end here, as an exception.
    if (!run) {
        throw std::runtime_error("Cannot load the window library: " + library.errorString().toStdString());
    }
    return run(arguments, logger, steps);
}

}  // namespace qmr
