#include "ui/shell/application.h"

#include <iostream>

#include "core/logs/debug.h"
#include "core/logs/logger.h"

namespace qmr {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        const std::string stack = stack_text(std::current_exception());
        record_uncaught_failure("main thread", stack);
        std::cerr << "Unhandled exception from main thread\n\n" << stack << std::flush;
        return false;
    }
}

}  // namespace qmr
