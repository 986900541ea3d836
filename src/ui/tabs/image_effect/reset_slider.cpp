#include "ui/tabs/image_effect/reset_slider.h"

#include <QMouseEvent>

namespace qmr {

ResetSlider::ResetSlider(Qt::Orientation orientation, int default_value, QWidget* parent)
    : QSlider(orientation, parent), default_value_(default_value)
{
}

void ResetSlider::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The change reaches listeners through valueChanged, like any move.
    setValue(default_value_);
    event->accept();
}

}  // namespace qmr
