#pragma once

#include <vector>

#include <QPointer>
#include <QWidget>

namespace qmr {

// The busy lock's bookkeeping: what it disabled, so that the unlock enables
// exactly that and a control disabled on purpose stays disabled.
class BusyLock {
public:
    // Releases an earlier lock first. Disables every widget of `always` and
    // every input below `page` (buttons of any kind, single-line fields, combo
    // boxes with their fields, sliders) that is enabled now, except
    // `stop_button`, which ends enabled. Multi-line fields, lists and scroll
    // bars stay usable.
    void lock(const std::vector<QWidget*>& always, QWidget* page, QWidget* stop_button);
    // Enables what the last lock disabled.
    void release();
    bool locked() const { return !locked_.empty(); }

private:
    std::vector<QPointer<QWidget>> locked_;
};

}  // namespace qmr
