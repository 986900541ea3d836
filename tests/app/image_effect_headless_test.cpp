// `image_effect apply` and `cropper crop` through the real program, for every
// image extension as output: GIF included, which Qt cannot write.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QImage>

#include "core/config/json_io.h"
#include "process_runner.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// One command paired with one output extension; the extension includes its dot.
struct OutputCase {
    const char* command;  // "apply" or "crop"
    const char* extension;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.command << " " << c.extension; }

class HeadlessImageOutputs : public test::TempRootTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(HeadlessImageOutputs, WriteAPictureQtReadsBack)
{
    QImage picture(30, 20, QImage::Format_RGB888);
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 30; ++x) {
            // A gradient rather than a flat colour. The largest values are 29 * 8 = 232 and 19 *
            // 12 = 228, so both channels stay within 0 to 255.
            picture.setPixel(x, y, qRgb(x * 8, y * 12, 90));
        }
    }
    const fs::path input = root() / "in.png";
    ASSERT_TRUE(picture.save(QString::fromStdString(input.string())));
    // The output format is chosen by the extension alone; no argument names it.
    const fs::path output = root() / (std::string("out") + GetParam().extension);
    std::vector<std::string> arguments;
    if (std::string(GetParam().command) == "apply") {
        arguments = {"image_effect",  "apply",        "--input-path", input.string(), "--output-path",
                     output.string(), "--saturation", "20",           "--bloom",      "30"};
    } else {
        // The box covers columns 5 to 24 and rows 4 to 13, wholly inside the 30x20 picture, so it
        // needs no clipping and the result must be exactly 20x10.
        arguments = {"cropper",       "crop",
                     "--input-path",  input.string(),
                     "--output-path", output.string(),
                     "--x",           "5",
                     "--y",           "4",
                     "--width",       "20",
                     "--height",      "10"};
    }
    const test::ProcessOutput run = test::run_program(QMR_EXECUTABLE, arguments, {{"QMR_APP_ROOT", root().string()}});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const Json result = parse_json_text(run.out);
    EXPECT_TRUE(result["success"].get<bool>());
    // Reading the file back with Qt proves it is a complete picture. An unreadable file gives a
    // null image, not an exception, hence the check that follows.
    const QImage back(QString::fromStdString(output.string()));
    ASSERT_FALSE(back.isNull());
    // Effects keep the picture's size and a crop takes the size of its box. Only sizes are
    // compared, because JPEG is lossy and GIF is limited to a palette, so pixels may differ.
    EXPECT_EQ(back.size(), std::string(GetParam().command) == "apply" ? QSize(30, 20) : QSize(20, 10));
}

// Adding 1 to the extension skips its dot, which GoogleTest doesn't allow in a test name: "apply"
// and ".gif" become apply_gif.
INSTANTIATE_TEST_SUITE_P(
    EveryImageExtension, HeadlessImageOutputs,
    ::testing::Values(OutputCase{"apply", ".gif"}, OutputCase{"apply", ".tif"}, OutputCase{"apply", ".tiff"},
                      OutputCase{"apply", ".bmp"}, OutputCase{"apply", ".png"}, OutputCase{"apply", ".jpeg"},
                      OutputCase{"apply", ".jpg"}, OutputCase{"crop", ".gif"}, OutputCase{"crop", ".tif"},
                      OutputCase{"crop", ".tiff"}, OutputCase{"crop", ".bmp"}, OutputCase{"crop", ".png"},
                      OutputCase{"crop", ".jpeg"}, OutputCase{"crop", ".jpg"}),
    [](const auto& info) { return std::string(info.param.command) + "_" + std::string(info.param.extension + 1); });

}  // namespace
}  // namespace qmr
