#include "ui/widgets/path_drop.h"

#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include "ui/widgets/widgets.h"

namespace qmr {

QString dropped_path(const QMimeData* mime)
{
    if (!mime || !mime->hasUrls()) {
        return {};
    }
    const QList<QUrl> urls = mime->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile()) {
        return {};
    }
    const QString path = urls.front().toLocalFile();
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        return {};
    }
    return QDir::toNativeSeparators(QDir::cleanPath(path));
}

PathDropRoute picker_route(PathPicker* picker)
{
    // A field that the busy lock has disabled takes nothing.
    const auto accepts = [picker](const QString& path) {
        return picker->edit->isEnabled() && picker->accepts_path(path);
    };
    return {accepts, [picker](const QString& path) { picker->take_path(path); }};
}

PathDropFilter::PathDropFilter(std::vector<PathDropRoute> routes, QObject* parent)
    : QObject(parent), routes_(std::move(routes))
{
}

void PathDropFilter::watch(QWidget* widget)
{
    widget->setAcceptDrops(true);
    widget->installEventFilter(this);
}

const PathDropRoute* PathDropFilter::route_for(const QString& path) const
{
    if (path.isEmpty()) {
        return nullptr;
    }
    for (const PathDropRoute& route : routes_) {
        if (route.accepts(path)) {
            return &route;
        }
    }
    return nullptr;
}

bool PathDropFilter::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop) {
        return QObject::eventFilter(watched, event);
    }
    auto* drop = static_cast<QDropEvent*>(event);
    // Text is the widget's own business (a field inserts it); anything that
    // names files is ours, also when it cannot be used: a field must not
    // take a file's address as text.
    if (!drop->mimeData() || !drop->mimeData()->hasUrls()) {
        return false;
    }
    const QString path = dropped_path(drop->mimeData());
    const PathDropRoute* route = route_for(path);
    const Qt::DropActions offered = drop->possibleActions();
    const Qt::DropAction action = offered & Qt::CopyAction   ? Qt::CopyAction
                                  : offered & Qt::LinkAction ? Qt::LinkAction
                                                             : Qt::IgnoreAction;
    if (!route || action == Qt::IgnoreAction) {
        drop->ignore();
        return true;
    }
    drop->setDropAction(action);
    drop->accept();
    if (type == QEvent::Drop) {
        route->take(path);
    }
    return true;
}

PathDropFilter* accept_path_drops(QWidget* target, std::vector<PathDropRoute> routes)
{
    auto* filter = new PathDropFilter(std::move(routes), target);
    filter->watch(target);
    return filter;
}

}  // namespace qmr
