#pragma once

#include <QPixmap>
#include <QRect>
#include <QWidget>

namespace qmr {

// Where a picture of `picture` size lands when it is scaled to cover `area`
// with its proportions kept and centred (the overhang cut about equally).
QRect splash_cover_rect(QSize picture, QSize area);

// The picture shown over the whole window for the first two seconds. Clicks
// pass through to the window below.
class SplashOverlay : public QWidget {
    Q_OBJECT
public:
    SplashOverlay(const QString& picture_path, QWidget* parent);
    bool has_picture() const { return !picture_.isNull(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap picture_;
};

}  // namespace qmr
