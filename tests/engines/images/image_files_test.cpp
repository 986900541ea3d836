// Picture files of the image tools: every image extension written by both
// commands and read back, the engine's own PNG, BMP and GIF coders against
// Qt's and against Debian's pngcheck.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QProcess>
#include <QTemporaryDir>

#include "core/commands/execute.h"
#include "core/config/settings.h"
#include "core/file_faults.h"
#include "engines/engines_entry.h"
#include "engines/image_effect/image_effects.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

QString qt(const fs::path& path) { return QString::fromStdString(path.string()); }

// Smooth light and shade with fine texture and a little sensor noise, like a
// photo: what compression and colour reduction meet in practice.
QImage photo_like(int width, int height, unsigned seed = 3)
{
    QImage image(width, height, QImage::Format_RGB888);
    // The fixed seed gives the same grain on each call, so two calls with the same size and seed
    // make equal pictures.
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> grain(-3, 3);
    for (int y = 0; y < height; ++y) {
        uchar* row = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            const double light =
                110 + 70 * std::sin(x * 0.021 + y * 0.013) + 35 * std::cos(x * 0.067) * std::sin(y * 0.041);
            const double texture = 12 * std::sin((x * x + y * 3) * 0.0031);
            for (int c = 0; c < 3; ++c) {
                const double value = light * (0.75 + 0.12 * c) + texture + grain(engine);
                // Light can fall to 5, and 5 * 0.75 less 12 for texture and 3 for grain is below
                // 0; such a negative double cast to uchar is undefined, so the clamp comes first.
                row[x * 3 + c] = static_cast<uchar>(std::clamp(value, 0.0, 255.0));
            }
        }
    }
    return image;
}

// A picture of exactly a few colours in blocks.
QImage few_colours(int width, int height)
{
    static const QRgb COLOURS[] = {qRgb(200, 30, 40), qRgb(20, 180, 60), qRgb(250, 250, 250),
                                   qRgb(0, 0, 0),     qRgb(60, 70, 230), qRgb(128, 128, 0)};
    QImage image(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Blocks are 4 wide and 3 high, and the colour moves on by one with each block to the
            // right or down: pixel (9, 4) has index 2 + 1 = 3, which is black. Six colours fit
            // easily into a GIF palette of 256, so GIF can keep them exactly.
            image.setPixel(x, y, COLOURS[(x / 4 + y / 3) % 6]);
        }
    }
    return image;
}

struct Difference {
    double mean = 0;
    int largest = 0;
};

Difference compare(const QImage& a, const QImage& b)
{
    const QImage left = a.convertToFormat(QImage::Format_RGB888);
    const QImage right = b.convertToFormat(QImage::Format_RGB888);
    Difference difference;
    if (left.size() != right.size()) {
        // One above the greatest difference two samples can have, so a check of largest fails for
        // pictures of different size even against a limit of 255. The mean stays 0 here, so it
        // must not be checked alone.
        difference.largest = 256;
        return difference;
    }
    double total = 0;
    for (int y = 0; y < left.height(); ++y) {
        const uchar* p = left.constScanLine(y);
        const uchar* q = right.constScanLine(y);
        for (int i = 0; i < left.width() * 3; ++i) {
            const int d = std::abs(p[i] - q[i]);
            total += d;
            difference.largest = std::max(difference.largest, d);
        }
    }
    difference.mean = total / (3.0 * left.width() * left.height());
    return difference;
}

class ImageFileTest : public test::TempRootTest {
protected:
    void SetUp() override
    {
        test::TempRootTest::SetUp();
        qmr_use_engines();
    }
    fs::path saved(const QImage& image, const std::string& name)
    {
        const fs::path path = root() / name;
        EXPECT_TRUE(image.save(qt(path)));
        return path;
    }
    CommandResult run(const std::string& section, const std::string& action, const Json& parameters)
    {
        SettingsStore settings;
        return execute_command(settings, section, action, parameters);
    }
};

TEST_F(ImageFileTest, ListingKeepsImagesByName)
{
    QImage image(2, 2, QImage::Format_RGB888);
    image.fill(qRgb(200, 100, 50));
    fs::create_directories(root() / "f" / "d.png");
    saved(image, "f/a.PNG");
    saved(image, "f/B.jpg");
    saved(image, "f/Effect-Test.png");
    test::write_text(root() / "f" / "c.txt", "x");
    // Having a.PNG before B.jpg shows that the order ignores case, as B has the lower byte value,
    // and that the extension check does so too. Left out are the text file, the folder named d.png
    // and Effect-Test.png, although the last has an image extension.
    EXPECT_EQ(list_images(root() / "f"), (std::vector<fs::path>{root() / "f" / "a.PNG", root() / "f" / "B.jpg"}));
    EXPECT_TRUE(list_images("").empty());
    EXPECT_TRUE(list_images(root() / "missing").empty());
}

// Every image extension as the output of both commands, read back by Qt.
struct RoundTrip {
    const char* extension;
    const char* command;  // "apply" or "crop"
    const char* picture;  // "few" colours or "photo"
    double mean_limit;    // 0: pixels come back exactly
    int largest_limit;
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.command << " " << c.extension << " " << c.picture; }

class RoundTrips : public ImageFileTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(RoundTrips, DecodeToTheWrittenPixels)
{
    const RoundTrip& c = GetParam();
    // Odd sizes: BMP rows need padding, PNG bands end short.
    const QImage picture = std::string(c.picture) == "few" ? few_colours(37, 23) : photo_like(141, 203);
    const fs::path input = saved(picture, "in.png");
    const fs::path output = root() / "out" / (std::string("result") + c.extension);
    // Since crop does not make the output folder itself, the test makes it for both commands.
    fs::create_directories(output.parent_path());
    // Neither command is asked to change anything: apply gets no effect values and crop takes the
    // full size from (0, 0). What differs afterwards comes from the file format alone.
    const CommandResult result =
        std::string(c.command) == "apply"
            ? run("image_effect", "apply", {{"input_path", input.string()}, {"output_path", output.string()}})
            : run("cropper", "crop",
                  {{"input_path", input.string()},
                   {"output_path", output.string()},
                   {"x", "0"},
                   {"y", "0"},
                   {"width", std::to_string(picture.width())},
                   {"height", std::to_string(picture.height())}});
    ASSERT_TRUE(result.success) << result.message;
    const QImage back(qt(output));
    ASSERT_FALSE(back.isNull()) << "Qt cannot read " << output;
    ASSERT_EQ(back.size(), picture.size());
    const Difference difference = compare(back, picture);
    // A mean limit of 0 marks a lossless case and switches to exact comparison; the largest limit
    // is then not looked at.
    if (c.mean_limit == 0) {
        EXPECT_EQ(difference.largest, 0);
    } else {
        EXPECT_LE(difference.mean, c.mean_limit);
        EXPECT_LE(difference.largest, c.largest_limit);
    }
    // Our own reader gives what Qt's gives for every file we write.
    EXPECT_EQ(compare(read_rgb_image(output), back).largest, 0);
}

// Two commands, two pictures and seven extensions make 28 cases. The limits depend on the picture:
// GIF must be exact for six colours but may be 4 levels off on average for the photo, and JPEG has
// it the other way round, 30 for the blocks and 3 for the photo.
std::vector<RoundTrip> round_trips()
{
    std::vector<RoundTrip> cases;
    for (const char* command : {"apply", "crop"}) {
        for (const char* picture : {"few", "photo"}) {
            const bool photo = std::string(picture) == "photo";
            cases.push_back({".png", command, picture, 0, 0});
            cases.push_back({".bmp", command, picture, 0, 0});
            cases.push_back({".tif", command, picture, 0, 0});
            cases.push_back({".tiff", command, picture, 0, 0});
            // A picture of few colours keeps them; a photo is reduced to 256.
            cases.push_back({".gif", command, picture, photo ? 4.0 : 0, photo ? 40 : 0});
            // JPEG loses most on saturated colours changing every few pixels.
            cases.push_back({".jpg", command, picture, photo ? 3.0 : 30.0, photo ? 40 : 255});
            cases.push_back({".jpeg", command, picture, photo ? 3.0 : 30.0, photo ? 40 : 255});
        }
    }
    return cases;
}

// Test names allow only letters, digits and underscores, so extension + 1 steps over the dot, as
// in crop_gif_photo. The extension is kept in full because tif and tiff, jpg and jpeg must give
// different names.
INSTANTIATE_TEST_SUITE_P(EveryImageExtension, RoundTrips, ::testing::ValuesIn(round_trips()), [](const auto& info) {
    return std::string(info.param.command) + "_" + std::string(info.param.extension + 1) + "_" + info.param.picture;
});

TEST(ImageExtensions, AreAllWritable)
{
    // The extensions the image tools list; each must have an encoder.
    const QImage picture = few_colours(5, 5);
    QTemporaryDir dir;
    for (const char* extension : {".gif", ".tif", ".tiff", ".bmp", ".png", ".jpeg", ".jpg"}) {
        const fs::path path = fs::path(dir.path().toStdString()) / (std::string("x") + extension);
        EXPECT_NO_THROW(write_image(picture, path)) << extension;
        EXPECT_FALSE(QImage(qt(path)).isNull()) << extension;
    }
}

TEST_F(ImageFileTest, GifKeepsTransparencyAsOneEntry)
{
    QImage picture(6, 4, QImage::Format_ARGB32);
    picture.fill(qRgba(10, 200, 30, 255));
    picture.setPixel(1, 1, qRgba(0, 0, 0, 0));
    // GIF marks one palette entry as transparent and knows nothing between clear and opaque, so
    // alpha 40 must come back as 0 like the fully clear pixel beside it.
    picture.setPixel(2, 1, qRgba(255, 255, 255, 40));
    const fs::path input = saved(picture, "alpha.png");
    const fs::path output = root() / "alpha.gif";
    // The picture goes through crop because apply turns its input into RGB888 and would lose the
    // alpha.
    const CommandResult result = run("cropper", "crop",
                                     {{"input_path", input.string()},
                                      {"output_path", output.string()},
                                      {"x", "0"},
                                      {"y", "0"},
                                      {"width", "6"},
                                      {"height", "4"}});
    ASSERT_TRUE(result.success) << result.message;
    const QImage back = QImage(qt(output)).convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(qAlpha(back.pixel(1, 1)), 0);
    EXPECT_EQ(qAlpha(back.pixel(2, 1)), 0);
    EXPECT_EQ(back.pixel(0, 0), qRgba(10, 200, 30, 255));
}

TEST_F(ImageFileTest, GifRefusesPicturesWiderThanItsFormat)
{
    // The pixels are left unset, as the writer has to refuse the picture by its width before they
    // matter.
    const QImage wide(70000, 1, QImage::Format_RGB888);
    const fs::path output = root() / "wide.gif";
    try {
        write_image(wide, output);
        FAIL() << "written";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Cannot write " + output.string() +
                                                 ": GIF pictures are at most 65535 pixels wide and high, this one is "
                                                 "70000 x 1.");
    }
    EXPECT_FALSE(fs::exists(output));
}

// A PNG of many bands, checked by Qt, by pngcheck and against the size of
// Qt's own file of the same picture.
TEST_F(ImageFileTest, PngWrittenInBandsIsStandardAndSmall)
{
    QImage picture = photo_like(700, 517);
    // Grain as the effects add it: the hardest case for compression.
    picture = add_uniform_noise(picture, 30);
    const fs::path ours = root() / "ours.png";
    write_image(picture, ours);
    EXPECT_EQ(compare(QImage(qt(ours)), picture).largest, 0);
    EXPECT_EQ(compare(read_rgb_image(ours), picture).largest, 0);

    QProcess check;
    check.start("pngcheck", {"-v", qt(ours)});
    // waitForFinished also returns false when the program could not be started, so a machine
    // without pngcheck fails here and does not pass by accident.
    ASSERT_TRUE(check.waitForFinished(30000));
    // The output is read here only if this check fails, because a streamed message is evaluated
    // only then. On success it is still there for the search on the next line.
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString();
    EXPECT_NE(check.readAllStandardOutput().indexOf("No errors detected"), -1);

    const fs::path theirs = root() / "qt.png";
    QImageWriter writer(qt(theirs), "png");
    ASSERT_TRUE(writer.write(picture));
    const auto our_size = static_cast<double>(fs::file_size(ours));
    const auto qt_size = static_cast<double>(fs::file_size(theirs));
    EXPECT_LE(our_size, qt_size * 1.05) << our_size << " bytes against Qt's " << qt_size;
}

// PNG kinds that our reader decodes itself or hands to Qt: the pixels are
// the same either way.
struct PngKind {
    const char* name;
    QImage::Format format;
};

void PrintTo(const PngKind& c, std::ostream* os) { *os << c.name; }

class PngKinds : public ImageFileTest, public ::testing::WithParamInterface<PngKind> {};

TEST_P(PngKinds, ReadAsQtReadsThem)
{
    // A width of 33 leaves the last byte of a one-bit row only partly used, 33 bits in 5 bytes,
    // which the mono case has to handle.
    QImage picture = photo_like(33, 17).convertToFormat(QImage::Format_ARGB32);
    for (int x = 0; x < picture.width(); ++x) {
        // x goes up to 32, so the values stay in range: alpha and red reach 224 and green falls to
        // 95. Row 3 is thus the only one that is not opaque.
        picture.setPixel(x, 3, qRgba(x * 7, 255 - x * 5, 90, x * 7));  // varied alpha
    }
    picture = picture.convertToFormat(GetParam().format);
    const fs::path path = saved(picture, std::string(GetParam().name) + ".png");
    const QImage ours = read_rgb_image(path);
    EXPECT_EQ(ours.format(), QImage::Format_RGB888);
    EXPECT_EQ(compare(ours, to_rgb(QImage(qt(path)))).largest, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PngKinds,
                         ::testing::Values(PngKind{"rgb", QImage::Format_RGB32}, PngKind{"rgba", QImage::Format_ARGB32},
                                           PngKind{"grey", QImage::Format_Grayscale8},
                                           PngKind{"palette", QImage::Format_Indexed8},
                                           PngKind{"mono", QImage::Format_Mono},
                                           PngKind{"deep", QImage::Format_RGBA64}),
                         [](const auto& info) { return std::string(info.param.name); });

// A BMP stored top-down (negative height) reads the right way up.
TEST_F(ImageFileTest, BmpReadsBothRowOrders)
{
    const QImage picture = photo_like(7, 5);
    const fs::path bottom_up = root() / "up.bmp";
    write_image(picture, bottom_up);
    EXPECT_EQ(compare(read_rgb_image(bottom_up), picture).largest, 0);
    EXPECT_EQ(compare(QImage(qt(bottom_up)), picture).largest, 0);

    std::string bytes = test::read_text(bottom_up);
    const std::size_t stride = 24;  // 7 x 3 bytes padded to 4
    // The first 54 bytes are the 14-byte file header and the 40-byte information header; the rows
    // follow directly.
    std::string flipped = bytes.substr(0, 54);
    // The file holds its bottom row first, so taking the stored rows from last to first puts the
    // top row in front. For y = 4 the copy starts at 54 + 4 * 24 = 150.
    for (int y = 4; y >= 0; --y) {
        flipped += bytes.substr(54 + static_cast<std::size_t>(y) * stride, stride);
    }
    const std::int32_t negative = -5;
    // The height is a signed 32-bit number at offset 22, 8 bytes into the information header, and
    // a negative value means top row first. memcpy writes it in the machine's byte order, which
    // must be little-endian to suit BMP.
    std::memcpy(flipped.data() + 22, &negative, 4);
    const fs::path top_down = root() / "down.bmp";
    test::write_text(top_down, flipped);
    EXPECT_EQ(compare(read_rgb_image(top_down), picture).largest, 0);
}

TEST_F(ImageFileTest, ShortFilesFailWithTheirName)
{
    const QImage picture = photo_like(64, 64);
    for (const char* name : {"cut.png", "cut.bmp"}) {
        const fs::path path = root() / name;
        write_image(picture, path);
        const std::string bytes = test::read_text(path);
        test::write_text(path, bytes.substr(0, bytes.size() / 2));
        try {
            read_rgb_image(path);
            // ADD_FAILURE lets the loop go on to the BMP, where FAIL would end the test at the
            // PNG.
            ADD_FAILURE() << name << " read";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()).rfind("Cannot read the image " + path.string() + ": ", 0), 0u)
                << error.what();
        }
    }
}

// A full disk: the old picture stays whole, no half-written file or temporary
// is left behind, and the failure says why, for our own writers and Qt's. The
// smaller pictures end just past the free space, where only the last bytes
// fail to reach the disk.
TEST_F(ImageFileTest, FullDiskLeavesTheOldPictureWhole)
{
    const fs::path folder = root() / "small";
    fs::create_directories(folder);
    for (const char* name : {"graded.png", "graded.bmp", "graded.gif", "graded.tif"}) {
        // As BMP, 140 pixels a side takes 54 + 140 * 420 = 58854 bytes, under the 65536 of the
        // small disk. 150 a side has rows padded from 450 to 452 bytes and takes 54 + 150 * 452 =
        // 67854, just over, and 300 is far over.
        for (const int side : {140, 150, 300}) {
            const QImage picture = photo_like(side, side);
            const fs::path output = folder / name;
            const std::string answer = test::run_on_small_file_system(folder, "64k", [&]() -> std::string {
                test::write_text(output, "old");
                std::string answer;
                try {
                    write_image(picture, output);
                    // A picture that fits must come back whole.
                    answer += read_image(output).size() == picture.size() ? "written|" : "cut|";
                } catch (const std::runtime_error& error) {
                    // The old content is read after the failure and from the same path, so a
                    // writer that had truncated or replaced the file first would show here.
                    const std::string left = test::read_text(output);
                    answer += std::string(error.what()) + "|" +
                              (left == "old" ? left : "changed to " + std::to_string(left.size()) + " bytes") + "|";
                }
                // Each name left in the folder is added, so a forgotten temporary file makes the
                // answer longer than expected and fails the comparison.
                for (const auto& entry : fs::directory_iterator(folder)) {
                    answer += entry.path().filename().string() + " ";
                }
                return answer;
            });
            if (answer == "SKIP") {
                GTEST_SKIP() << "no private mounts here";
            }
            // How large a compressed file gets depends on the picture, so success and failure are
            // both accepted at each size. What is not accepted is a cut picture, a changed old
            // file or a second file in the folder.
            if (answer.rfind("written|", 0) == 0) {
                EXPECT_EQ(answer, std::string("written|") + name + " ") << side;
            } else {
                EXPECT_EQ(answer, "Cannot write " + output.string() + ": No space left on device.|old|" + name + " ")
                    << name << " " << side;
            }
        }
    }
}

}  // namespace
}  // namespace qmr
