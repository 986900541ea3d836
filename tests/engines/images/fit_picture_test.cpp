// Pictures read to be shown small: the one fit-to-box decoder of the
// Organizer's grid, the Scenarios tab's thumbnails and the widgets' previews.

#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <QBuffer>
#include <QImage>

#include "engines/base/qt_paths.h"
#include "engines/images/fit_picture.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

class FitPicture : public test::TempRootTest {
protected:
    fs::path saved(int width, int height, const std::string& name)
    {
        QImage image(width, height, QImage::Format_RGB888);
        image.fill(qRgb(40, 120, 200));
        const fs::path path = root() / name;
        EXPECT_TRUE(image.save(qt_path(path)));
        return path;
    }
};

TEST_F(FitPicture, FitsInsideTheBoxWithItsProportions)
{
    const struct {
        int width, height;
        const char* name;
        int box_width, box_height;
    } cases[] = {
        {400, 200, "wide.png", 100, 100},                                      // read whole, scaled down
        {3000, 2000, "photo.jpg", 150, 150},                                   // decoded at a reduced size
        {200, 600, "tall.bmp", 150, 150},    {20, 10, "small.png", 100, 100},  // enlarged to the box
        {300, 300, "square.jpg", 0, -5},                                       // a box of nothing is one pixel
    };
    for (const auto& c : cases) {
        const QImage image = read_picture_fitted(saved(c.width, c.height, c.name), c.box_width, c.box_height);
        const QSize expected =
            QSize(c.width, c.height)
                .scaled(QSize(std::max(1, c.box_width), std::max(1, c.box_height)), Qt::KeepAspectRatio);
        EXPECT_EQ(image.size(), expected.expandedTo(QSize(1, 1))) << c.name;
        const QRgb middle = image.pixel(image.width() / 2, image.height() / 2);
        EXPECT_NEAR(qBlue(middle), 200, 8) << c.name;
    }
}

TEST_F(FitPicture, UnreadableAndOversizeFilesGiveNothing)
{
    test::write_text(root() / "notes.png", "not a picture");
    EXPECT_TRUE(read_picture_fitted(root() / "notes.png", 100, 100).isNull());
    EXPECT_TRUE(read_picture_fitted(root() / "missing.png", 100, 100).isNull());

    // A real JPEG whose header claims 20000 x 20000: refused before decoding.
    QImage small(8, 8, QImage::Format_RGB888);
    small.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    small.save(&buffer, "JPEG");
    std::string data = bytes.toStdString();
    const std::size_t frame = data.find("\xFF\xC0");
    ASSERT_NE(frame, std::string::npos);
    for (const std::size_t at : {frame + 5, frame + 7}) {
        data[at] = static_cast<char>(20000 >> 8);
        data[at + 1] = static_cast<char>(20000 & 0xFF);
    }
    test::write_text(root() / "bomb.jpg", data);
    EXPECT_TRUE(read_picture_fitted(root() / "bomb.jpg", 100, 100).isNull());
}

}  // namespace
}  // namespace qmr
