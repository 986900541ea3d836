/*
 * Checks cropping from the name rules down to the files on disk, using generated pictures whose
 * pixels give away their origin. A picture is saved under the test's temporary root, cut through
 * one of the crop entry points, read back with QImage and compared by size, pixels or folder
 * listing. The value-parameterized tests share one fixture and take their cases from small
 * structs. Later tests provoke failures, including a full file system, and check both the message
 * and what remains in the folder. The last ones cover decoding for display, where a decode-ahead
 * object must be waited on before its results are read.
 */
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QImage>

#include "core/commands/execute.h"
#include "core/config/settings.h"
#include "core/file_faults.h"
#include "engines/cropper/crop.h"
#include "engines/cropper/decode_ahead.h"
#include "engines/engines_entry.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// A picture whose pixels tell where they came from: red is x, green is y.
QImage position_picture(int width, int height)
{
    // Blue is a constant 7, so even the pixel at (0, 0) differs from the zero fill expected
    // outside the picture. Coordinates repeat after 256, so a larger picture has several pixels of
    // the same colour.
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image.setPixel(x, y, qRgb(x % 256, y % 256, 7));
        }
    }
    return image;
}

// Noise compresses badly, so its PNG fills a small disk.
QImage noise_picture(int width, int height)
{
    // The fixed seed gives the same pixels on each run, so the size of the encoded file does not
    // vary between runs.
    std::mt19937 random(7);
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The top byte is alpha; setting it keeps the pixel opaque, and the noise fills only
            // the three colour bytes.
            image.setPixel(x, y, random() | 0xff000000u);
        }
    }
    return image;
}

// Lists the names directly inside the folder, sorted because directory_iterator gives no fixed
// order. Expected lists must therefore be written in sorted order too; "photo.png" comes before
// "photo_cropped.png" because '.' sorts before '_'.
std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Fixture that adds picture making to the temporary root; the parameterized fixtures below build
// on it.
class CropFiles : public test::TempRootTest {
protected:
    // Saves the image below the root and returns its full path. The name may contain folders,
    // which are made first, and its extension selects the encoder. Calling it again with the same
    // name replaces the picture. The save is checked with EXPECT because ASSERT cannot be used in
    // a function that returns a value.
    fs::path picture(const std::string& name, const QImage& image)
    {
        const fs::path path = root() / name;
        fs::create_directories(path.parent_path());
        EXPECT_TRUE(image.save(QString::fromStdString(path.string())));
        return path;
    }
};

// One naming example: the source file name and the suffix go in, the output file name is expected
// back.
struct NameCase {
    const char* name;
    const char* source;
    const char* suffix;
    const char* output;
};

// GoogleTest finds this overload by argument lookup and prints the case's name in failure
// messages. Without it the struct would be dumped as raw bytes, which here are mostly pointers.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class OutputName : public ::testing::TestWithParam<NameCase> {};

// Only paths are compared, so the folder "/pics" need not exist.
TEST_P(OutputName, SuffixBetweenStemAndExtension)
{
    EXPECT_EQ(crop_output_path(fs::path("/pics") / GetParam().source, GetParam().suffix),
              fs::path("/pics") / GetParam().output);
}

// Each forbidden character becomes one underscore while dots stay: "/../up" turns into "_.._up",
// and the four forbidden characters in "a\b:c*?" give "a_b_c__".
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputName,
    ::testing::Values(NameCase{"default", "photo.png", "_cropped", "photo_cropped.png"},
                      NameCase{"empty_suffix_is_cropped", "photo.png", "", "photo_cropped.png"},
                      NameCase{"extension_as_written", "Photo.JPG", "_c", "Photo_c.JPG"},
                      NameCase{"last_dot_only", "a.b.png", "-x", "a.b-x.png"},
                      // A suffix cannot lead out of the folder or hold what names may not.
                      NameCase{"separators_replaced", "photo.png", "/../up", "photo_.._up.png"},
                      NameCase{"windows_characters_replaced", "photo.png", "a\\b:c*?", "photoa_b_c__.png"},
                      NameCase{"control_characters_replaced", "photo.png", "a\nb", "photoa_b.png"}),
    [](const auto& info) { return std::string(info.param.name); });

// The match is exact, including case: "overwrite" in lower case is not recognized. Unknown or
// empty text falls back to Ask, which does not replace an existing file, as the mode cases below
// show.
TEST(OverwriteModes, StoredTextsAndFallback)
{
    EXPECT_EQ(overwrite_mode_of("Ask"), OverwriteMode::Ask);
    EXPECT_EQ(overwrite_mode_of("Overwrite"), OverwriteMode::Overwrite);
    EXPECT_EQ(overwrite_mode_of("Extra copy"), OverwriteMode::ExtraCopy);
    EXPECT_EQ(overwrite_mode_of("overwrite"), OverwriteMode::Ask);
    EXPECT_EQ(overwrite_mode_of(""), OverwriteMode::Ask);
}

TEST_F(CropFiles, NextAvailableTakesTheFirstFreeNumber)
{
    const fs::path taken = root() / "photo_cropped.png";
    test::write_text(taken, "1");
    // Numbering starts at 2, since the unnumbered file counts as the first.
    EXPECT_EQ(cropper::next_available(taken), root() / "photo_cropped_2.png");
    test::write_text(root() / "photo_cropped_2.png", "2");
    // With 2 and 4 taken, the gap at 3 has to be found rather than the number after the highest.
    // Once 3 is filled as well, the search must step over 4 and reach 5.
    test::write_text(root() / "photo_cropped_4.png", "4");
    EXPECT_EQ(cropper::next_available(taken), root() / "photo_cropped_3.png");
    test::write_text(root() / "photo_cropped_3.png", "3");
    EXPECT_EQ(cropper::next_available(taken), root() / "photo_cropped_5.png");
}

TEST_F(CropFiles, CutsTheBoxInImagePixelsInTheExtensionsFormat)
{
    const fs::path source = picture("photo.png", position_picture(120, 90));
    const fs::path written =
        crop_to_file(source, QRect(10, 20, 30, 40), root() / "photo_cropped.png", OverwriteMode::Ask);
    EXPECT_EQ(written, root() / "photo_cropped.png");
    const QImage cut(QString::fromStdString(written.string()));
    ASSERT_EQ(cut.size(), QSize(30, 40));
    EXPECT_EQ(cut.pixel(0, 0), qRgb(10, 20, 7));
    // The last pixel of the 30 x 40 cut is (29, 39), which comes from 10 + 29 = 39 and 20 + 39 =
    // 59 in the source. PNG is lossless, so exact colours can be expected.
    EXPECT_EQ(cut.pixel(29, 39), qRgb(39, 59, 7));

    // The format follows the output's extension, also in capitals.
    const fs::path jpeg = crop_to_file(source, QRect(0, 0, 16, 16), root() / "photo_c.JPG", OverwriteMode::Ask);
    QImage read(QString::fromStdString(jpeg.string()), "JPG");
    EXPECT_EQ(read.size(), QSize(16, 16));
    // JPEG data starts with the bytes FF D8, so this shows the encoding itself and not just the
    // name. Pixels are not compared because JPEG is lossy.
    EXPECT_EQ(test::read_text(jpeg).substr(0, 2), std::string("\xff\xd8"));
}

// Boxes over a 200 x 150 picture, in 64 bits: each pixel of the cut is the
// picture's pixel where the box overlaps it and zero elsewhere, however far
// away the box lies; nothing is read from memory past the picture.
struct PlacementCase {
    const char* name;
    std::int64_t x;
    std::int64_t y;
    std::int64_t width;
    std::int64_t height;
};

void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

// Every pixel of a cut of position_picture(200, 150) as the box says it must
// be; the number of pixels that are not.
int misplaced_pixels(const QImage& cut, const CropBox& box)
{
    int wrong = 0;
    for (int y = 0; y < cut.height(); ++y) {
        for (int x = 0; x < cut.width(); ++x) {
            // The sum is made in 64 bits: with the box at 2147483600, column 99 lies at
            // 2147483699, which no longer fits an int.
            const std::int64_t source_x = box.x + x;
            const std::int64_t source_y = box.y + y;
            const bool inside = source_x >= 0 && source_x < 200 && source_y >= 0 && source_y < 150;
            const QRgb expected =
                inside ? qRgb(static_cast<int>(source_x % 256), static_cast<int>(source_y % 256), 7) : qRgb(0, 0, 0);
            // The mask leaves out alpha, so only the colour has to be zero outside the picture,
            // whether the cut is opaque or transparent there.
            wrong += (cut.pixel(x, y) & 0xFFFFFFu) != (expected & 0xFFFFFFu) ? 1 : 0;
        }
    }
    return wrong;
}

// The parameter comes in through WithParamInterface because CropFiles is already a test fixture;
// TestWithParam would add a second Test base.
class BoxPlacement : public CropFiles, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(BoxPlacement, CutsWhatOverlapsAndZeroesTheRest)
{
    const PlacementCase& c = GetParam();
    const fs::path source = picture("photo.png", position_picture(200, 150));
    const fs::path output = root() / "cut.png";
    const CropBox box{c.x, c.y, c.width, c.height};
    crop_image_file(source, output, box);
    const QImage cut(QString::fromStdString(output.string()));
    // The size must be settled first: misplaced_pixels walks the cut's own size, so a cut that
    // failed to load would be empty and count zero wrong pixels.
    ASSERT_EQ(cut.size(), QSize(static_cast<int>(c.width), static_cast<int>(c.height)));
    EXPECT_EQ(misplaced_pixels(cut, box), 0);
}

// In "past_bottom_right" the box covers x 190 to 209 and y 140 to 159, so only its upper left 10 x
// 10 pixels hold picture. In "past_top_left" the picture's pixel (0, 0) lands at (5, 5) of the
// cut. "right_edge_past_int" starts within the int range but ends at 2147483700, above the largest
// int, 2147483647.
INSTANTIATE_TEST_SUITE_P(Cases, BoxPlacement,
                         ::testing::Values(PlacementCase{"inside", 10, 20, 30, 40},
                                           PlacementCase{"whole_picture", 0, 0, 200, 150},
                                           PlacementCase{"past_bottom_right", 190, 140, 20, 20},
                                           PlacementCase{"past_top_left", -5, -5, 10, 10},
                                           PlacementCase{"just_right_of_it", 200, 0, 10, 10},
                                           PlacementCase{"just_above_it", 0, -10, 10, 10},
                                           PlacementCase{"right_edge_past_int", 2147483600, 0, 100, 50},
                                           PlacementCase{"bottom_edge_past_int", 0, 2147483600, 50, 100},
                                           PlacementCase{"far_left", -2147483600, 0, 100, 50},
                                           PlacementCase{"far_beyond_int", 9000000000000LL, 9000000000000LL, 100, 50}),
                         [](const auto& info) { return std::string(info.param.name); });

// A rectangle whose right edge was made past the int range (as a command line
// box of x 2147483600 and width 100 makes it) keeps its width and is cut all
// zero, not from memory beyond the picture.
TEST_F(CropFiles, WrappedRectangleKeepsItsWidth)
{
    // This constructor takes both corners, with the right and bottom ones included. The right edge
    // should be 2147483600 + 100 - 1 = 2147483699; wrapped around 32 bits that is -2147483597,
    // which equals INT_MIN + 51. The height is 49 - 0 + 1 = 50.
    const QRect wrapped(QPoint(2147483600, 0), QPoint(INT_MIN + 51, 49));
    const CropBox box = crop_box_of(wrapped);
    EXPECT_EQ(box.x, 2147483600);
    // Subtracting the edges has to undo the wrap to give 100 again, although the right edge is
    // numerically far below the left one.
    EXPECT_EQ(box.width, 100);
    EXPECT_EQ(box.height, 50);
    const QImage cut = crop_image(position_picture(200, 150), wrapped);
    ASSERT_EQ(cut.size(), QSize(100, 50));
    EXPECT_EQ(misplaced_pixels(cut, box), 0);
}

// The headless command with the box that once read past the picture.
TEST_F(CropFiles, CommandCutsABoxPastThePictureAllZero)
{
    qmr_use_engines();
    const fs::path source = picture("photo.png", position_picture(200, 150));
    SettingsStore settings;
    // From the second run on, cut.png already exists, and the file at that path must still be the
    // zero cut. Repeating also gives contents that vary from run to run a chance to show.
    for (int run = 0; run < 3; ++run) {
        const CommandResult result = execute_command(settings, "cropper", "crop",
                                                     {{"input_path", source.string()},
                                                      {"output_path", (root() / "cut.png").string()},
                                                      {"x", "2147483600"},
                                                      {"y", "0"},
                                                      {"width", "100"},
                                                      {"height", "50"}});
        ASSERT_TRUE(result.success) << result.message;
        const QImage cut(QString::fromStdString((root() / "cut.png").string()));
        ASSERT_EQ(cut.size(), QSize(100, 50));
        EXPECT_EQ(misplaced_pixels(cut, {2147483600, 0, 100, 50}), 0) << "run " << run;
    }
}

// One overwrite mode with the sorted folder listings expected after repeated crops to the same
// output path. The source picture is in the listings too, so its removal would be noticed.
struct ModeCase {
    const char* name;
    OverwriteMode mode;
    std::vector<std::string> second;  // the files after a second crop
    std::vector<std::string> third;   // and after a third
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class CropModes : public CropFiles, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(CropModes, TakenNameIsReplacedOrNumbered)
{
    const fs::path source = picture("pics/photo.png", position_picture(60, 40));
    const fs::path output = root() / "pics" / "photo_cropped.png";
    // The first crop finds the name free, so it is written there in every mode. The three crops
    // are 10, 20 and 30 pixels wide, so a file's width tells which crop it holds.
    EXPECT_EQ(crop_to_file(source, QRect(0, 0, 10, 10), output, GetParam().mode), output);
    const fs::path second = crop_to_file(source, QRect(0, 0, 20, 10), output, GetParam().mode);
    EXPECT_EQ(names_in(root() / "pics"), GetParam().second);
    // The file is opened through the returned path, which must be the name really written:
    // photo_cropped.png when overwriting, photo_cropped_2.png otherwise.
    EXPECT_EQ(QImage(QString::fromStdString(second.string())).size(), QSize(20, 10));
    crop_to_file(source, QRect(0, 0, 30, 10), output, GetParam().mode);
    EXPECT_EQ(names_in(root() / "pics"), GetParam().third);
    // A numbered copy never touches the first crop.
    const QSize first = QImage(QString::fromStdString(output.string())).size();
    // When overwriting, the output holds the third crop, 30 wide; in the other modes it still
    // holds the first, 10 wide.
    EXPECT_EQ(first, GetParam().mode == OverwriteMode::Overwrite ? QSize(30, 10) : QSize(10, 10));
}

// Ask and ExtraCopy expect the same files: crop_to_file itself asks nothing and numbers the copy.
INSTANTIATE_TEST_SUITE_P(
    Cases, CropModes,
    ::testing::Values(ModeCase{"overwrite",
                               OverwriteMode::Overwrite,
                               {"photo.png", "photo_cropped.png"},
                               {"photo.png", "photo_cropped.png"}},
                      ModeCase{"ask_is_extra_copy",
                               OverwriteMode::Ask,
                               {"photo.png", "photo_cropped.png", "photo_cropped_2.png"},
                               {"photo.png", "photo_cropped.png", "photo_cropped_2.png", "photo_cropped_3.png"}},
                      ModeCase{"extra_copy",
                               OverwriteMode::ExtraCopy,
                               {"photo.png", "photo_cropped.png", "photo_cropped_2.png"},
                               {"photo.png", "photo_cropped.png", "photo_cropped_2.png", "photo_cropped_3.png"}}),
    [](const auto& info) { return std::string(info.param.name); });

// One crop that must fail, with the source to prepare and the beginning of the expected message.
// Only the beginning is fixed because the rest varies with the path and cause.
struct FailureCase {
    const char* name;
    const char* source;   // made in "in/"; "broken.png" holds no picture
    const char* output;   // below "in/"
    const char* message;  // the start of the failure's message
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CropFailures : public CropFiles, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CropFailures, ThrowAndLeaveNothing)
{
    const FailureCase& c = GetParam();
    const fs::path folder = root() / "in";
    fs::create_directories(folder);
    const fs::path source = folder / c.source;
    if (std::string(c.source) == "broken.png") {
        test::write_text(source, "not a picture");
    } else {
        picture("in/" + std::string(c.source), position_picture(20, 20));
    }
    // Taken after the source is made, so the listing holds just that file, and anything a failed
    // crop leaves behind shows up as a difference.
    const std::vector<std::string> before = names_in(folder);
    // The output does not exist in these cases, so both modes aim at the same path and must fail
    // alike.
    for (const OverwriteMode mode : {OverwriteMode::Ask, OverwriteMode::Overwrite}) {
        try {
            crop_to_file(source, QRect(0, 0, 10, 10), folder / c.output, mode);
            FAIL() << "written";
        } catch (const std::runtime_error& error) {
            // Searching backwards from position 0 can match only at the start, so this is a test
            // for a prefix.
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        }
        // Equal listings also mean that the missing folder "gone" was not created on the way.
        EXPECT_EQ(names_in(folder), before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CropFailures,
    ::testing::Values(FailureCase{"unreadable_source", "broken.png", "broken_cropped.png", "Cannot read the image "},
                      FailureCase{"no_encoder", "photo.png", "photo_cropped.xyz", "Cannot write "},
                      FailureCase{"no_extension", "photo.png", "photo_cropped", "Cannot write "},
                      FailureCase{"folder_gone", "photo.png", "gone/photo_cropped.png", "Cannot write "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CropFiles, NoEncoderMessageNamesTheExtension)
{
    const fs::path source = picture("photo.png", position_picture(20, 20));
    EXPECT_THROW(
        {
            try {
                crop_to_file(source, QRect(0, 0, 5, 5), root() / "photo_cropped.xyz", OverwriteMode::Overwrite);
            } catch (const std::runtime_error& error) {
                // The whole message is compared here, with the extension quoted including its dot.
                EXPECT_EQ(std::string(error.what()), "Cannot write " + (root() / "photo_cropped.xyz").string() +
                                                         ": no image encoder for \".xyz\" files.");
                // Passed on so that EXPECT_THROW sees the exception; swallowing it here would make
                // the outer check fail.
                throw;
            }
        },
        std::runtime_error);
}

// A full disk: the old crop stays whole, no half-written file or temporary
// is left, and the failure says why. The 148 x 148 picture ends just past the
// free space, where only the last buffered bytes fail to reach the disk.
TEST_F(CropFiles, FullDiskLeavesNoPartialFile)
{
    const fs::path folder = root() / "small";
    fs::create_directories(folder);
    // At 148 the colour bytes alone come to 148 x 148 x 3 = 65712, just above the 65536 of 64k. At
    // 300 they come to 270000, so space runs out long before the end of the picture.
    for (const int side : {148, 300}) {
        // The source lies in the root, outside the small file system, so it takes none of the
        // scarce space.
        const fs::path source = picture("noise.png", noise_picture(side, side));
        // The callback reports everything in one string, which is compared after it returns: the
        // outcome of each attempt, then the old file's text, then the names left in the folder.
        const std::string answer = test::run_on_small_file_system(folder, "64k", [&]() -> std::string {
            const fs::path output = folder / "noise_cropped.png";
            test::write_text(output, "old");
            std::string answer;
            // Runs one crop and adds either "written|" or its error message to the answer, so a
            // failure does not stop the attempts that follow.
            const auto attempt = [&](const std::function<void()>& crop) {
                try {
                    crop();
                    answer += "written|";
                } catch (const std::runtime_error& error) {
                    answer += std::string(error.what()) + "|";
                }
            };
            const QRect box(0, 0, side, side);
            attempt([&] { crop_to_file(source, box, output, OverwriteMode::Overwrite); });
            attempt([&] { crop_to_file(source, box, output, OverwriteMode::ExtraCopy); });
            // Goes through crop_image_file directly, which takes no overwrite mode and must
            // protect the existing output in the same way.
            attempt([&] { crop_image_file(source, output, box); });
            // Read after the three attempts, so "old" shows that none of them damaged the existing
            // file.
            answer += test::read_text(output) + "|";
            // The listing is unsorted, which does no harm while a single name is expected; a
            // leftover file would add a second one.
            for (const auto& entry : fs::directory_iterator(folder)) {
                answer += entry.path().filename().string() + " ";
            }
            return answer;
        });
        // The helper answers "SKIP" where the small file system cannot be set up, and the test is
        // then skipped rather than failed.
        if (answer == "SKIP") {
            GTEST_SKIP() << "no private mounts here";
        }
        const std::string full =
            "Cannot write " + (folder / "noise_cropped.png").string() + ": No space left on device.|";
        // The extra copy fails under its numbered name, since noise_cropped.png is taken by the
        // old file.
        const std::string full_copy =
            "Cannot write " + (folder / "noise_cropped_2.png").string() + ": No space left on device.|";
        EXPECT_EQ(answer, full + full_copy + full + "old|noise_cropped.png ") << side;
    }
}

TEST_F(CropFiles, DecodedForTheCanvasAtItsDisplaySize)
{
    const fs::path wide = picture("wide.png", position_picture(400, 200));
    const DecodedPicture decoded = decode_for_canvas(wide, QSize(100, 100));
    EXPECT_EQ(decoded.image_size, QSize(400, 200));
    // The picture is fitted into the canvas with its proportions kept: 400 x 200 in 100 x 100
    // gives 100 x 50, while image_size stays that of the file.
    EXPECT_EQ(decoded.display.size(), QSize(100, 50));
    EXPECT_TRUE(decoded.error.empty());

    test::write_text(root() / "broken.png", "no picture");
    const DecodedPicture broken = decode_for_canvas(root() / "broken.png", QSize(100, 100));
    // A picture that cannot be read is reported in the result and not thrown: the size is empty,
    // the display null and the error text filled.
    EXPECT_TRUE(broken.image_size.isEmpty());
    EXPECT_TRUE(broken.display.isNull());
    EXPECT_EQ(broken.error.rfind("Cannot read the image ", 0), 0u);
}

TEST_F(CropFiles, DecodeAheadKeepsWhatIsWantedForTheCanvasSize)
{
    const fs::path a = picture("a.png", position_picture(400, 200));
    const fs::path b = picture("b.png", position_picture(200, 400));
    DecodeAhead ahead;
    std::vector<QString> told;
    QObject::connect(&ahead, &DecodeAhead::decoded, [&told](const QString& path) { told.push_back(path); });

    ahead.want({a, b}, QSize(100, 100));
    // Decoding may still be going on when want returns, so results are read only after this wait.
    // The 20 seconds are a limit, not a delay.
    ASSERT_TRUE(ahead.wait_until_idle(std::chrono::seconds(20)));
    // Stops the test if there is no result, because the next lines dereference the optional.
    ASSERT_TRUE(ahead.ready(a).has_value());
    EXPECT_EQ(ahead.ready(a)->display.size(), QSize(100, 50));
    EXPECT_EQ(ahead.ready(b)->display.size(), QSize(50, 100));
    // Lets pending Qt events run before the notifications are compared; one per picture is
    // expected, in the order they were wanted.
    QCoreApplication::processEvents();
    EXPECT_EQ(told, (std::vector<QString>{QString::fromStdString(a.string()), QString::fromStdString(b.string())}));

    // A new canvas size makes them again; what is no longer wanted goes.
    ahead.want({b}, QSize(300, 300));
    // Checked before waiting: the picture no longer wanted must be gone as soon as want returns.
    EXPECT_FALSE(ahead.ready(a).has_value());
    ASSERT_TRUE(ahead.wait_until_idle(std::chrono::seconds(20)));
    // The 200 x 400 picture is now limited by its height: 300 high gives 150 wide. The result also
    // records the canvas it was made for.
    EXPECT_EQ(ahead.ready(b)->display.size(), QSize(150, 300));
    EXPECT_EQ(ahead.ready(b)->canvas, QSize(300, 300));

    // A changed file is read again once forgotten.
    picture("b.png", position_picture(300, 300));
    // No new call to want is needed: forgetting a picture that is still wanted has it decoded
    // again, and the new 300 x 300 size proves that the file was reread.
    ahead.forget(b);
    ASSERT_TRUE(ahead.wait_until_idle(std::chrono::seconds(20)));
    EXPECT_EQ(ahead.ready(b)->image_size, QSize(300, 300));
}

}  // namespace
}  // namespace qmr
