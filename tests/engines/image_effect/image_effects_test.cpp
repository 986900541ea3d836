/*
 * Checks the picture effects and the image commands, from single samples in memory up to files on
 * disk. The pixel tests build small pictures, pass them to apply_effects_to_image, apply_bloom or
 * bloom_glow, and compare the result with numbers worked out by hand or by a plain formula in the
 * test. The file tests work under a temporary root and go through execute_command, apply_effects
 * or read_image, so they also pin messages and what is left on disk. OpenCV's thread count is
 * shared by the whole process, so tests that change it put it back.
 */
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>
#include <QBuffer>
#include <QImage>
#include <opencv2/imgproc.hpp>

#include "core/commands/execute.h"
#include "core/config/settings.h"
#include "engines/engines_entry.h"
#include "engines/image_effect/image_effects.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// A small RGB picture from rows of (r, g, b) pixels.
QImage picture(const std::vector<std::vector<QRgb>>& rows)
{
    // The width comes from the first row alone, so there must be at least one row and no later row
    // may be shorter than the first.
    QImage image(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()), QImage::Format_RGB888);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            image.setPixel(x, y, rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)]);
        }
    }
    return image;
}

// Flattens a picture to one number per channel, row by row in R, G, B order. Going through pixel()
// makes it work for other pixel formats too and skips the padding at row ends; alpha is dropped.
std::vector<int> samples(const QImage& image)
{
    std::vector<int> values;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            values.insert(values.end(), {qRed(p), qGreen(p), qBlue(p)});
        }
    }
    return values;
}

// Sets one field through a pointer to member and leaves the others at their defaults, which the
// case named nothing shows to change no pixel.
EffectValues only(double EffectValues::*field, double value)
{
    EffectValues values;
    values.*field = value;
    return values;
}

struct StepCase {
    const char* name;
    EffectValues values;
    std::vector<int> expected;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class EffectSteps : public ::testing::TestWithParam<StepCase> {};

// Two pixels: (200, 100, 50) and (240, 10, 0). Luma 124 and 78, mean 101.
TEST_P(EffectSteps, FollowTheArithmetic)
{
    const QImage input = picture({{qRgb(200, 100, 50), qRgb(240, 10, 0)}});
    EXPECT_EQ(samples(apply_effects_to_image(input, GetParam().values)), GetParam().expected);
}

// Brightness 10 multiplies by 1.1, so 200 gives 220, while 240 would give 264 and stops at 255.
// Saturation 100 doubles the distance from luma: 124 + 2 * (100 - 124) = 76. Contrast -10 keeps
// 0.9 of the distance from the mean: 101 + 0.9 * (50 - 101) = 55.1, stored as 55. Channel offsets
// lose their fraction before they are added: -12.7 becomes -12, so 100 gives 88, where adding
// first would give 87.
INSTANTIATE_TEST_SUITE_P(
    Cases, EffectSteps,
    ::testing::Values(
        StepCase{"nothing", {}, {200, 100, 50, 240, 10, 0}},
        StepCase{"brighter", only(&EffectValues::brightness, 10), {220, 110, 55, 255, 11, 0}},
        StepCase{"darker", only(&EffectValues::brightness, -10), {180, 90, 45, 216, 9, 0}},
        StepCase{"grey", only(&EffectValues::saturation, -100), {124, 124, 124, 78, 78, 78}},
        StepCase{"clamped_to_grey", only(&EffectValues::saturation, -250), {124, 124, 124, 78, 78, 78}},
        StepCase{"double_saturation", only(&EffectValues::saturation, 100), {255, 76, 0, 255, 0, 0}},
        StepCase{"less_contrast", only(&EffectValues::contrast, -10), {190, 100, 55, 226, 19, 10}},
        StepCase{"contrast_clamped", only(&EffectValues::contrast, -40), {190, 100, 55, 226, 19, 10}},
        StepCase{"channels_truncate", EffectValues{0, 0, 0, 0, 0, 12.7, -12.7, 100}, {212, 88, 150, 252, 0, 100}},
        StepCase{"no_grain_below_zero", only(&EffectValues::noise, -5), {200, 100, 50, 240, 10, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Effects, ValuesAreClampedToTheirRanges)
{
    // The list fills the fields by position: saturation, noise, contrast, brightness, bloom, red,
    // green, blue. Reordering the fields of EffectValues would change which limit each number
    // meets without any compile error.
    const EffectValues limited = clamp_effect_values({250, -5, -40, 11, 300, -101, 50, 100.5});
    EXPECT_EQ(limited.saturation, 100);
    EXPECT_EQ(limited.noise, 0);
    EXPECT_EQ(limited.contrast, -10);
    EXPECT_EQ(limited.brightness, 10);
    EXPECT_EQ(limited.bloom, 100);
    EXPECT_EQ(limited.red, -100);
    EXPECT_EQ(limited.green, 50);
    EXPECT_EQ(limited.blue, 100);
}

TEST(Effects, GrainStaysInBoundsAndVaries)
{
    QImage flat(64, 64, QImage::Format_RGB888);
    flat.fill(qRgb(128, 128, 128));
    const auto first = samples(apply_effects_to_image(flat, only(&EffectValues::noise, 50)));
    const auto second = samples(apply_effects_to_image(flat, only(&EffectValues::noise, 50)));
    EXPECT_NE(first, second);
    const auto [low, high] = std::minmax_element(first.begin(), first.end());
    // Strength 50 may move a sample by at most 16 levels, here 112 to 144, and strength 100 below
    // by twice that, 96 to 160.
    EXPECT_GE(*low, 128 - 16);
    EXPECT_LE(*high, 128 + 16);
    EXPECT_LT(*low, 124);  // it does vary
    const auto full = samples(apply_effects_to_image(flat, only(&EffectValues::noise, 100)));
    const auto [full_low, full_high] = std::minmax_element(full.begin(), full.end());
    EXPECT_GE(*full_low, 96);
    EXPECT_LE(*full_high, 160);
}

TEST(Effects, BloomMixesAQuarterOfTheScreenedGlowAtLeast)
{
    // A flat picture blurs to itself: screen(a, a) mixed with opacity 0.25.
    QImage flat(40, 40, QImage::Format_RGB888);
    flat.fill(qRgb(100, 0, 255));
    const int screened = 255 - (155 * 155) / 255;  // 161
    const auto small = samples(apply_effects_to_image(flat, only(&EffectValues::bloom, 1)));
    // Bloom 1 alone would mix in 1 / 140 of the glow, so the lower limit of 0.25 applies: 100 +
    // 0.25 * 61 = 115.25, cut to 115. The samples 0 and 255 screen to themselves, so no opacity
    // can move them.
    EXPECT_EQ(small[0], static_cast<int>(100 + 0.25 * (screened - 100)));
    EXPECT_EQ(small[1], 0);
    EXPECT_EQ(small[2], 255);
    const auto strong = samples(apply_effects_to_image(flat, only(&EffectValues::bloom, 100)));
    EXPECT_EQ(strong[0], static_cast<int>(100 + (100.0 / 140.0) * (screened - 100)));
    // A bright dot spreads its glow about sigma pixels away.
    QImage dark(101, 101, QImage::Format_RGB888);
    dark.fill(qRgb(0, 0, 0));
    for (int y = 45; y < 56; ++y) {
        for (int x = 45; x < 56; ++x) {
            dark.setPixel(x, y, qRgb(255, 255, 255));
        }
    }
    const QImage glowing = apply_effects_to_image(dark, only(&EffectValues::bloom, 50));  // sigma 20
    // The dot ends at row 55, so row 80 lies 25 rows outside it, 1.25 times the sigma, and can
    // only be lit by the glow.
    EXPECT_GT(qRed(glowing.pixel(50, 80)), 0);
    EXPECT_EQ(qRed(glowing.pixel(50, 50)), 255);
}

TEST(Effects, BloomScreensItsGlowWithExactArithmetic)
{
    // A busy picture: the result is the screen-and-mix of each sample with
    // the glow level, exactly, whatever bands the work was split into.
    QImage busy(97, 131, QImage::Format_RGB888);
    for (int y = 0; y < busy.height(); ++y) {
        for (int x = 0; x < busy.width(); ++x) {
            busy.setPixel(x, y, qRgb((x * 37 + y * 11) & 255, (x * y) & 255, ((x ^ y) * 5) & 255));
        }
    }
    const QImage glow = bloom_glow(busy, 20);  // bloom 50
    const double opacity = 50.0 / 140.0;
    const QImage result = apply_bloom(busy, 50);
    for (int y = 0; y < busy.height(); ++y) {
        // Rows are fetched one at a time because QImage pads them to a multiple of four bytes: 97
        // pixels take 291 bytes, but the next row starts after 292. Stopping at width * 3 leaves
        // the padding out.
        const uchar* a = busy.constScanLine(y);
        const uchar* b = glow.constScanLine(y);
        const uchar* q = result.constScanLine(y);
        for (int i = 0; i < busy.width() * 3; ++i) {
            // The order of rounding matters: a whole-number division inside the screen, a
            // real-valued mix, then the fraction cut off. For a = 100 and b = 50, 155 * 205 / 255
            // gives 124, so screened is 131, and 100 + 0.357 * 31 = 111.07 is stored as 111.
            const int screened = 255 - ((255 - a[i]) * (255 - b[i])) / 255;
            ASSERT_EQ(q[i], static_cast<int>(a[i] + opacity * (screened - a[i]))) << "row " << y << " sample " << i;
        }
    }
}

// A photo-like picture: smooth light, edges, fine texture and grain.
QImage photo(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB888);
    std::uint32_t state = 12345;
    for (int y = 0; y < height; ++y) {
        uchar* row = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            const double light = 120 + 80 * std::sin(x * 0.013) * std::cos(y * 0.017);
            const bool window = (x / 90 + y / 70) % 3 == 0;
            for (int c = 0; c < 3; ++c) {
                // Unsigned arithmetic wraps at 32 bits by definition, and the generator relies on
                // that. The grain comes from the top four bits, 0 to 15, less 8, which gives -8 to
                // 7.
                state = state * 1664525u + 1013904223u;
                const double value = light * (0.8 + 0.1 * c) + (window ? 70 : 0) + 10 * std::sin((x + c * 7) * 0.7) +
                                     static_cast<int>(state >> 28) - 8;
                // Light at its peak of 200 plus 70 for a window passes 255, and converting a
                // double outside the range of uchar is undefined, so the clamp comes before the
                // cast.
                row[x * 3 + c] = static_cast<uchar>(std::clamp(value, 0.0, 255.0));
            }
        }
    }
    return image;
}

class GlowDeviation : public ::testing::TestWithParam<double> {};

// The reduced glow stays within one level on average of a full-size
// Gaussian of the same deviation, over the whole range bloom uses.
TEST_P(GlowDeviation, StaysWithinALevelOfAFullGaussian)
{
    const double sigma = GetParam();
    QImage picture = photo(640, 480);
    const QImage glow = bloom_glow(picture, sigma);
    // The matrix borrows the memory of picture and copies nothing, so picture must stay alive
    // while source is used. The row step is passed because Qt's rows may carry padding that OpenCV
    // would otherwise take for pixels.
    cv::Mat source(picture.height(), picture.width(), CV_8UC3, picture.bits(),
                   static_cast<std::size_t>(picture.bytesPerLine()));
    cv::Mat reference;
    // The glow holds the edge pixels outward, as this reference does.
    cv::GaussianBlur(source, reference, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
    double total = 0;
    int largest = 0;
    for (int y = 0; y < picture.height(); ++y) {
        const uchar* g = glow.constScanLine(y);
        const uchar* r = reference.ptr<uchar>(y);
        for (int i = 0; i < picture.width() * 3; ++i) {
            const int d = std::abs(g[i] - r[i]);
            total += d;
            largest = std::max(largest, d);
        }
    }
    const double mean = total / (3.0 * picture.width() * picture.height());
    EXPECT_LE(mean, 1.0) << "sigma " << sigma << ", largest difference " << largest;
}

// Test names may hold only letters, digits and underscores, so the deviation is written ten times
// as large to lose its decimal point: 12.5 becomes sigma_125.
INSTANTIATE_TEST_SUITE_P(BloomRange, GlowDeviation, ::testing::Values(5.0, 8.0, 12.5, 20.0, 31.0, 40.0),
                         [](const auto& info) { return "sigma_" + std::to_string(static_cast<int>(info.param * 10)); });

// Pictures down to one pixel, and thinner than the number of worker bands,
// go through every effect; bands never change a result.
struct TinyCase {
    int width;
    int height;
};

void PrintTo(const TinyCase& c, std::ostream* os) { *os << c.width << " x " << c.height; }

class TinyPictures : public ::testing::TestWithParam<std::tuple<TinyCase, const char*>> {
protected:
    // The workers split a picture into bands of rows; more workers than rows
    // is the case that matters, so the count is pinned above every height
    // here whatever the machine.
    static void SetUpTestSuite()
    {
        // GoogleTest runs this once before the first test of the suite. The count must be read
        // before it is set, or TearDownTestSuite would leave 8 for the rest of the process.
        saved_threads = cv::getNumThreads();
        cv::setNumThreads(8);
    }
    static void TearDownTestSuite() { cv::setNumThreads(saved_threads); }
    static inline int saved_threads = 1;
};

EffectValues named_effect(const std::string& name)
{
    if (name == "all_eight") {
        return EffectValues{40, 30, 5, 5, 50, 10, -10, 20};
    }
    static const std::vector<std::pair<std::string, double EffectValues::*>> FIELDS = {
        {"saturation", &EffectValues::saturation}, {"noise", &EffectValues::noise},
        {"contrast", &EffectValues::contrast},     {"brightness", &EffectValues::brightness},
        {"bloom", &EffectValues::bloom},           {"red", &EffectValues::red},
        {"green", &EffectValues::green},           {"blue", &EffectValues::blue}};
    for (const auto& [key, field] : FIELDS) {
        if (key == name) {
            return only(field, 50);
        }
    }
    ADD_FAILURE() << "no effect " << name;
    return {};
}

QImage gradient(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image.setPixel(x, y, qRgb((x * 53 + y * 7) & 255, (x * 11 + y * 97) & 255, (x * y * 5) & 255));
        }
    }
    return image;
}

TEST_P(TinyPictures, GoThroughEveryEffect)
{
    const auto& [size, effect] = GetParam();
    const QImage input = gradient(size.width, size.height);
    const EffectValues values = named_effect(effect);
    const QImage banded = apply_effects_to_image(input, values);
    EXPECT_EQ(banded.size(), input.size());
    EXPECT_EQ(banded.format(), QImage::Format_RGB888);
    // Grain is random, so two runs with noise cannot be compared; all_eight carries noise 30 and
    // stops here as well. With the values used, only the bloom cases reach the comparison of eight
    // threads against one.
    if (values.bloom > 0 && values.noise == 0) {
        cv::setNumThreads(1);
        const QImage whole = apply_effects_to_image(input, values);
        // The count goes back to 8 before the check, since SetUpTestSuite runs once and the later
        // cases of the suite still rely on it.
        cv::setNumThreads(8);
        EXPECT_EQ(samples(banded), samples(whole));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TinyPictures,
                         ::testing::Combine(::testing::Values(TinyCase{1, 1}, TinyCase{4, 1}, TinyCase{1, 4},
                                                              TinyCase{4, 2}, TinyCase{3, 3}, TinyCase{200, 1},
                                                              TinyCase{1, 200}, TinyCase{9, 7}),
                                            ::testing::Values("saturation", "noise", "contrast", "brightness", "bloom",
                                                              "red", "green", "blue", "all_eight")),
                         [](const auto& info) {
                             const TinyCase& size = std::get<0>(info.param);
                             return std::to_string(size.width) + "x" + std::to_string(size.height) + "_" +
                                    std::get<1>(info.param);
                         });

TEST(Effects, InputsAreMadePlainRgb)
{
    QImage rgba(2, 1, QImage::Format_ARGB32);
    // ARGB32 stores colour unmultiplied by alpha, so a fully transparent pixel still has its 200,
    // 100, 50. The expected samples show that alpha is discarded, not blended with a background.
    rgba.setPixel(0, 0, qRgba(200, 100, 50, 0));
    rgba.setPixel(1, 0, qRgba(10, 20, 30, 128));
    const QImage out = apply_effects_to_image(rgba, {});
    EXPECT_EQ(out.format(), QImage::Format_RGB888);
    EXPECT_EQ(samples(out), (std::vector<int>{200, 100, 50, 10, 20, 30}));
    QImage grey(1, 1, QImage::Format_Grayscale8);
    grey.fill(77);
    EXPECT_EQ(samples(apply_effects_to_image(grey, {})), (std::vector<int>{77, 77, 77}));
}

class ImageFiles : public test::TempRootTest {
protected:
    void SetUp() override
    {
        test::TempRootTest::SetUp();
        qmr_use_engines();
    }
    fs::path png(const std::string& name, int width, int height)
    {
        QImage image(width, height, QImage::Format_RGB888);
        image.fill(qRgb(200, 100, 50));
        const fs::path path = root() / name;
        fs::create_directories(path.parent_path());
        EXPECT_TRUE(image.save(QString::fromStdString(path.string())));
        return path;
    }
    CommandResult run(const std::string& section, const std::string& action, const Json& parameters)
    {
        SettingsStore settings;
        return execute_command(settings, section, action, parameters);
    }
};

TEST_F(ImageFiles, ApplyWritesTheNamedFormatAndMakesFolders)
{
    const fs::path input = png("in.png", 4, 3);
    // The folder out does not exist yet and apply creates it, while crop fails in that situation,
    // as the crop test below shows. Brightness arrives as text and bloom as true, and both kinds
    // of value are accepted.
    const CommandResult result = run("image_effect", "apply",
                                     {{"input_path", input.string()},
                                      {"output_path", (root() / "out" / "x.jpg").string()},
                                      {"brightness", "10"},
                                      {"bloom", true}});
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, "Image effect output: " + (root() / "out" / "x.jpg").string());
    const QImage written(QString::fromStdString((root() / "out" / "x.jpg").string()));
    EXPECT_EQ(written.size(), QSize(4, 3));

    const CommandResult bad =
        run("image_effect", "apply",
            {{"input_path", input.string()}, {"output_path", (root() / "y.png").string()}, {"noise", "abc"}});
    EXPECT_FALSE(bad.success);
    EXPECT_EQ(bad.message, "Not a number for noise: abc");
    const CommandResult unknown =
        run("image_effect", "apply", {{"input_path", input.string()}, {"output_path", (root() / "y.xyz").string()}});
    EXPECT_FALSE(unknown.success);
    EXPECT_NE(unknown.message.find("no image encoder"), std::string::npos);
    EXPECT_FALSE(fs::exists(root() / "y.xyz"));
}

struct BadImageCase {
    const char* name;
    std::string bytes;
};

void PrintTo(const BadImageCase& c, std::ostream* os) { *os << c.name; }

// ImageFiles already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class BadImages : public ImageFiles, public ::testing::WithParamInterface<BadImageCase> {};

TEST_P(BadImages, FailWithAMessageAndWriteNothing)
{
    test::write_text(root() / "bad.png", GetParam().bytes);
    const CommandResult result =
        run("image_effect", "apply",
            {{"input_path", (root() / "bad.png").string()}, {"output_path", (root() / "out.png").string()}});
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message.rfind("Cannot read the image ", 0), 0u) << result.message;
    EXPECT_FALSE(fs::exists(root() / "out.png"));
}

// A PNG header claiming 100000 x 100000 pixels, then nothing.
std::string huge_png_header()
{
    const unsigned char bytes[] = {0x89, 'P',  'N',  'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I',  'H',  'D',  'R', 0,
                                   1,    0x86, 0xA0, 0,   1,    0x86, 0xA0, 8,    2, 0, 0, 0,  0x5B, 0x0C, 0x5B, 0x2D};
    // The length is given because the bytes contain zeros; building the string from a bare pointer
    // would stop at the first one.
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadImages,
                         ::testing::Values(BadImageCase{"empty", ""}, BadImageCase{"text", "not a picture"},
                                           BadImageCase{"truncated", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0"},
                                           BadImageCase{"huge", huge_png_header()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImageFiles, BloomOnAOneRowFileWritesTheResult)
{
    const fs::path input = png("row.png", 4, 1);
    const int saved = cv::getNumThreads();
    cv::setNumThreads(4);
    // EXPECT_NO_THROW catches what is thrown and lets the test go on, so the thread count is put
    // back on the next line even after a failure.
    EXPECT_NO_THROW(apply_effects(input, root() / "row-out.png", only(&EffectValues::bloom, 50)));
    cv::setNumThreads(saved);
    EXPECT_EQ(QImage(QString::fromStdString((root() / "row-out.png").string())).size(), QSize(4, 1));
}

// Everyday large pictures load: Qt's own 128 MB reading limit turned these
// away before.
TEST_F(ImageFiles, ALargePhotoLoads)
{
    // At three bytes a pixel this is 144000000 bytes, past 128 MB, while its 48 million pixels
    // stay well below MAX_IMAGE_PIXELS.
    QImage photo(8000, 6000, QImage::Format_RGB888);
    photo.fill(qRgb(30, 120, 200));
    const fs::path path = root() / "photo.jpg";
    ASSERT_TRUE(photo.save(QString::fromStdString(path.string()), "JPEG"));
    photo = QImage();
    const QImage read = read_image(path);
    EXPECT_EQ(read.size(), QSize(8000, 6000));
}

// The check sum PNG puts after each chunk, computed bit by bit with the low bit first: start at
// all ones, feed in the bytes, invert at the end. Empty input gives 0.
std::uint32_t crc32_of(const std::string& bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the
            // polynomial is applied only when a 1 is shifted out.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// A real 8 x 8 picture in the named format whose header is then made to
// claim another size: what a decompression bomb looks like to the reader.
std::string small_picture(const char* format)
{
    QImage image(8, 8, QImage::Format_RGB888);
    image.fill(qRgb(10, 20, 30));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes.toStdString();
}

// Overwrites bytes in place, highest first, and does not grow the string, so at + width must lie
// within it. Width may be at most 4, the size of value. For 20000, which is 0x4E20, a width of 2
// writes 4E 20.
void put_big_endian(std::string& bytes, std::size_t at, std::uint32_t value, int width)
{
    for (int i = 0; i < width; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * (width - 1 - i)));
    }
}

std::string png_claiming(std::uint32_t width, std::uint32_t height)
{
    std::string bytes = small_picture("PNG");
    // Signature, chunk length, "IHDR", then width and height; the chunk's
    // check sum follows its 13 data bytes.
    put_big_endian(bytes, 16, width, 4);
    put_big_endian(bytes, 20, height, 4);
    // The sum covers the chunk type and its data, 4 + 13 = 17 bytes from offset 12, and is stored
    // right after them at 29. It has to be taken after both sizes are written, or it would not
    // match them.
    put_big_endian(bytes, 29, crc32_of(bytes.substr(12, 17)), 4);
    return bytes;
}

std::string jpeg_claiming(std::uint32_t width, std::uint32_t height)
{
    std::string bytes = small_picture("JPEG");
    // The frame header: marker FFC0, length, precision, height, width.
    const std::size_t frame = bytes.find("\xFF\xC0");
    // Marker, length and precision take 2 + 2 + 1 = 5 bytes, so height starts at 5 and width at 7.
    // Two bytes each allow a side of at most 65535.
    put_big_endian(bytes, frame + 5, height, 2);
    put_big_endian(bytes, frame + 7, width, 2);
    return bytes;
}

struct OversizeCase {
    const char* name;
    const char* file;
    std::string bytes;
    const char* size;
};

void PrintTo(const OversizeCase& c, std::ostream* os) { *os << c.name; }

class OversizePictures : public ImageFiles, public ::testing::WithParamInterface<OversizeCase> {};

TEST_P(OversizePictures, AreRefusedFromTheirHeaderNamingTheLimit)
{
    const fs::path path = root() / GetParam().file;
    test::write_text(path, GetParam().bytes);
    // A try block instead of EXPECT_THROW gives access to the message, which is compared word for
    // word; FAIL() covers the case that nothing is thrown.
    try {
        read_image(path);
        FAIL() << "read";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Cannot read the image " + path.string() + ": it is " + GetParam().size +
                                                 " pixels, above the limit of 268435456 pixels (16384 x 16384).");
    }
}

// The limit is on the area, not the side. 16385 x 16384 is 268451840, a single column of 16384
// pixels too many, and 100000 x 3000 is 300000000, too many although it is only 3000 high.
INSTANTIATE_TEST_SUITE_P(
    Cases, OversizePictures,
    ::testing::Values(OversizeCase{"png_one_column_over", "wide.png", png_claiming(16385, 16384), "16385 x 16384"},
                      OversizeCase{"png_bomb", "bomb.png", png_claiming(100000, 100000), "100000 x 100000"},
                      OversizeCase{"png_long_strip", "strip.png", png_claiming(100000, 3000), "100000 x 3000"},
                      OversizeCase{"jpeg_bomb", "bomb.jpg", jpeg_claiming(20000, 20000), "20000 x 20000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageLimit, CoversTheLargestPicturesUsersHave)
{
    EXPECT_EQ(MAX_IMAGE_PIXELS, 16384LL * 16384LL);
    EXPECT_EQ(max_image_pixels_text(), "268435456 pixels (16384 x 16384)");
}

TEST_F(ImageFiles, CropFillsOutsideWithZeroAndKeepsTheFormat)
{
    const fs::path input = png("in.png", 50, 40);
    // The input is 50 x 40, so the cut starting at (10, 20) finds picture only in its first 40
    // columns and 20 rows. Its pixel (0, 0) comes from (10, 20), while (99, 49) would be (109,
    // 69), outside the input.
    const CommandResult result = run("cropper", "crop",
                                     {{"input_path", input.string()},
                                      {"output_path", (root() / "c.png").string()},
                                      {"x", "10"},
                                      {"y", "20"},
                                      {"width", "100"},
                                      {"height", "50"}});
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, "Cropped image output: " + (root() / "c.png").string());
    const QImage cut(QString::fromStdString((root() / "c.png").string()));
    EXPECT_EQ(cut.size(), QSize(100, 50));
    EXPECT_EQ(cut.pixel(0, 0), qRgb(200, 100, 50));
    EXPECT_EQ(qRed(cut.pixel(99, 49)), 0);

    const auto crop = [&](const char* x, const char* w, const fs::path& out) {
        return run("cropper", "crop",
                   {{"input_path", input.string()},
                    {"output_path", out.string()},
                    {"x", x},
                    {"y", "0"},
                    {"width", w},
                    {"height", "5"}});
    };
    EXPECT_EQ(crop("1.5", "5", root() / "d.png").message, "Not a whole number for x: 1.5");
    EXPECT_EQ(crop("0", "0", root() / "d.png").message, "The crop width and height must be above 0.");
    EXPECT_EQ(crop("0", "-3", root() / "d.png").message, "The crop width and height must be above 0.");
    // Columns -1000 to -996 have nothing in common with the input, and that still counts as a
    // valid crop.
    EXPECT_TRUE(crop("-1000", "5", root() / "far.png").success);  // far outside: all zero
    EXPECT_FALSE(crop("0", "5", root() / "no" / "d.png").success);
    EXPECT_EQ(run("cropper", "crop",
                  {{"input_path", "/no.png"},
                   {"output_path", "o.png"},
                   {"x", "0"},
                   {"y", "0"},
                   {"width", "1"},
                   {"height", "1"}})
                  .message,
              "Input file not found: /no.png");
}

}  // namespace
}  // namespace qmr
