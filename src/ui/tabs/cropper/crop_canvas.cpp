/*
 * Shows one picture fitted to the widget and lets the user move or resize a crop region over it.
 * The region is kept in image pixels and turned into widget coordinates for drawing and hit tests.
 * Loading takes the size from a picture decoded ahead or from the file header, so the region can
 * be used before the pixels come in through on_decoded. A drag sends crop_changed at each move and
 * crop_committed at its end. Loading a picture sends neither.
 */
#include "ui/tabs/cropper/crop_canvas.h"

#include <cmath>

#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>

#include "core/base/platform.h"
#include "engines/base/qt_paths.h"
#include "engines/cropper/decode_ahead.h"
#include "engines/images/image_files.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

const QColor BACKGROUND("#03050a");
const QColor TEXT_COLOUR("#d8dce6");
const QColor REGION_COLOUR("#c8cdd6");
const QColor HANDLE_COLOUR("#39ff88");

// The picture's size from the file's header, without decoding it; empty when
// the file is no picture the reader takes.
QSize header_size(const fs::path& path)
{
    QImageReader reader(qt_path(path));
    // The orientation tag is not applied, so width and height are those of the stored pixels.
    reader.setAutoTransform(false);
    const QSize size = reader.size();
    // The product is taken in 64 bits: 60000 x 60000 is 3,600,000,000, more than a 32-bit int
    // holds.
    if (!size.isValid() || static_cast<long long>(size.width()) * size.height() > MAX_IMAGE_PIXELS) {
        return {};
    }
    return size;
}

}  // namespace

// The decoder is a child of the canvas, so Qt deletes it along with the canvas.
CropCanvas::CropCanvas(QWidget* parent) : QWidget(parent), decoder_(new DecodeAhead(this))
{
    setMinimumHeight(560);
    setFocusPolicy(Qt::StrongFocus);
    connect(decoder_, &DecodeAhead::decoded, this, &CropCanvas::on_decoded);
}

CropCanvas::~CropCanvas() = default;

// The canvas size in physical pixels, so that decoded pictures are sharp on scaled screens:
// 800x560 at a ratio of 1.5 gives 1200x840.
QSize CropCanvas::device_canvas() const
{
    const double ratio = devicePixelRatioF();
    return {static_cast<int>(std::lround(width() * ratio)), static_cast<int>(std::lround(height() * ratio))};
}

void CropCanvas::ask_decoder()
{
    // A hidden canvas (another tab in front) decodes nothing yet: the window's
    // start is not slowed by pictures nobody looks at.
    if (!image_path_ || !isVisible()) {
        return;
    }
    // The current picture leads the list, followed by its neighbours in the order load_image was
    // given them.
    std::vector<fs::path> wanted = {*image_path_};
    wanted.insert(wanted.end(), ahead_.begin(), ahead_.end());
    decoder_->want(std::move(wanted), device_canvas());
}

void CropCanvas::load_image(const fs::path& path, std::optional<QRect> saved, const std::vector<fs::path>& ahead)
{
    image_path_ = path;
    ahead_ = ahead;
    saved_ = saved;
    QSize size;
    QImage display;
    // A picture decoded ahead brings size and pixels together. Otherwise only the size is known
    // and the display stays null, so paintEvent writes "Loading image..." under the region until
    // on_decoded delivers the pixels.
    if (const std::optional<DecodedPicture> ready = decoder_->ready(path)) {
        size = ready->image_size;
        display = ready->display;
    } else {
        size = header_size(path);
    }
    ask_decoder();
    image_size_ = size;
    display_ = display;
    // Marks the pixels as physical ones, so that the image's logical size can be compared with the
    // widget's in paintEvent.
    display_.setDevicePixelRatio(devicePixelRatioF());
    if (saved) {
        crop_ = *saved;
    } else if (has_picture()) {
        crop_ = QRect(QPoint(0, 0), image_size_);
    }
    // The region fitted to this picture is not signalled, so the stored one stays as the user left
    // it.
    crop_ = constrain_crop(crop_, image_size_);
    update();
}

void CropCanvas::on_decoded(const QString& path)
{
    // Pictures decoded ahead are announced here too; they are left with the decoder until
    // load_image asks for them.
    if (!image_path_ || qt_path(*image_path_) != path) {
        return;
    }
    const std::optional<DecodedPicture> ready = decoder_->ready(*image_path_);
    if (!ready) {
        return;
    }
    take_picture(ready->image_size, ready->display);
}

void CropCanvas::take_picture(QSize size, const QImage& display)
{
    display_ = display;
    display_.setDevicePixelRatio(devicePixelRatioF());
    // The header told the truth in all but broken files; only then is the
    // region laid out again, so a drag made meanwhile stays.
    if (size != image_size_) {
        image_size_ = size;
        if (saved_) {
            crop_ = *saved_;
        } else if (has_picture()) {
            crop_ = QRect(QPoint(0, 0), image_size_);
        }
        crop_ = constrain_crop(crop_, image_size_);
    }
    update();
}

void CropCanvas::set_keep_proportions(bool keep) { keep_proportions_ = keep; }

void CropCanvas::reset_crop()
{
    if (!has_picture()) {
        return;
    }
    crop_ = QRect(QPoint(0, 0), image_size_);
    update();
    // Sent as at the end of a drag, since a reset is a finished change.
    emit crop_committed(crop_.x(), crop_.y(), crop_.width(), crop_.height());
}

QRect CropCanvas::display_rect() const { return crop_display_rect(image_size_, size()); }

QRect CropCanvas::drawn_crop() const { return image_to_display(crop_, image_size_, display_rect()); }

void CropCanvas::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), BACKGROUND);
    if (!has_picture()) {
        painter.setPen(TEXT_COLOUR);
        painter.drawText(rect(), Qt::AlignCenter, "No image selected");
        return;
    }
    const QRect display = display_rect();
    if (!display_.isNull()) {
        const QSizeF shown = display_.deviceIndependentSize();
        // Compared after rounding, because a scaled screen gives fractions: 1001 physical pixels
        // at 1.5 are 667.33 logical ones, which count as 667.
        if (std::lround(shown.width()) == display.width() && std::lround(shown.height()) == display.height()) {
            // Made for this size: a plain copy.
            painter.drawImage(display.topLeft(), display_);
        } else {
            // Made for an earlier size; a new one is on its way.
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(QRectF(display), display_);
        }
    } else {
        painter.setPen(TEXT_COLOUR);
        painter.drawText(display, Qt::AlignCenter, "Loading image...");
    }
    const QRect drawn = drawn_crop();
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(REGION_COLOUR, 2));
    painter.drawRect(drawn);
    painter.setPen(QPen(HANDLE_COLOUR, 2));
    for (const CropHandleName& entry : CROP_HANDLES) {
        painter.drawRect(handle_box(drawn, entry.handle));
    }
}

// The decoder is asked again because the display was scaled for the old canvas size; until the new
// one arrives, paintEvent stretches the old.
void CropCanvas::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    ask_decoder();
}

// Makes up for the requests ask_decoder dropped while the canvas was hidden.
void CropCanvas::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    ask_decoder();
}

void CropCanvas::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !has_picture()) {
        return;
    }
    const QPointF point = event->position();
    const QRect drawn = drawn_crop();
    // Handles are tested first, so a point that lies both on a handle and inside the region
    // resizes rather than moves.
    if (const std::optional<CropHandle> handle = handle_at(point, drawn)) {
        drag_mode_ = DragMode::Handle;
        drag_handle_ = *handle;
    } else if (region_contains(drawn, point)) {
        drag_mode_ = DragMode::Move;
    } else {
        return;
    }
    // The starting point and region stay fixed for the whole drag. Each move is worked out from
    // them, so rounding to image pixels does not add up over many small moves.
    dragging_ = true;
    drag_start_ = point;
    crop_start_ = crop_;
}

void CropCanvas::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragging_) {
        update_cursor(event->position());
        return;
    }
    const QPoint delta = display_to_image_delta(event->position() - drag_start_, image_size_, display_rect());
    const QRect moved = drag_mode_ == DragMode::Move
                            ? crop_start_.translated(delta)
                            : resize_from_handle(crop_start_, drag_handle_, delta, image_size_, keep_proportions_);
    // Moving and resizing both pass through constrain_crop before anything is sent, so listeners
    // get the same region the canvas draws.
    crop_ = constrain_crop(moved, image_size_);
    emit crop_changed(crop_.x(), crop_.y(), crop_.width(), crop_.height());
    update();
}

void CropCanvas::mouseReleaseEvent(QMouseEvent* event)
{
    // A click without movement commits too, with the region unchanged; a release with no drag
    // under way commits nothing.
    if (dragging_) {
        emit crop_committed(crop_.x(), crop_.y(), crop_.width(), crop_.height());
    }
    dragging_ = false;
    drag_mode_ = DragMode::None;
    update_cursor(event->position());
}

void CropCanvas::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The second press is a press like the first: a move of no distance.
    mousePressEvent(event);
    // The drag opened by the press is still on at this point; the release that follows ends it and
    // sends crop_committed.
    if (event->button() == Qt::LeftButton && has_picture() && region_contains(drawn_crop(), event->position())) {
        emit crop_requested();
    }
}

void CropCanvas::update_cursor(QPointF point)
{
    Qt::CursorShape shape = Qt::ArrowCursor;
    if (has_picture()) {
        const QRect drawn = drawn_crop();
        if (const std::optional<CropHandle> handle = handle_at(point, drawn)) {
            shape = *handle == CropHandle::TopLeft || *handle == CropHandle::BottomRight ? Qt::SizeFDiagCursor
                                                                                         : Qt::SizeBDiagCursor;
        } else if (region_contains(drawn, point)) {
            shape = Qt::SizeAllCursor;
        }
    }
    setCursor(shape);
}

}  // namespace qmr
