/*
 * Places a picture and its crop region on a canvas and reshapes the region as a corner is dragged.
 * The rectangle from crop_display_rect is the scale that image_to_display and
 * display_to_image_delta work by. Handle positions and hit tests use the region as drawn on the
 * canvas, while resize_from_handle and constrain_crop stay in image pixels. Regions arrive as int
 * rectangles, are widened through crop_box_of where sums could overflow, and are saturated or
 * clamped on the way back. Nothing is kept between calls.
 */
#include "engines/cropper/crop_geometry.h"

#include "engines/cropper/crop.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

namespace qmr {

namespace {

// Rounds to the nearest integer, halves to the even neighbour.
std::int64_t round_half_even(double value)
{
    const double lower = std::floor(value);
    const double fraction = value - lower;
    double result = lower;
    // The fmod test is non-zero for an odd lower neighbour, also a negative one: 2.5 stays at 2,
    // 3.5 goes up to 4 and -2.5 goes up from -3 to -2.
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(lower, 2.0) != 0.0)) {
        result = lower + 1.0;
    }
    // Converting a double outside the 64-bit range is undefined, so the result is held just inside
    // it first.
    return static_cast<std::int64_t>(std::clamp(result, -9.0e18, 9.0e18));
}

// A coordinate worked out in a wider type, brought back into int: a stored
// region far outside any picture saturates instead of wrapping around.
int saturated_int(double value)
{
    // Written as a negation so that NaN, which fails every comparison, also ends here and never
    // reaches the cast.
    if (!(value > static_cast<double>(INT_MIN))) {
        return INT_MIN;
    }
    return value < static_cast<double>(INT_MAX) ? static_cast<int>(value) : INT_MAX;
}

int saturated_int(std::int64_t value) { return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX)); }

// A rectangle from 64-bit edges, each brought into int on its own: its
// corners never wrap around, so a region far outside stays far outside.
QRect saturated_rect(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height)
{
    // Built from two corners because the four-number constructor would add position and size in
    // int. The second corner is inclusive, hence the - 1: x 10 with width 5 ends at 14.
    return {QPoint(saturated_int(x), saturated_int(y)),
            QPoint(saturated_int(x + width - 1), saturated_int(y + height - 1))};
}

// A handle for which this is false moves the right edge instead; moves_top tells top from bottom
// in the same way.
bool moves_left(CropHandle handle) { return handle == CropHandle::TopLeft || handle == CropHandle::BottomLeft; }
bool moves_top(CropHandle handle) { return handle == CropHandle::TopLeft || handle == CropHandle::TopRight; }

}  // namespace

const char* crop_handle_name(CropHandle handle)
{
    for (const CropHandleName& entry : CROP_HANDLES) {
        if (entry.handle == handle) {
            return entry.name;
        }
    }
    return "";
}

QRect crop_display_rect(QSize image, QSize canvas)
{
    if (image.isEmpty() || canvas.isEmpty()) {
        return {};
    }
    // A 400 x 200 picture on a 200 x 200 canvas is fitted to 200 x 100 and placed at (0, 50).
    const QSize fitted = image.scaled(canvas, Qt::KeepAspectRatio);
    return {(canvas.width() - fitted.width()) / 2, (canvas.height() - fitted.height()) / 2, fitted.width(),
            fitted.height()};
}

QRect image_to_display(const QRect& region, QSize image, const QRect& display)
{
    // The lower bound of 1 keeps an empty picture size from dividing by zero.
    const double sx = static_cast<double>(display.width()) / std::max(1, image.width());
    const double sy = static_cast<double>(display.height()) / std::max(1, image.height());
    // In doubles and 64 bits: a region far outside the picture must not wrap.
    const CropBox box = crop_box_of(region);
    // The limit of 4.0e18 leaves room for the later sums: a position plus a size stays near
    // 8.0e18, still within 64 bits.
    const auto wide = [](double value) {
        return static_cast<std::int64_t>(std::clamp(std::trunc(value), -4.0e18, 4.0e18));
    };
    // Position and size are truncated separately. At scale 0.5 a region at x 3 with width 3 is
    // drawn at 1 with width 1.
    return saturated_rect(display.x() + wide(static_cast<double>(box.x) * sx),
                          display.y() + wide(static_cast<double>(box.y) * sy),
                          wide(static_cast<double>(box.width) * sx), wide(static_cast<double>(box.height) * sy));
}

QPoint display_to_image_delta(QPointF delta, QSize image, const QRect& display)
{
    // With a 400 pixel wide picture drawn 100 wide, a move of 2.6 becomes 10 and one of -2.6
    // becomes -10, so both directions respond alike.
    return {saturated_int(std::trunc(delta.x() * image.width() / std::max(1, display.width()))),
            saturated_int(std::trunc(delta.y() * image.height() / std::max(1, display.height())))};
}

QRect constrain_crop(const QRect& region, QSize image)
{
    if (image.isEmpty()) {
        return region;
    }
    const CropBox box = crop_box_of(region);
    // The size is settled first so that image.width() - width below cannot be negative. In a
    // picture 100 wide, a region at 90 with width 30 keeps its width and moves to 70; one 150 wide
    // becomes 100 wide at 0.
    const std::int64_t width = std::max<std::int64_t>(1, std::min<std::int64_t>(box.width, image.width()));
    const std::int64_t height = std::max<std::int64_t>(1, std::min<std::int64_t>(box.height, image.height()));
    const std::int64_t x = std::max<std::int64_t>(0, std::min<std::int64_t>(box.x, image.width() - width));
    const std::int64_t y = std::max<std::int64_t>(0, std::min<std::int64_t>(box.y, image.height() - height));
    return {static_cast<int>(x), static_cast<int>(y), static_cast<int>(width), static_cast<int>(height)};
}

QPoint handle_corner(const QRect& drawn, CropHandle handle)
{
    const int right = drawn.x() + drawn.width() - 1;
    const int bottom = drawn.y() + drawn.height() - 1;
    return {moves_left(handle) ? drawn.x() : right, moves_top(handle) ? drawn.y() : bottom};
}

QRect handle_box(const QRect& drawn, CropHandle handle)
{
    const QPoint corner = handle_corner(drawn, handle);
    return {corner.x() - CROP_HANDLE_SIZE / 2, corner.y() - CROP_HANDLE_SIZE / 2, CROP_HANDLE_SIZE, CROP_HANDLE_SIZE};
}

namespace {

bool box_holds(const QRect& box, QPointF point)
{
    // A pointer between pixels belongs to the pixel it is in.
    const double px = std::floor(point.x());
    const double py = std::floor(point.y());
    // A box at 10 with width 10 holds 19.9 but not 20. An empty box holds nothing, as its last
    // pixel lies before its first.
    return box.x() <= px && px <= box.x() + box.width() - 1 && box.y() <= py && py <= box.y() + box.height() - 1;
}

}  // namespace

std::optional<CropHandle> handle_at(QPointF point, const QRect& drawn)
{
    for (const CropHandleName& entry : CROP_HANDLES) {
        if (box_holds(handle_box(drawn, entry.handle), point)) {
            return entry.handle;
        }
    }
    return std::nullopt;
}

bool region_contains(const QRect& drawn, QPointF point) { return box_holds(drawn, point); }

QRect resize_from_handle(const QRect& at_press, CropHandle handle, QPoint delta, QSize image, bool keep_proportions)
{
    // In 64 bits: a region stored far outside the picture must not wrap.
    using Wide = std::int64_t;
    const CropBox press = crop_box_of(at_press);
    const Wide left = press.x;
    const Wide top = press.y;
    const Wide right = left + press.width;  // exclusive
    const Wide bottom = top + press.height;
    const bool left_moves = moves_left(handle);
    const bool top_moves = moves_top(handle);
    // Where the dragged edges would land with no limits. The two edges that do not move anchor the
    // result.
    const Wide target_x = (left_moves ? left : right) + delta.x();
    const Wide target_y = (top_moves ? top : bottom) + delta.y();
    const Wide image_width = image.width();
    const Wide image_height = image.height();
    const auto region = saturated_rect;

    if (!keep_proportions) {
        // The minimum size is applied before the picture's edge, so the edge has the last word.
        // With right at 100, a target of 95 is held at 90 and one of -5 at 0.
        const Wide new_left = left_moves ? std::max<Wide>(0, std::min<Wide>(target_x, right - MIN_CROP_SIZE)) : left;
        const Wide new_right =
            left_moves ? right : std::min<Wide>(image_width, std::max<Wide>(target_x, left + MIN_CROP_SIZE));
        const Wide new_top = top_moves ? std::max<Wide>(0, std::min<Wide>(target_y, bottom - MIN_CROP_SIZE)) : top;
        const Wide new_bottom =
            top_moves ? bottom : std::min<Wide>(image_height, std::max<Wide>(target_y, top + MIN_CROP_SIZE));
        return region(new_left, new_top, new_right - new_left, new_bottom - new_top);
    }

    // Taken from the region at the press, not from the last drawn one, so rounding does not build
    // up during a drag.
    const double ratio = static_cast<double>(press.width) / static_cast<double>(std::max<Wide>(1, press.height));
    const double candidate_width = static_cast<double>(left_moves ? right - target_x : target_x - left);
    const double candidate_height = static_cast<double>(top_moves ? bottom - target_y : target_y - top);
    // Both are factors relative to the press. Dragging the bottom right of 200 x 100 by (20, 30)
    // gives 1.1 and 1.3, so the height decides and the width becomes 130 * 2 = 260.
    const double horizontal = candidate_width / static_cast<double>(std::max<Wide>(1, press.width));
    const double vertical = candidate_height / static_cast<double>(std::max<Wide>(1, press.height));
    // The axis that changed relatively more decides; on a tie the horizontal.
    double width = std::abs(horizontal - 1.0) >= std::abs(vertical - 1.0) ? candidate_width : candidate_height * ratio;
    const auto room_x = static_cast<double>(left_moves ? right : image_width - left);
    // Vertical room is turned into a width, so one minimum covers both axes: 60 free rows at ratio
    // 2 allow a width of 120.
    const double room_y = static_cast<double>(top_moves ? bottom : image_height - top) * ratio;
    width = std::max<double>(MIN_CROP_SIZE, std::min({width, room_x, room_y}));
    // Derived from the unrounded width, so only one rounding goes into it. The minimum outranks
    // the ratio: width 10 at ratio 2 gives 5, raised to 10.
    const Wide height = std::max<Wide>(MIN_CROP_SIZE, round_half_even(width / ratio));
    const Wide final_width = round_half_even(width);
    // Counted back from the fixed edge with the rounded size, so that rounding never shifts the
    // anchor.
    const Wide new_left = left_moves ? right - final_width : left;
    const Wide new_top = top_moves ? bottom - height : top;
    return region(new_left, new_top, final_width, height);
}

}  // namespace qmr
