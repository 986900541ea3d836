/*
 * Paints a picture over the whole widget, or the application's name when no picture could be
 * loaded. The constructor loads the picture once. Each paint works out the picture's place anew
 * from the widget's current size, so no position is kept between paints.
 */
#include "ui/shell/splash.h"

#include <cmath>

#include <QFont>
#include <QPainter>

#include "core/logs/logging_setup.h"

namespace qmr {

QRect splash_cover_rect(QSize picture, QSize area)
{
    // A picture with a side of zero would make the scale below a division by zero.
    if (picture.isEmpty() || area.isEmpty()) {
        return {};
    }
    // The larger ratio covers both sides: a 200x100 picture in a 100x100 area gets max(0.5, 1.0) =
    // 1, stays 200 wide and starts at x = -50.
    const double scale = std::max(static_cast<double>(area.width()) / picture.width(),
                                  static_cast<double>(area.height()) / picture.height());
    const int width = static_cast<int>(std::round(picture.width() * scale));
    const int height = static_cast<int>(std::round(picture.height() * scale));
    const int x = static_cast<int>(std::floor((area.width() - width) / 2.0));
    const int y = static_cast<int>(std::floor((area.height() - height) / 2.0));
    return QRect(x, y, width, height);
}

SplashOverlay::SplashOverlay(const QString& picture_path, QWidget* parent) : QWidget(parent), picture_(picture_path)
{
    setObjectName("SplashOverlay");
    setAttribute(Qt::WA_StyledBackground, true);
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
}

void SplashOverlay::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.fillRect(rect(), QColor("#03050a"));
    if (!picture_.isNull()) {
        const QRect target = splash_cover_rect(picture_.size(), size());
        painter.drawPixmap(target, picture_);
        painter.fillRect(rect(), QColor(0, 0, 0, 45));
    } else {
        QFont font("Segoe UI", 28);
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(QColor("#39ff88"));
        painter.drawText(rect(), Qt::AlignCenter, APP_NAME);
    }
}

}  // namespace qmr
