#pragma once

#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>

namespace qmr {

// The picture area of the Image Effect tab: the picture fitted to the
// widget (a picture smaller than the widget keeps its own size), zoomed with
// the wheel (0.2x to 3x) and panned by dragging, with a spinner over it while
// a render is pending.
class ZoomImagePreview : public QWidget {
    Q_OBJECT
public:
    static constexpr double ZOOM_STEP = 1.15;
    static constexpr double MAX_ZOOM = 3.0;
    static constexpr double MIN_ZOOM = 0.2;
    static constexpr int SPINNER_INTERVAL_MS = 80;

    explicit ZoomImagePreview(QWidget* parent = nullptr);

    // Shows a file with zoom and pan reset.
    void load_image(const QString& path);
    // Shows a picture; zoom and pan stay unless `reset_view` is set.
    // `natural` is the size the picture stands for when it is a reduced copy
    // (the quick preview of a large image): it is drawn as large as that
    // image would be. Without it, the picture's own size.
    void set_pixmap(const QPixmap& pixmap, bool reset_view = false, QSize natural = {});
    // Drops the picture and shows the text instead.
    void set_empty_text(const QString& text);
    void set_busy(bool busy);
    // One step of the spinner: 30 degrees on, and a repaint.
    void advance_spinner();

    const QPixmap& pixmap() const { return pixmap_; }
    QString empty_text() const { return empty_text_; }
    double zoom() const { return zoom_; }
    QPoint offset() const { return offset_; }
    bool busy() const { return busy_; }
    int spinner_angle() const { return spinner_angle_; }
    const QTimer& spinner_timer() const { return spinner_timer_; }
    // Where the picture is drawn in the widget (empty without a picture).
    QRect picture_rect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QSize drawn_size() const;

    QPixmap pixmap_;
    QSize natural_;
    double zoom_ = 1.0;
    QPoint offset_;
    bool dragging_ = false;
    QPoint drag_start_;
    QPoint offset_at_drag_start_;
    QString empty_text_ = QStringLiteral("No image preview");
    bool busy_ = false;
    int spinner_angle_ = 0;
    QTimer spinner_timer_;
    // The picture scaled for the last size drawn: the spinner repaints
    // twelve times a second, and rescaling a large picture each time would
    // make the window sluggish.
    QPixmap scaled_;
    qint64 scaled_key_ = 0;
};

}  // namespace qmr
