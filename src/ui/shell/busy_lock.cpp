/*
 * Disables the inputs of a page for the length of a job and remembers them in locked_, from which
 * release() enables them again.
 */
#include "ui/shell/busy_lock.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QSlider>

namespace qmr {

void BusyLock::lock(const std::vector<QWidget*>& always, QWidget* page, QWidget* stop_button)
{
    // A new lock must judge which inputs are enabled without the marks of the previous one.
    release();
    for (QWidget* widget : always) {
        widget->setEnabled(false);
        locked_.emplace_back(widget);
    }
    if (page) {
        for (QWidget* widget : page->findChildren<QWidget*>()) {
            const bool input = qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget) ||
                               qobject_cast<QComboBox*>(widget) || qobject_cast<QSlider*>(widget);
            // Only what is enabled now: a control a tab disabled on purpose
            // stays disabled after the unlock.
            if (!input || widget == stop_button || widget->testAttribute(Qt::WA_Disabled)) {
                continue;
            }
            widget->setEnabled(false);
            locked_.emplace_back(widget);
        }
    }
    if (stop_button) {
        stop_button->setEnabled(true);
    }
}

void BusyLock::release()
{
    for (const QPointer<QWidget>& widget : locked_) {
        // The pointer turns null when its widget is destroyed, so a control deleted during the
        // lock is skipped.
        if (widget) {
            widget->setEnabled(true);
        }
    }
    locked_.clear();
}

}  // namespace qmr
