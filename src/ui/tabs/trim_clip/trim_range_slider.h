#pragma once

#include <QRect>
#include <QString>
#include <QWidget>

namespace qmr {

// The Trim Clip timeline: a track over whole frame numbers with a green start
// handle and a purple end handle. A press on a handle drags it; a press
// elsewhere moves the nearer handle there at once. The current frame (which
// may lie outside the range) is drawn as a pale marker line.
class TrimRangeSlider : public QWidget {
    Q_OBJECT
public:
    explicit TrimRangeSlider(QWidget* parent = nullptr);

    // Stores minimum and max(minimum + 1, maximum), then setValues with the
    // current start and end.
    void setRange(int minimum, int maximum);
    // Clamps start into minimum..maximum - 1 and end into start + 1..maximum,
    // the current frame into start..end; announces the range only.
    void setValues(int start, int end);
    // Clamps into minimum..maximum and announces it.
    void setCurrentValue(int value);

    int minimum() const { return minimum_; }
    int maximum() const { return maximum_; }
    int start_value() const { return start_; }
    int end_value() const { return end_; }
    int current_value() const { return current_; }
    // "start", "end", or empty when no handle is held.
    QString dragging() const { return dragging_; }

    QRect track_rect() const;
    int value_to_x(int value) const;
    int x_to_value(int x) const;
    QRect handle_rect(int x) const;
    // The handle widened for the pointer: 5 px to each side, 6 px up and down.
    QRect handle_hit_rect(int x) const;
    // Where the current frame's marker is drawn: a line 2 px wide through
    // its x, reaching above and below the handles (a small pointer on top).
    QRect current_marker_rect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void rangeChanged(int start, int end);
    void positionChanged(int current);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void move_handle(int x);

    int minimum_ = 0;
    int maximum_ = 1;
    int start_ = 0;
    int end_ = 1;
    int current_ = 0;
    QString dragging_;
};

}  // namespace qmr
