#include "ui/shell/application.h"

#include <clocale>
#include <iostream>

#include "core/logs/debug.h"
#include "core/logs/logger.h"

namespace qmr {

Application::Application(int& argc, char** argv) : QApplication(argc, argv)
{
    // Qt takes the user's locale into the C library on Linux; numbers read
    // and written through it (printf, strtod, ffmpeg's arguments) must keep
    // the decimal point whatever the desktop's language. The interface's own
    // texts use QLocale, which this does not touch.
    std::setlocale(LC_NUMERIC, "C");
}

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
