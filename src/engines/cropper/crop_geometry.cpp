#include "engines/cropper/crop_geometry.h"

#include <algorithm>
#include <cmath>

namespace qmr {

namespace {

// Rounds to the nearest integer, halves to the even neighbour.
int round_half_even(double value)
{
    const double lower = std::floor(value);
    const double fraction = value - lower;
    double result = lower;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(lower, 2.0) != 0.0)) {
        result = lower + 1.0;
    }
    return static_cast<int>(result);
}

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
    const QSize fitted = image.scaled(canvas, Qt::KeepAspectRatio);
    return {(canvas.width() - fitted.width()) / 2, (canvas.height() - fitted.height()) / 2, fitted.width(),
            fitted.height()};
}

QRect image_to_display(const QRect& region, QSize image, const QRect& display)
{
    const double sx = static_cast<double>(display.width()) / std::max(1, image.width());
    const double sy = static_cast<double>(display.height()) / std::max(1, image.height());
    return {display.x() + static_cast<int>(std::trunc(region.x() * sx)),
            display.y() + static_cast<int>(std::trunc(region.y() * sy)),
            static_cast<int>(std::trunc(region.width() * sx)), static_cast<int>(std::trunc(region.height() * sy))};
}

QPoint display_to_image_delta(QPointF delta, QSize image, const QRect& display)
{
    return {static_cast<int>(std::trunc(delta.x() * image.width() / std::max(1, display.width()))),
            static_cast<int>(std::trunc(delta.y() * image.height() / std::max(1, display.height())))};
}

QRect constrain_crop(const QRect& region, QSize image)
{
    if (image.isEmpty()) {
        return region;
    }
    const int width = std::max(1, std::min(region.width(), image.width()));
    const int height = std::max(1, std::min(region.height(), image.height()));
    const int x = std::max(0, std::min(region.x(), image.width() - width));
    const int y = std::max(0, std::min(region.y(), image.height() - height));
    return {x, y, width, height};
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
    const int left = at_press.x();
    const int top = at_press.y();
    const int right = left + at_press.width();  // exclusive
    const int bottom = top + at_press.height();
    const bool left_moves = moves_left(handle);
    const bool top_moves = moves_top(handle);
    const int target_x = (left_moves ? left : right) + delta.x();
    const int target_y = (top_moves ? top : bottom) + delta.y();

    if (!keep_proportions) {
        const int new_left = left_moves ? std::max(0, std::min(target_x, right - MIN_CROP_SIZE)) : left;
        const int new_right = left_moves ? right : std::min(image.width(), std::max(target_x, left + MIN_CROP_SIZE));
        const int new_top = top_moves ? std::max(0, std::min(target_y, bottom - MIN_CROP_SIZE)) : top;
        const int new_bottom = top_moves ? bottom : std::min(image.height(), std::max(target_y, top + MIN_CROP_SIZE));
        return {new_left, new_top, new_right - new_left, new_bottom - new_top};
    }

    const double ratio = static_cast<double>(at_press.width()) / std::max(1, at_press.height());
    const double candidate_width = left_moves ? right - target_x : target_x - left;
    const double candidate_height = top_moves ? bottom - target_y : target_y - top;
    const double horizontal = candidate_width / std::max(1, at_press.width());
    const double vertical = candidate_height / std::max(1, at_press.height());
    // The axis that changed relatively more decides; on a tie the horizontal.
    double width = std::abs(horizontal - 1.0) >= std::abs(vertical - 1.0) ? candidate_width : candidate_height * ratio;
    const double room_x = left_moves ? right : image.width() - left;
    const double room_y = (top_moves ? bottom : image.height() - top) * ratio;
    width = std::max<double>(MIN_CROP_SIZE, std::min({width, room_x, room_y}));
    const int height = std::max(MIN_CROP_SIZE, round_half_even(width / ratio));
    const int final_width = round_half_even(width);
    const int new_left = left_moves ? right - final_width : left;
    const int new_top = top_moves ? bottom - height : top;
    return {new_left, new_top, final_width, height};
}

}  // namespace qmr
