// The window start: the Qt application, the theme, the settings and the main
// window, then the event loop. The program loads this library only for the
// window, so headless commands never map the widget toolkit.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/base/platform.h"
#include "core/config/settings.h"
#include "core/logs/logging_setup.h"
#include "engines/jobs/jobs.h"
#include "ui/shell/application.h"
#include "ui/shell/main_window.h"
#include "ui/widgets/theme.h"

extern "C" Q_DECL_EXPORT int qmr_ui_run_window(const std::vector<std::string>& arguments, const qmr::Logger& logger,
                                               qmr::StepLogger& steps)
{
    using namespace qmr;
    steps.step("resource directories ready", "create QApplication");
    // The argument texts must outlive the application object.
    static std::vector<std::string> kept;
    static std::vector<char*> argv;
    kept = arguments;
    argv.clear();
    for (std::string& argument : kept) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    static int argc;
    argc = static_cast<int>(kept.size());
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    Application app(argc, argv.data());

    steps.step("QApplication created", "apply app metadata and theme");
    QApplication::setApplicationName(APP_NAME);
    QApplication::setApplicationVersion(APPLICATION_OBJECT_VERSION);
    QApplication::setOrganizationName(ORGANIZATION_NAME);
    apply_theme(app);

    steps.step("theme applied", "load settings");
    SettingsStore settings({}, logger);
    steps.step("settings loaded", "import main window");
    // The window code came with this library; nothing more to load.
    steps.step("main window imported", "create main window");
    auto window = std::make_unique<MainWindow>(settings, logger);
    steps.step("main window created", "show main window");
    window->show();
    QApplication::processEvents();
    platform::signal_launcher_ready();
    steps.step("main window shown", "enter Qt event loop");
    const int code = QApplication::exec();

    // Closing the tabs asks their jobs to stop; give a stopping ffmpeg run the
    // time its termination may take, then leave without waiting further.
    window.reset();
    if (!wait_for_running_jobs(std::chrono::seconds(4))) {
        logger.warning("Leaving with background work still running.");
        logger.flush();
        std::_Exit(code);
    }
    return code;
}
