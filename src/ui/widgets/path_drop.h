#pragma once

#include <functional>
#include <vector>

#include <QObject>
#include <QString>

class QMimeData;
class QWidget;

namespace qmr {

class PathPicker;

// The one local file or folder that a drag carries, as a native path; empty
// for anything else (text, several paths, a remote address, a path that
// does not exist).
QString dropped_path(const QMimeData* mime);

// Where a dropped path may go: `accepts` says whether this place takes it,
// `take` puts it there.
struct PathDropRoute {
    std::function<bool(const QString& path)> accepts;
    std::function<void(const QString& path)> take;
};

// The route into a picker: what its mode asks for (a folder for a folder
// picker, a file otherwise), put into its field as if typed.
PathDropRoute picker_route(PathPicker* picker);

// Lets files and folders be dropped on widgets (a path field, or a whole
// tab): a drop goes to the first route that accepts it, and a drag that no
// route accepts is refused while it hovers. Drags of plain text are left to
// the widget itself, so a text field still takes dropped text.
//
//     accept_path_drops(this, {picker_route(folder_)});   // in a tab's constructor
//
// The drop is always taken as a copy: the source of the drag never removes
// the user's file.
class PathDropFilter : public QObject {
    Q_OBJECT
public:
    PathDropFilter(std::vector<PathDropRoute> routes, QObject* parent);
    // Watches the widget's drags and drops (and turns them on for it).
    void watch(QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    const PathDropRoute* route_for(const QString& path) const;

    std::vector<PathDropRoute> routes_;
};

// A PathDropFilter on `target`, owned by it.
PathDropFilter* accept_path_drops(QWidget* target, std::vector<PathDropRoute> routes);

}  // namespace qmr
