/*
 * Builds a tile with a bordered preview above a wrapped file name and turns left clicks into two
 * optional callbacks that receive the tile's path. The tile does not load the image itself: the
 * picture is handed in through set_picture(). Hovering changes only the preview's style.
 */
#include "ui/tabs/scenarios/image_thumb.h"

#include <utility>

#include <QFileInfo>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QVBoxLayout>

namespace qmr {

namespace {

constexpr const char* PREVIEW_STYLE = "border: 2px solid #7a4dff; border-radius: 8px; padding: 2px;";
constexpr const char* PREVIEW_HOVER_STYLE = "border: 2px solid #39ff88; border-radius: 8px; padding: 2px;";
constexpr const char* THUMB_TOOLTIP = "Double-click an image to add to scenario.";

}  // namespace

ImageThumb::ImageThumb(const QString& path, PathCallback on_select, PathCallback on_add, QWidget* parent)
    : QWidget(parent), path_(path), on_select_(std::move(on_select)), on_add_(std::move(on_add))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(2, 2, 2, 6);
    column->setSpacing(4);

    preview_ = new QLabel(this);
    preview_->setFixedSize(THUMB_PREVIEW_SIZE, THUMB_PREVIEW_SIZE);
    preview_->setAlignment(Qt::AlignCenter);
    preview_->setStyleSheet(PREVIEW_STYLE);
    preview_->setToolTip(THUMB_TOOLTIP);
    column->addWidget(preview_);
    setToolTip(THUMB_TOOLTIP);

    const QString file_name = QFileInfo(path).fileName();
    name_ = new QLabel(file_name, this);
    name_->setAlignment(Qt::AlignCenter);
    name_->setWordWrap(true);
    name_->setMaximumWidth(210);
    name_->setToolTip(file_name);
    column->addWidget(name_);
}

void ImageThumb::set_picture(const QImage& picture)
{
    // Nothing is scaled here, so the caller has to hand over a picture that already fits.
    preview_->setPixmap(picture.isNull() ? QPixmap() : QPixmap::fromImage(picture));
}

void ImageThumb::enterEvent(QEnterEvent* event)
{
    preview_->setStyleSheet(PREVIEW_HOVER_STYLE);
    QWidget::enterEvent(event);
}

void ImageThumb::leaveEvent(QEvent* event)
{
    preview_->setStyleSheet(PREVIEW_STYLE);
    QWidget::leaveEvent(event);
}

void ImageThumb::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && on_select_) {
        on_select_(path_);
    }
    QWidget::mousePressEvent(event);
}

void ImageThumb::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt sends a plain press before the double click, so on_select_ has already run for this path
    // when on_add_ is called.
    if (event->button() == Qt::LeftButton) {
        if (on_add_) {
            on_add_(path_);
        }
        // Returning here skips the base handler, which would call mousePressEvent() and select the
        // image a second time.
        event->accept();
        return;
    }
    QWidget::mouseDoubleClickEvent(event);
}

}  // namespace qmr
