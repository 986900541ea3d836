// Renders the main window with one tab shown into a PNG, without a display:
//
//   qmr_snapshot TAB_ID OUT.png [WIDTH HEIGHT]
//
// A size below the window's minimum is allowed here, to look at the tab bar's
// fallback.
//
// Uses the application root of QMR_APP_ROOT like the program itself.
//
// What a user would do first, each optional, in this order:
//   QMR_SNAPSHOT_DROP=PATH       drops the file or folder on the middle of the tab
//   QMR_SNAPSHOT_KEYS=Right*30   key presses sent to the tab (names as QKeySequence
//                                writes them, "*N" repeats; separated by commas)
//   QMR_SNAPSHOT_OPEN_LIST=TEXT  opens the tab's first list holding an entry TEXT;
//                                its pop-up is drawn into the picture

#include <algorithm>
#include <cstdio>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDropEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <QUrl>

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/logs/logging_setup.h"
#include "ui/shell/application.h"
#include "ui/shell/main_window.h"
#include "ui/widgets/theme.h"

namespace {

// A drag from a file manager, let go over the middle of `tab`: the events go
// where the window would send them, the deepest widget there that takes drops
// (Qt passes them on to its parents when it declines).
void drop_path(QWidget* tab, const QString& path)
{
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(path)});
    QWidget* target = tab->childAt(tab->rect().center());
    while (target && target != tab && !target->acceptDrops()) {
        target = target->parentWidget();
    }
    target = target ? target : tab;
    const QPoint at = target->mapFrom(tab, tab->rect().center());
    const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    QDragEnterEvent enter(at, offered, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent drop(at, offered, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    std::fprintf(stderr, "drop of %s %s\n", qPrintable(path), drop.isAccepted() ? "taken" : "refused");
}

void press_keys(QWidget* tab, const QString& keys)
{
    for (const QString& part : keys.split(',', Qt::SkipEmptyParts)) {
        const QString name = part.section('*', 0, 0).trimmed();
        const int times = part.contains('*') ? part.section('*', 1).toInt() : 1;
        const QKeySequence sequence(name);
        if (sequence.isEmpty()) {
            continue;
        }
        for (int i = 0; i < times; ++i) {
            QKeyEvent press(QEvent::KeyPress, sequence[0].key(), sequence[0].keyboardModifiers());
            QApplication::sendEvent(tab, &press);
        }
    }
}

QComboBox* list_with(QWidget* tab, const QString& entry)
{
    for (QComboBox* list : tab->findChildren<QComboBox*>()) {
        if (list->findText(entry) >= 0) {
            return list;
        }
    }
    return nullptr;
}

}  // namespace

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
    QWidget* tab = window.get_tab(argv[1]);
    QComboBox* opened = nullptr;
    QTimer::singleShot(delay / 4, [&] {
        if (tab && qEnvironmentVariableIsSet("QMR_SNAPSHOT_DROP")) {
            drop_path(tab, qEnvironmentVariable("QMR_SNAPSHOT_DROP"));
        }
    });
    QTimer::singleShot(delay / 2, [&] {
        if (tab && qEnvironmentVariableIsSet("QMR_SNAPSHOT_KEYS")) {
            press_keys(tab, qEnvironmentVariable("QMR_SNAPSHOT_KEYS"));
        }
        if (tab && qEnvironmentVariableIsSet("QMR_SNAPSHOT_OPEN_LIST")) {
            opened = list_with(tab, qEnvironmentVariable("QMR_SNAPSHOT_OPEN_LIST"));
            if (opened) {
                opened->showPopup();
            }
        }
    });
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
        QPixmap picture = window.grab();
        // A pop-up is a window of its own: drawn in where it stands.
        if (opened && opened->view()->window()->isVisible()) {
            QWidget* popup = opened->view()->window();
            QPainter painter(&picture);
            painter.drawPixmap(window.mapFromGlobal(popup->mapToGlobal(QPoint(0, 0))), popup->grab());
        }
        const bool saved = picture.save(QString::fromLocal8Bit(argv[2]), "PNG");
        app.exit(saved ? 0 : 1);
    });
    return QApplication::exec();
}
