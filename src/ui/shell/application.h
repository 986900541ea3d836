#pragma once

#include <QApplication>

namespace qmr {

// The Qt application object. A failure escaping an event handler is put on
// record as an unhandled failure of the main thread and the event loop goes on.
class Application : public QApplication {
public:
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace qmr
