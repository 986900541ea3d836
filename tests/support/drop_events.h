#pragma once

// Drags and drops as a file manager makes them, for widget tests:
//
//     QVERIFY(test::drop_urls(tab->status_line(), {QUrl::fromLocalFile(folder)}));
//
// The events go to the widget that the window would give them to: the
// first one from `over` upward that takes drops.

#include <QApplication>
#include <QDropEvent>
#include <QList>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

namespace qmr::test {

struct DropOutcome {
    bool hover_accepted = false;  // the drag was welcome while it hovered
    bool dropped = false;         // the drop was taken
    Qt::DropAction action = Qt::IgnoreAction;
};

inline DropOutcome drop_mime(QWidget* over, const QMimeData& mime,
                             Qt::DropActions offered = Qt::MoveAction | Qt::CopyAction | Qt::LinkAction)
{
    DropOutcome outcome;
    QWidget* target = over;
    while (target && !target->acceptDrops()) {
        target = target->parentWidget();
    }
    if (!target) {
        return outcome;
    }
    const QPoint at = over->mapTo(target->window(), over->rect().center()) - target->mapTo(target->window(), QPoint());
    QDragEnterEvent enter(at, offered, &mime, Qt::LeftButton, Qt::NoModifier);
    enter.ignore();
    QApplication::sendEvent(target, &enter);
    outcome.hover_accepted = enter.isAccepted();
    if (!outcome.hover_accepted) {
        return outcome;
    }
    QDropEvent drop(at, offered, &mime, Qt::LeftButton, Qt::NoModifier);
    drop.ignore();
    QApplication::sendEvent(target, &drop);
    outcome.dropped = drop.isAccepted();
    outcome.action = drop.dropAction();
    return outcome;
}

inline DropOutcome drop_urls(QWidget* over, const QList<QUrl>& urls,
                             Qt::DropActions offered = Qt::MoveAction | Qt::CopyAction | Qt::LinkAction)
{
    QMimeData mime;
    mime.setUrls(urls);
    return drop_mime(over, mime, offered);
}

// One local path dropped; whether it was taken.
inline bool drop_path(QWidget* over, const QString& path)
{
    return drop_urls(over, {QUrl::fromLocalFile(path)}).dropped;
}

}  // namespace qmr::test
