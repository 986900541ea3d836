/*
 * Checks the arithmetic behind a crop editor: fitting a picture on a canvas, carrying a region
 * from picture pixels to drawn pixels and a drag back again, keeping a region inside the picture,
 * finding the handle under a point and resizing from it. Most groups are tables: a struct holds
 * the inputs and the expected result, one TEST_P passes them to the function, and a new case is a
 * new row. The cases share no state. Results are compared as exact whole pixels, so a switch
 * between truncating and rounding shows up here.
 */
#include <climits>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <QRect>
#include <QSize>

#include "engines/cropper/crop_geometry.h"

namespace qmr {

// Printed as (x, y, w x h) in failures.
void PrintTo(const QRect& rect, std::ostream* os)
{
    *os << "(" << rect.x() << ", " << rect.y() << ", " << rect.width() << " x " << rect.height() << ")";
}

namespace {

struct DisplayCase {
    // The lambda at the end of the table makes this part of the test's name, so it may hold only
    // letters, digits and underscores and must be unique within the table.
    const char* name;
    QSize image;
    QSize canvas;
    QRect display;
};

// GoogleTest shows a parameter it cannot print as raw bytes; with this overload a failing row is
// shown by its name. It is found through the struct's namespace and has to stay there.
void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class DisplayRect : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayRect, FitsCentredRoundingDown)
{
    // The smaller of the two scales wins and the spare room is halved. For 1000 x 2000 on a 1000 x
    // 560 canvas the scales are 1 and 0.28, so the picture is drawn 280 x 560 and starts at (1000
    // - 280) / 2 = 360.
    EXPECT_EQ(crop_display_rect(GetParam().image, GetParam().canvas), GetParam().display);
}

INSTANTIATE_TEST_SUITE_P(Cases, DisplayRect,
                         ::testing::Values(DisplayCase{"wide_on_canvas", {2000, 1000}, {1000, 560}, {0, 30, 1000, 500}},
                                           DisplayCase{"tall_on_canvas", {1000, 2000}, {1000, 560}, {360, 0, 280, 560}},
                                           // A small picture is enlarged to fit.
                                           DisplayCase{"small_enlarged", {100, 50}, {1000, 560}, {0, 30, 1000, 500}},
                                           // Odd spare room: the half is rounded down.
                                           DisplayCase{"odd_room", {100, 100}, {301, 100}, {100, 0, 100, 100}},
                                           DisplayCase{"no_picture", {0, 0}, {1000, 560}, {}},
                                           DisplayCase{"empty_canvas", {2000, 1000}, {0, 0}, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImageToDisplay, ScalesAndTruncates)
{
    const QRect display(0, 30, 1000, 500);
    // The scale is 1000 / 2000 = 0.5, and the display's own offset is added to the scaled position
    // but not to the size: y is 100 x 0.5 + 30 = 80, the height 600 x 0.5 = 300.
    EXPECT_EQ(image_to_display({200, 100, 800, 600}, {2000, 1000}, display), QRect(100, 80, 400, 300));
    // Halves are cut off, never rounded up.
    EXPECT_EQ(image_to_display({5, 7, 11, 13}, {2000, 1000}, display), QRect(2, 33, 5, 6));
    // At a third of the size, 2 pixels come to 0.67 and are cut to 0, so a small region can be
    // drawn without any width or height.
    EXPECT_EQ(image_to_display({1, 1, 2, 2}, {3000, 3000}, {5, 5, 1000, 1000}), QRect(5, 5, 0, 0));
}

// A stored region far beyond the picture (a hand-edited settings file) is
// worked out without wrapping around: drawn, it stays right of the canvas;
// kept inside the picture, it lands at the picture's right edge; a handle
// drag never turns it into a region left of the picture.
TEST(FarRegion, StaysWhereItIs)
{
    // QRect stores corners, not a size. The right edge should be 2147483600 + 99, which is past
    // INT_MAX and wraps round to INT_MIN + 51, far to the left of the left edge.
    const QRect far(QPoint(2147483600, 0), QPoint(INT_MIN + 51, 49));  // x 2147483600, width 100
    const QRect drawn = image_to_display(far, {200, 150}, {0, 0, 400, 300});
    // At twice the size the left edge would be near 4.29 billion, more than an int holds. The
    // checks therefore ask only for the correct side of the canvas and for corners in the right
    // order, not for an exact place.
    EXPECT_GE(drawn.left(), 400);
    EXPECT_GE(drawn.right(), drawn.left());
    // The width of 100 fits into 200 and is kept, so the left edge can be at most 200 - 100 = 100.
    EXPECT_EQ(constrain_crop(far, {200, 150}), QRect(100, 0, 100, 50));
    const QRect dragged = resize_from_handle(far, CropHandle::BottomRight, {10, 10}, {1000, 1000}, false);
    EXPECT_GE(dragged.left(), 0);
    // The picture ends at 1000, far left of this region, so no width remains and the lower bound
    // of one pixel applies. The height just follows the drag: 50 + 10 = 60.
    EXPECT_EQ(constrain_crop(dragged, {1000, 1000}).size(), QSize(1, 60));
}

struct DeltaCase {
    const char* name;
    // A movement in drawn pixels, so it may be fractional. The display's position plays no part in
    // converting it: with the display at y 30, a move of 10 at half scale is still 20.
    QPointF delta;
    QSize image;
    QRect display;
    QPoint expected;
};

void PrintTo(const DeltaCase& c, std::ostream* os) { *os << c.name; }

class DisplayToImage : public ::testing::TestWithParam<DeltaCase> {};

TEST_P(DisplayToImage, TruncatesTowardZero)
{
    // Each axis is multiplied by picture size over display size and then cut toward zero, so equal
    // drags to either side move equally far. On an enlarged picture 9 x 100 / 1000 = 0.9 moves
    // nothing. An empty display counts as one pixel instead of being divided by: 3 x 100 / 1 =
    // 300.
    EXPECT_EQ(display_to_image_delta(GetParam().delta, GetParam().image, GetParam().display), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayToImage,
    ::testing::Values(DeltaCase{"half_scale", {20, 10}, {2000, 1000}, {0, 30, 1000, 500}, {40, 20}},
                      // -5 x 1.5 = -7.5 becomes -7, not -8.
                      DeltaCase{"negative_fraction", {-5, -5}, {1500, 1500}, {0, 0, 1000, 1000}, {-7, -7}},
                      DeltaCase{"positive_fraction", {5, 5}, {1500, 1500}, {0, 0, 1000, 1000}, {7, 7}},
                      DeltaCase{"enlarged_picture", {9, 9}, {100, 100}, {0, 0, 1000, 1000}, {0, 0}},
                      DeltaCase{"empty_display", {3, 4}, {100, 100}, {}, {300, 400}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ConstrainCase {
    const char* name;
    QRect region;
    QSize image;
    QRect expected;
};

void PrintTo(const ConstrainCase& c, std::ostream* os) { *os << c.name; }

class Constrain : public ::testing::TestWithParam<ConstrainCase> {};

TEST_P(Constrain, SizeFirstThenPosition)
{
    // The order matters. (100, 100, 200 x 200) on a 150 x 150 picture is first cut to 150 x 150,
    // which leaves no room to shift, so it starts at 0. A region that fits is only moved: x 90
    // with width 20 goes to 100 - 20 = 80. An empty picture sets no bounds and the region comes
    // back as it was.
    EXPECT_EQ(constrain_crop(GetParam().region, GetParam().image), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Constrain,
                         ::testing::Values(
                             // A stored region laid over a smaller picture is cut to it, never scaled.
                             ConstrainCase{
                                 "stored_region_on_smaller_image", {100, 100, 200, 200}, {150, 150}, {0, 0, 150, 150}},
                             ConstrainCase{"inside_unchanged", {10, 20, 30, 40}, {100, 100}, {10, 20, 30, 40}},
                             ConstrainCase{"pushed_back_from_right", {90, 95, 20, 10}, {100, 100}, {80, 90, 20, 10}},
                             ConstrainCase{"pushed_in_from_left", {-5, -8, 20, 10}, {100, 100}, {0, 0, 20, 10}},
                             // The lower bound here is one pixel, not the handle minimum.
                             ConstrainCase{"at_least_one_pixel", {5, 5, 0, -3}, {100, 100}, {5, 5, 1, 1}},
                             ConstrainCase{"no_picture_leaves_it", {100, 100, 200, 200}, {0, 0}, {100, 100, 200, 200}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct HitCase {
    const char* name;
    QRect drawn;
    QPointF point;
    // Empty when the point lies in no handle's box.
    std::optional<CropHandle> handle;
};

void PrintTo(const HitCase& c, std::ostream* os) { *os << c.name; }

class HandleHit : public ::testing::TestWithParam<HitCase> {};

TEST_P(HandleHit, FirstBoxInOrderWins)
{
    // Point and region are both in drawn pixels. A fraction belongs to the pixel it falls in:
    // 104.9 counts as 104, the last one of the top-left box.
    const std::optional<CropHandle> found = handle_at(GetParam().point, GetParam().drawn);
    EXPECT_EQ(found.has_value(), GetParam().handle.has_value());
    // EXPECT_EQ does not end the test, so the names are compared only when both sides hold a
    // value; an empty optional must not be dereferenced.
    if (found && GetParam().handle) {
        EXPECT_STREQ(crop_handle_name(*found), crop_handle_name(*GetParam().handle));
    }
}

// The region (100, 80, 400, 300) has its corners at x 100 and 499, y 80 and
// 379; each box reaches from corner - 5 to corner + 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandleHit,
    ::testing::Values(
        HitCase{"top_left_corner", {100, 80, 400, 300}, {100, 80}, CropHandle::TopLeft},
        HitCase{"top_left_box_low_edge", {100, 80, 400, 300}, {95, 75}, CropHandle::TopLeft},
        HitCase{"top_left_box_high_edge", {100, 80, 400, 300}, {104, 84}, CropHandle::TopLeft},
        HitCase{"just_past_top_left_box", {100, 80, 400, 300}, {105, 85}, std::nullopt},
        HitCase{"just_before_top_left_box", {100, 80, 400, 300}, {94, 80}, std::nullopt},
        HitCase{"top_right_inclusive_corner", {100, 80, 400, 300}, {499, 80}, CropHandle::TopRight},
        HitCase{"top_right_box_high_edge", {100, 80, 400, 300}, {503, 84}, CropHandle::TopRight},
        HitCase{"bottom_left", {100, 80, 400, 300}, {100, 379}, CropHandle::BottomLeft},
        HitCase{"bottom_right", {100, 80, 400, 300}, {499, 379}, CropHandle::BottomRight},
        HitCase{"fraction_in_pixel", {100, 80, 400, 300}, {104.9, 84.9}, CropHandle::TopLeft},
        HitCase{"middle", {100, 80, 400, 300}, {300, 200}, std::nullopt},
        // On a tiny region every box covers the centre: top_left wins.
        HitCase{"tiny_region_top_left_wins", {200, 200, 4, 4}, {201, 201}, CropHandle::TopLeft},
        HitCase{"tiny_region_top_right_past_top_left", {200, 200, 4, 4}, {206, 196}, CropHandle::TopRight},
        HitCase{"tiny_region_bottom_left_before_bottom_right", {200, 200, 4, 4}, {196, 207}, CropHandle::BottomLeft}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegionContains, UsesInclusiveCorners)
{
    const QRect drawn(100, 80, 400, 300);
    EXPECT_TRUE(region_contains(drawn, {100, 80}));
    // The last pixels are 100 + 400 - 1 = 499 and 80 + 300 - 1 = 379, and they still belong to the
    // region.
    EXPECT_TRUE(region_contains(drawn, {499, 379}));
    EXPECT_TRUE(region_contains(drawn, {499.9, 379.9}));
    EXPECT_FALSE(region_contains(drawn, {500, 379}));
    EXPECT_FALSE(region_contains(drawn, {99.5, 200}));
}

struct ResizeCase {
    const char* name;
    QRect at_press;
    CropHandle handle;
    // In picture pixels, added to the dragged edges one to one: a free top-right handle moved by
    // (30, -30) takes the right edge from 300 to 330 and the top from 100 to 70.
    QPoint delta;
    QSize image;
    // When true, one axis decides and the other is worked out from the proportions of at_press.
    bool keep;
    QRect expected;  // before it is kept inside the picture
};

void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.name; }

class Resize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(Resize, FromHandle)
{
    const ResizeCase& c = GetParam();
    // With kept proportions the larger relative change decides: (10, 60) on 400 x 300 is 2.5 %
    // against 20 %, so the height becomes 360 and the width 360 x 4 / 3 = 480. The room up to the
    // picture's edge caps the size, and the minimum of 10 holds for each side even where it breaks
    // the proportions.
    EXPECT_EQ(resize_from_handle(c.at_press, c.handle, c.delta, c.image, c.keep), c.expected);
}

// The corner opposite the handle is the anchor. With the top-left handle, (100, 100, 400 x 300)
// ends at (500, 400), so a result of 440 x 330 has to start at (60, 70). Without kept proportions
// each edge moves alone: the left one, dragged to 600, is held at 300 - 10 = 290.
INSTANTIATE_TEST_SUITE_P(
    Cases, Resize,
    ::testing::Values(
        // Kept proportions: 40 pixels wider gives 440 x 330.
        ResizeCase{"kept_bottom_right_wider",
                   {0, 0, 400, 300},
                   CropHandle::BottomRight,
                   {40, 0},
                   {1000, 1000},
                   true,
                   {0, 0, 440, 330}},
        // The vertical axis changed relatively more: height decides.
        ResizeCase{"kept_vertical_decides",
                   {0, 0, 400, 300},
                   CropHandle::BottomRight,
                   {10, 60},
                   {1000, 1000},
                   true,
                   {0, 0, 480, 360}},
        // Same relative change both ways: the horizontal one decides.
        ResizeCase{"kept_tie_horizontal",
                   {0, 0, 400, 200},
                   CropHandle::BottomRight,
                   {100, -50},
                   {1000, 1000},
                   true,
                   {0, 0, 500, 250}},
        // The top-left handle moves left and top; the opposite corner stays.
        ResizeCase{"kept_top_left",
                   {100, 100, 400, 300},
                   CropHandle::TopLeft,
                   {-40, 0},
                   {1000, 1000},
                   true,
                   {60, 70, 440, 330}},
        // Room on the right limits the width.
        ResizeCase{"kept_room_x",
                   {600, 0, 400, 300},
                   CropHandle::BottomRight,
                   {100, 0},
                   {1000, 1000},
                   true,
                   {600, 0, 400, 300}},
        // Room below limits through the ratio: (1000 - 800) x 4/3 = 266.67.
        ResizeCase{"kept_room_y",
                   {0, 800, 200, 150},
                   CropHandle::BottomRight,
                   {300, 0},
                   {1000, 1000},
                   true,
                   {0, 800, 267, 200}},
        // The lower bound of 10 wins over everything.
        ResizeCase{
            "kept_minimum", {0, 0, 400, 300}, CropHandle::BottomRight, {-1000, 0}, {1000, 1000}, true, {0, 0, 10, 10}},
        // Halves round to even: a height of 22.5 becomes 22, a width of 62.5 becomes 62.
        ResizeCase{"kept_height_half_to_even",
                   {0, 0, 40, 20},
                   CropHandle::BottomRight,
                   {5, 0},
                   {1000, 1000},
                   true,
                   {0, 0, 45, 22}},
        ResizeCase{"kept_width_half_to_even",
                   {0, 0, 50, 20},
                   CropHandle::BottomRight,
                   {0, 5},
                   {1000, 1000},
                   true,
                   {0, 0, 62, 25}},
        // Free: the left edge stops 10 pixels before the right one.
        ResizeCase{"free_left_never_below_ten",
                   {100, 100, 200, 100},
                   CropHandle::TopLeft,
                   {500, 0},
                   {1000, 1000},
                   false,
                   {290, 100, 10, 100}},
        ResizeCase{"free_right_stops_at_image_edge",
                   {100, 100, 200, 100},
                   CropHandle::BottomRight,
                   {5000, 20},
                   {1000, 1000},
                   false,
                   {100, 100, 900, 120}},
        ResizeCase{"free_left_stops_at_zero",
                   {100, 100, 200, 100},
                   CropHandle::BottomLeft,
                   {-500, -50},
                   {1000, 1000},
                   false,
                   {0, 100, 300, 50}},
        ResizeCase{"free_top_right",
                   {100, 100, 200, 100},
                   CropHandle::TopRight,
                   {30, -30},
                   {1000, 1000},
                   false,
                   {100, 70, 230, 130}},
        ResizeCase{"free_bottom_never_above_top_plus_ten",
                   {100, 100, 200, 100},
                   CropHandle::BottomRight,
                   {0, -500},
                   {1000, 1000},
                   false,
                   {100, 100, 200, 10}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qmr
