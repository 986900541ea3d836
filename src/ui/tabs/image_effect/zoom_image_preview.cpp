/*
 * Draws one pixmap centred in the widget, with wheel zoom and drag panning applied to a fitted
 * base size, and a turning ring of dots while busy. Setters and mouse handlers change state and
 * ask for a repaint; paintEvent then takes its target from picture_rect, which builds on
 * drawn_size. The smoothly scaled copy is kept between repaints, so panning and spinner steps
 * reuse it. With a null pixmap only the empty text is painted, without the spinner.
 */
#include "ui/tabs/image_effect/zoom_image_preview.h"

#include <algorithm>
#include <cmath>

#include <QColor>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include "ui/widgets/widgets.h"

namespace qmr {

namespace {

const QColor BACKGROUND("#03050a");
const QColor EMPTY_TEXT("#d8dce6");
const QColor BUSY_VEIL(3, 5, 10, 70);
constexpr int SPINNER_DOTS = 12;
constexpr int SPINNER_RADIUS = 22;
constexpr int DOT_SIZE = 6;

}  // namespace

ZoomImagePreview::ZoomImagePreview(QWidget* parent) : QWidget(parent)
{
    setMinimumHeight(640);
    spinner_timer_.setInterval(SPINNER_INTERVAL_MS);
    connect(&spinner_timer_, &QTimer::timeout, this, &ZoomImagePreview::advance_spinner);
}

// A file that cannot be loaded gives a null pixmap, so the empty text appears instead.
void ZoomImagePreview::load_image(const QString& path) { set_pixmap(QPixmap(path), true); }

void ZoomImagePreview::set_pixmap(const QPixmap& pixmap, bool reset_view, QSize natural)
{
    pixmap_ = pixmap;
    // A call that leaves out the natural size also clears the one set for the previous picture.
    natural_ = natural;
    scaled_ = QPixmap();
    if (reset_view) {
        zoom_ = 1.0;
        offset_ = QPoint(0, 0);
    }
    update();
}

void ZoomImagePreview::set_empty_text(const QString& text)
{
    pixmap_ = QPixmap();
    scaled_ = QPixmap();
    empty_text_ = text;
    update();
}

void ZoomImagePreview::set_busy(bool busy)
{
    busy_ = busy;
    // Starting an active QTimer restarts its interval, so repeated busy calls must not delay the
    // next step.
    if (busy && !spinner_timer_.isActive()) {
        spinner_timer_.start();
    } else if (!busy) {
        spinner_timer_.stop();
    }
    update();
}

void ZoomImagePreview::advance_spinner()
{
    // Twelve steps of 80 ms make one full turn in 960 ms.
    spinner_angle_ = (spinner_angle_ + 30) % 360;
    update();
}

QSize ZoomImagePreview::drawn_size() const
{
    // Fitted to the widget with the proportions kept but never enlarged (a
    // small image beyond 100 % only when the user zooms in), then zoomed
    // (each side truncated, at least 1) and fitted into that box again.
    const QSize fitted = preview_size(natural_.isEmpty() ? pixmap_.size() : natural_, size());
    // A side of 4 pixels at zoom 0.2 gives 0.8, which truncates to 0 and is raised to 1.
    const QSize box(std::max(1, static_cast<int>(fitted.width() * zoom_)),
                    std::max(1, static_cast<int>(fitted.height() * zoom_)));
    return fitted.scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

QRect ZoomImagePreview::picture_rect() const
{
    if (pixmap_.isNull()) {
        return {};
    }
    const QSize drawn = drawn_size();
    // Integer division rounding down, also for odd negative differences.
    const auto half_floor = [](int value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); };
    // A picture 3 pixels wider than the widget gives -3, hence -2 rather than the -1 of plain
    // division. The pan is added after centring.
    return QRect(
        QPoint(half_floor(width() - drawn.width()) + offset_.x(), half_floor(height() - drawn.height()) + offset_.y()),
        drawn);
}

void ZoomImagePreview::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), BACKGROUND);
    if (pixmap_.isNull()) {
        painter.setPen(EMPTY_TEXT);
        painter.drawText(rect(), Qt::AlignCenter, empty_text_);
        return;
    }
    const QRect target = picture_rect();
    // One smooth scaling straight from the picture to the size drawn, kept
    // until the picture, the widget or the zoom changes.
    if (scaled_.isNull() || scaled_.size() != target.size() || scaled_key_ != pixmap_.cacheKey()) {
        // The target already has its proportions; ignoring the ratio here yields exactly its size,
        // which the check above must find again on the next paint.
        scaled_ = pixmap_.scaled(target.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        scaled_key_ = pixmap_.cacheKey();
    }
    painter.drawPixmap(target.topLeft(), scaled_);
    if (!busy_) {
        return;
    }
    painter.fillRect(rect(), BUSY_VEIL);
    painter.setPen(Qt::NoPen);
    const QPointF centre(width() / 2.0, height() / 2.0);
    for (int k = 0; k < SPINNER_DOTS; ++k) {
        const double angle = (spinner_angle_ + 30 * k) * M_PI / 180.0;
        const double x = centre.x() + std::cos(angle) * SPINNER_RADIUS;
        const double y = centre.y() + std::sin(angle) * SPINNER_RADIUS;
        // Opacity rises from 55 to 231 with k, so the brightest dot leads the clockwise turn.
        painter.setBrush(QColor(216, 220, 230, 55 + 16 * k));
        painter.drawEllipse(
            QRect(static_cast<int>(x - DOT_SIZE / 2), static_cast<int>(y - DOT_SIZE / 2), DOT_SIZE, DOT_SIZE));
    }
}

void ZoomImagePreview::wheelEvent(QWheelEvent* event)
{
    const double before = zoom_;
    if (event->angleDelta().y() > 0) {
        // From 1.0, seven steps in reach about 2.66 and the eighth is held at 3.0.
        zoom_ = std::min(zoom_ * ZOOM_STEP, MAX_ZOOM);
    } else {
        zoom_ = std::max(zoom_ / ZOOM_STEP, MIN_ZOOM);
    }
    if (zoom_ != before) {
        update();
    }
    event->accept();
}

void ZoomImagePreview::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        dragging_ = true;
        drag_start_ = event->position().toPoint();
        offset_at_drag_start_ = offset_;
    }
    QWidget::mousePressEvent(event);
}

void ZoomImagePreview::mouseMoveEvent(QMouseEvent* event)
{
    if (dragging_) {
        // Measured from the press point and the offset held then, so rounding cannot build up over
        // many moves.
        offset_ = offset_at_drag_start_ + (event->position().toPoint() - drag_start_);
        update();
    }
    QWidget::mouseMoveEvent(event);
}

void ZoomImagePreview::mouseReleaseEvent(QMouseEvent* event)
{
    dragging_ = false;
    QWidget::mouseReleaseEvent(event);
}

}  // namespace qmr
