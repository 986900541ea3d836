#pragma once

// The geometry of the crop canvas: where a picture lies on the canvas, how a
// region in image pixels is drawn there, which corner handle the pointer is
// on and how a drag changes the region. Sizes only, no pixels: the canvas
// works out everything here without touching the picture.
//
// Rectangles follow Qt's inclusive corners: the top-right corner of (x, y,
// w, h) is (x + w - 1, y).

#include <array>
#include <optional>

#include <QPointF>
#include <QRect>
#include <QSize>

namespace qmr {

// Side of a handle square on the canvas, widget pixels.
inline constexpr int CROP_HANDLE_SIZE = 10;
// Smallest side a handle drag makes, image pixels.
inline constexpr int MIN_CROP_SIZE = 10;

enum class CropHandle { TopLeft, TopRight, BottomLeft, BottomRight };

struct CropHandleName {
    CropHandle handle;
    const char* name;
};

// The handles in the order that decides which one wins where they overlap.
inline constexpr std::array<CropHandleName, 4> CROP_HANDLES = {{
    {CropHandle::TopLeft, "top_left"},
    {CropHandle::TopRight, "top_right"},
    {CropHandle::BottomLeft, "bottom_left"},
    {CropHandle::BottomRight, "bottom_right"},
}};

const char* crop_handle_name(CropHandle handle);

// Where the picture lies on the canvas: scaled to fit with its proportions
// kept (also enlarged), centred, rounding down. Empty without a picture or
// with an empty canvas.
QRect crop_display_rect(QSize image, QSize canvas);

// A region in image pixels as drawn on the canvas, truncated toward zero.
QRect image_to_display(const QRect& region, QSize image, const QRect& display);

// A pointer displacement on the canvas in image pixels, truncated toward zero.
QPoint display_to_image_delta(QPointF delta, QSize image, const QRect& display);

// The region kept inside the picture: the size first (at least 1 pixel),
// then the position. Unchanged for an empty picture size.
QRect constrain_crop(const QRect& region, QSize image);

// The corner point of a drawn region that a handle sits on.
QPoint handle_corner(const QRect& drawn, CropHandle handle);

// The handle's square on the canvas: corner - 5 to corner + 4 on both axes.
QRect handle_box(const QRect& drawn, CropHandle handle);

// The first handle whose square holds the point, in CROP_HANDLES order.
std::optional<CropHandle> handle_at(QPointF point, const QRect& drawn);

// Whether the point lies in the drawn region (inclusive corners).
bool region_contains(const QRect& drawn, QPointF point);

// The region after dragging `handle` by `delta` image pixels from the region
// at the press, before it is kept inside the picture.
QRect resize_from_handle(const QRect& at_press, CropHandle handle, QPoint delta, QSize image, bool keep_proportions);

}  // namespace qmr
