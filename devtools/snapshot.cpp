// Renders the main window with one tab shown into a PNG, without a display:
//
//   qmr_snapshot TAB_ID OUT.png [WIDTH HEIGHT]
//
// A size below the window's minimum is allowed here, to look at the tab bar's
// fallback.
//
// Uses the application root of QMR_APP_ROOT like the program itself.

#include <algorithm>
#include <cstdio>

#include <QApplication>
#include <QMouseEvent>
#include <QPixmap>
#include <QTimer>

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/logs/logging_setup.h"
#include "ui/shell/application.h"
#include "ui/shell/main_window.h"
#include "ui/widgets/theme.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TAB_ID OUT.png [WIDTH HEIGHT]\n", argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QMR_LAUNCHED_BY", "snapshot");  // no splash in the picture
    qmr::Application app(argc, argv);
    qmr::apply_theme(app);
    qmr::ensure_resource_dirs();
    qmr::SettingsStore settings;
    qmr::MainWindow window(settings, qmr::Logger());
    const int width = argc > 4 ? QString(argv[3]).toInt() : 1280;
    const int height = argc > 4 ? QString(argv[4]).toInt() : 900;
    // Smaller than the window allows, to show how the tab bar falls back.
    window.setMinimumSize(std::min(width, window.minimumWidth()), std::min(height, window.minimumHeight()));
    window.resize(width, height);
    window.activate_tab(argv[1], false);
    window.show();
    // QMR_SNAPSHOT_DELAY_MS waits longer, e.g. for a video preview to arrive.
    const int delay = qEnvironmentVariableIsSet("QMR_SNAPSHOT_DELAY_MS")
                          ? qEnvironmentVariableIntValue("QMR_SNAPSHOT_DELAY_MS")
                          : 300;
    // QMR_SNAPSHOT_CLICK="NAME:N" presses the Nth widget (from 0, in the
    // order made) whose object name is NAME, half way through the delay:
    // a selection in the picture.
    const QString click = qEnvironmentVariable("QMR_SNAPSHOT_CLICK");
    if (!click.isEmpty()) {
        QTimer::singleShot(delay / 2, [&window, click] {
            const QString name = click.section(':', 0, 0);
            const int number = click.section(':', 1, 1).toInt();
            const QList<QWidget*> found = window.findChildren<QWidget*>(name);
            if (number < 0 || number >= found.size()) {
                std::fprintf(stderr, "no widget %s\n", qPrintable(click));
                return;
            }
            QWidget* target = found[number];
            const QPointF centre = QRectF(target->rect()).center();
            for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
                QMouseEvent event(type, centre, target->mapToGlobal(centre), Qt::LeftButton, Qt::LeftButton,
                                  Qt::NoModifier);
                QApplication::sendEvent(target, &event);
            }
        });
    }
    QTimer::singleShot(delay, [&] {
        const bool saved = window.grab().save(QString::fromLocal8Bit(argv[2]), "PNG");
        app.exit(saved ? 0 : 1);
    });
    return QApplication::exec();
}
