#pragma once

#include <QSlider>

namespace qmr {

// A slider that goes back to its default value on a double click.
class ResetSlider : public QSlider {
    Q_OBJECT
public:
    ResetSlider(Qt::Orientation orientation, int default_value, QWidget* parent = nullptr);

    int default_value() const { return default_value_; }

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    int default_value_;
};

}  // namespace qmr
