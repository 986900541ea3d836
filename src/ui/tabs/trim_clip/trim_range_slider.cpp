/*
 * Draws a two-handled range over whole numbers and turns mouse presses and drags into new bounds.
 * Values become pixels through value_to_x for painting and hit tests, and pixels become values
 * through x_to_value inside move_handle. A press records the chosen handle in dragging_, later
 * moves act on that handle, and the release clears it. However the bounds change, start stays at
 * least one below end.
 */
#include "ui/tabs/trim_clip/trim_range_slider.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <QMouseEvent>
#include <QPainter>

namespace qmr {

namespace {

constexpr int MIN_HEIGHT = 42;
const QColor BACKGROUND("#05070d");
const QColor TRACK("#1a2230");
const QColor RANGE("#0b2a58");
const QColor START_HANDLE("#39ff88");
const QColor END_HANDLE("#7a4dff");
// The current frame: a pale line taller than the handles, with a cap above
// them, so that it shows also where it meets a handle.
const QColor CURRENT_MARKER("#d8dce6");

}  // namespace

TrimRangeSlider::TrimRangeSlider(QWidget* parent) : QWidget(parent)
{
    setMinimumHeight(MIN_HEIGHT);
    // A click gives it the focus; the arrow keys then reach the tab.
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::PointingHandCursor);
}

QSize TrimRangeSlider::sizeHint() const { return {400, MIN_HEIGHT}; }

QSize TrimRangeSlider::minimumSizeHint() const { return {40, MIN_HEIGHT}; }

void TrimRangeSlider::setRange(int minimum, int maximum)
{
    minimum_ = minimum;
    maximum_ = std::max(minimum + 1, maximum);
    // The old selection is kept where it still fits: on a new slider, setRange(0, 100) leaves 0..1
    // selected.
    setValues(start_, end_);
}

void TrimRangeSlider::setValues(int start, int end)
{
    // Start is settled first because the lower bound of end depends on it. With 0..100,
    // setValues(100, 100) gives start 99 and end 100, so the range is never empty.
    start_ = std::max(minimum_, std::min(start, maximum_ - 1));
    end_ = std::max(start_ + 1, std::min(end, maximum_));
    current_ = std::clamp(current_, start_, end_);
    update();
    // Sent even when nothing changed, so a directly connected slot that calls setValues again
    // would recurse.
    emit rangeChanged(start_, end_);
}

void TrimRangeSlider::setCurrentValue(int value)
{
    current_ = std::clamp(value, minimum_, maximum_);
    emit positionChanged(current_);
    update();
}

// The 10 px margin leaves room for a handle at either end, as its hit area reaches 7 px from its
// centre.
QRect TrimRangeSlider::track_rect() const { return {10, height() / 2 - 3, std::max(1, width() - 20), 6}; }

int TrimRangeSlider::value_to_x(int value) const
{
    const QRect track = track_rect();
    const double ratio = static_cast<double>(value - minimum_) / std::max(1, maximum_ - minimum_);
    return static_cast<int>(std::trunc(track.left() + ratio * track.width()));
}

int TrimRangeSlider::x_to_value(int x) const
{
    const QRect track = track_rect();
    x = std::clamp(x, track.left(), track.right());
    const double ratio = static_cast<double>(x - track.left()) / std::max(1, track.width());
    // Halves go to the even neighbour, as the default rounding mode does.
    return minimum_ + static_cast<int>(std::nearbyint(ratio * (maximum_ - minimum_)));
}

QRect TrimRangeSlider::handle_rect(int x) const { return {x - 2, height() / 2 - 8, 5, 15}; }

QRect TrimRangeSlider::handle_hit_rect(int x) const { return handle_rect(x).adjusted(-5, -6, 5, 6); }

QRect TrimRangeSlider::current_marker_rect() const { return {value_to_x(current_) - 1, height() / 2 - 12, 2, 25}; }

void TrimRangeSlider::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), BACKGROUND);
    const QRect track = track_rect();
    painter.fillRect(track, TRACK);
    const int start_x = value_to_x(start_);
    const int end_x = value_to_x(end_);
    painter.fillRect(QRect(start_x, track.top(), std::max(1, end_x - start_x), track.height()), RANGE);
    // Under the handles: a handle on the current frame keeps its colour,
    // and the marker's ends show above and below it.
    const QRect marker = current_marker_rect();
    painter.fillRect(marker, CURRENT_MARKER);
    // A small pointer on top, to find the line at a glance.
    const int tip_x = marker.left() + 1;
    const QPoint pointer[] = {{tip_x - 4, marker.top()}, {tip_x + 4, marker.top()}, {tip_x, marker.top() + 5}};
    painter.setPen(Qt::NoPen);
    painter.setBrush(CURRENT_MARKER);
    painter.drawPolygon(pointer, 3);
    // The end handle is painted last and covers the start handle where they overlap, although a
    // press there takes the start handle, which is tested first.
    painter.fillRect(handle_rect(start_x), START_HANDLE);
    painter.fillRect(handle_rect(end_x), END_HANDLE);
}

void TrimRangeSlider::mousePressEvent(QMouseEvent* event)
{
    const QPoint p = event->position().toPoint();
    const QRect start_hit = handle_hit_rect(value_to_x(start_));
    const QRect end_hit = handle_hit_rect(value_to_x(end_));
    if (start_hit.contains(p)) {
        dragging_ = "start";
        // Pressing a handle only brings the current frame to it; the bounds stay put and
        // rangeChanged waits until the pointer moves.
        setCurrentValue(start_);
    } else if (end_hit.contains(p)) {
        dragging_ = "end";
        setCurrentValue(end_);
    } else {
        const int to_start = std::abs(p.x() - start_hit.center().x());
        const int to_end = std::abs(p.x() - end_hit.center().x());
        dragging_ = to_start <= to_end ? "start" : "end";
        move_handle(p.x());
    }
    event->accept();
}

void TrimRangeSlider::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragging_.isEmpty()) {
        move_handle(event->position().toPoint().x());
    }
}

void TrimRangeSlider::mouseReleaseEvent(QMouseEvent*) { dragging_.clear(); }

void TrimRangeSlider::move_handle(int x)
{
    const int value = x_to_value(x);
    if (dragging_ == "start") {
        // The dragged handle stops one short of the other instead of pushing it: with a range of
        // 10..20, dragging start to 50 leaves it at 19.
        start_ = std::max(minimum_, std::min(value, end_ - 1));
        current_ = start_;
    } else if (dragging_ == "end") {
        end_ = std::min(maximum_, std::max(value, start_ + 1));
        current_ = end_;
    }
    // Both members are set before either signal goes out, so a slot that reads the slider back
    // sees the new range and frame together.
    emit rangeChanged(start_, end_);
    emit positionChanged(current_);
    update();
}

}  // namespace qmr
