#pragma once

#include <QStringList>
#include <QWidget>

namespace qmr {

// A provisional page for a tool that is not built yet: its title, what it
// will do, and the steps planned for it.
class PlaceholderTab : public QWidget {
    Q_OBJECT
public:
    PlaceholderTab(const QString& tab_id, const QString& title, const QString& summary, const QStringList& next_steps,
                   QWidget* parent = nullptr);

    const QString& tab_id() const { return tab_id_; }

private:
    QString tab_id_;
};

}  // namespace qmr
