/*
 * Lays out a static page: a heading, then a framed panel with a summary and a bulleted list of
 * steps, all built once in the constructor.
 */
#include "ui/widgets/placeholder_tab.h"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

namespace qmr {

PlaceholderTab::PlaceholderTab(const QString& tab_id, const QString& title, const QString& summary,
                               const QStringList& next_steps, QWidget* parent)
    : QWidget(parent), tab_id_(tab_id)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(14);
    auto* heading = new QLabel(title, this);
    // The style sheet in theme.cpp finds this label and the frame below by object name; a name
    // changed on one side only loses the styling silently.
    heading->setObjectName("TitleLabel");
    layout->addWidget(heading);

    auto* panel = new QFrame(this);
    panel->setObjectName("Panel");
    auto* panel_layout = new QVBoxLayout(panel);
    panel_layout->setContentsMargins(18, 18, 18, 18);
    panel_layout->setSpacing(10);
    auto* summary_label = new QLabel(summary, panel);
    summary_label->setWordWrap(true);
    panel_layout->addWidget(summary_label);
    // Two steps "A" and "B" give three lines in one label; with no steps the heading line still
    // shows alone.
    QString steps = "Planned build steps:";
    for (const QString& step : next_steps) {
        steps += "\n- " + step;
    }
    auto* steps_label = new QLabel(steps, panel);
    steps_label->setWordWrap(true);
    panel_layout->addWidget(steps_label);
    layout->addWidget(panel);
    // The stretch takes the spare height, so the heading and panel stay at the top.
    layout->addStretch(1);
}

}  // namespace qmr
