/*
 * Turns a picture and a set of effect values into a new picture, and moves pictures between disk
 * and memory. apply_effects reads the input, hands it to apply_effects_to_image and writes the
 * result. In between, the values are limited, the picture becomes RGB888 and the pixel steps run
 * in a fixed order, each on the output of the one before. The steps reach the pixels through
 * OpenCV matrices that share the QImage's memory and assume three bytes per pixel, so the
 * conversion has to come first. A step leaves its input untouched and returns a changed copy.
 */
#include "image/image_effects.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <system_error>

#include <QImageReader>
#include <QImageWriter>
#include <QSaveFile>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/platform.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

// Both sides speak UTF-8, which fromStdString decodes, so names outside ASCII survive.
QString qt_path(const fs::path& path)
{
    return QString::fromStdString(platform::utf8_of(path));
}

std::string lower(std::string text)
{
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // non-ASCII bytes are where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The raster of an RGB888 picture as an OpenCV matrix over the same memory.
cv::Mat view(QImage& image)
{
    // bits() detaches a shared QImage, so writes reach this image alone. The stride must be
    // bytesPerLine because QImage pads rows to four bytes: 5 pixels fill 15 bytes of a 16-byte
    // line. The matrix owns nothing and must not outlive the image.
    return cv::Mat(image.height(), image.width(), CV_8UC3, image.bits(), static_cast<std::size_t>(image.bytesPerLine()));
}

cv::Mat view(const QImage& image)
{
    // constBits() avoids the detaching copy. The const_cast only satisfies cv::Mat's constructor,
    // so nothing may be written through this matrix.
    return cv::Mat(image.height(), image.width(), CV_8UC3, const_cast<uchar*>(image.constBits()),
                   static_cast<std::size_t>(image.bytesPerLine()));
}

// Runs `row(y)` for every row, spread over the cores.
template <typename Row>
void for_rows(int rows, Row&& row)
{
    // Rows may run at the same time and in no fixed order, so `row` must write to its own row only
    // and leave shared state alone.
    cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
        for (int y = range.start; y < range.end; ++y) {
            row(y);
        }
    });
}

// ITU-R BT.601 luma, rounded.
inline int luma(const uchar* p)
{
    return (299 * p[0] + 587 * p[1] + 114 * p[2] + 500) / 1000;
}

// Factor 0 gives the base and 1 the sample. Between them the value cannot leave 0 to 255, so only
// larger factors need the clamp: base 124, sample 20 and factor 1.5 give -32, stored as 0.
// Negative factors are not covered; callers keep them out.
inline uchar blend(double base, double sample, double factor)
{
    const double value = base + factor * (sample - base);
    if (factor > 1.0) {
        return static_cast<uchar>(std::clamp(value, 0.0, 255.0));
    }
    return static_cast<uchar>(value);
}

// What a factor of 0 fades to: black, each pixel's own luma, or one grey for the whole picture,
// its average luma.
enum class Base { Black, Grey, MeanGrey };

// The image moved away from (or toward) a base image by `factor`.
QImage enhance(const QImage& image, Base base, double factor)
{
    QImage result = image.copy();
    const cv::Mat in = view(image);
    cv::Mat out = view(result);
    int mean = 0;
    // The average depends on every pixel, so it needs a full pass before the parallel one starts.
    if (base == Base::MeanGrey) {
        double sum = 0;
        for (int y = 0; y < in.rows; ++y) {
            const uchar* p = in.ptr<uchar>(y);
            long long row_sum = 0;
            for (int x = 0; x < in.cols; ++x, p += 3) {
                row_sum += luma(p);
            }
            sum += static_cast<double>(row_sum);
        }
        // At least 1, so that an empty picture does not divide by zero.
        const double pixels = std::max(1.0, static_cast<double>(in.rows) * in.cols);
        mean = static_cast<int>(sum / pixels + 0.5);
    }
    for_rows(in.rows, [&](int y) {
        const uchar* p = in.ptr<uchar>(y);
        uchar* q = out.ptr<uchar>(y);
        for (int x = 0; x < in.cols; ++x, p += 3, q += 3) {
            // For the pixel (200, 100, 50) the Grey level is 124, and a factor of 1.5 spreads the
            // channels away from it to (238, 88, 13).
            const double level = base == Base::Black ? 0.0 : base == Base::Grey ? luma(p) : mean;
            for (int c = 0; c < 3; ++c) {
                q[c] = blend(level, p[c], factor);
            }
        }
    });
    return result;
}

}  // namespace

EffectValues clamp_effect_values(const EffectValues& values)
{
    EffectValues limited = values;
    // Paired with EFFECT_RANGES by index: the order here must match that table, and a range added
    // there needs its field here.
    double* fields[] = {&limited.saturation, &limited.noise, &limited.contrast, &limited.brightness,
                        &limited.bloom,      &limited.red,   &limited.green,    &limited.blue};
    for (std::size_t i = 0; i < EFFECT_RANGES.size(); ++i) {
        *fields[i] = std::clamp(*fields[i], EFFECT_RANGES[i].low, EFFECT_RANGES[i].high);
    }
    return limited;
}

std::vector<fs::path> list_images(const fs::path& folder)
{
    std::vector<fs::path> images;
    std::error_code error;
    // The error_code overload does not throw, so a folder that cannot be checked counts as missing
    // and gives an empty list.
    if (folder.empty() || !fs::exists(folder, error)) {
        return images;
    }
    static const std::vector<std::string> EXTENSIONS = {".gif", ".tif", ".tiff", ".bmp", ".png", ".jpeg", ".jpg"};
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::error_code kind;
        if (!entry.is_regular_file(kind)) {
            continue;
        }
        const std::string name = lower(platform::utf8_of(entry.path().filename()));
        const std::string extension = lower(entry.path().extension().string());
        if (std::find(EXTENSIONS.begin(), EXTENSIONS.end(), extension) != EXTENSIONS.end() && name != "effect-test.png") {
            images.push_back(entry.path());
        }
    }
    // Sorted without regard to ASCII case. Names that differ only in case keep the order in which
    // the directory gave them.
    std::stable_sort(images.begin(), images.end(), [](const fs::path& a, const fs::path& b) {
        return lower(platform::utf8_of(a.filename())) < lower(platform::utf8_of(b.filename()));
    });
    return images;
}

QImage to_rgb(const QImage& image)
{
    if (image.format() == QImage::Format_RGB888) {
        return image.copy();
    }
    // Premultiplied pixels are first turned back into plain colours, so that
    // dropping alpha keeps the colours as stored, without any background.
    const QImage plain = image.hasAlphaChannel() ? image.convertToFormat(QImage::Format_ARGB32) : image;
    return plain.convertToFormat(QImage::Format_RGB888);
}

QImage add_uniform_noise(const QImage& image, double amount)
{
    const double strength = std::min(std::max(amount, 0.0), 100.0) / 100.0;
    QImage result = image.copy();
    cv::Mat out = view(result);
    // A fresh generator for every call: grain differs from render to render.
    std::random_device entropy;
    // Two draws fill the upper and lower half of the 64-bit seed.
    const std::uint64_t seed = (static_cast<std::uint64_t>(entropy()) << 32) ^ entropy();
    for_rows(out.rows, [&](int y) {
        // Each row has its own engine, since one shared between threads would be a data race. The
        // multiplier is odd, so no two rows get the same seed.
        std::mt19937_64 engine(seed + static_cast<std::uint64_t>(y) * 0x9E3779B97F4A7C15ULL);
        std::uniform_real_distribution<float> grain(-32.0f, 32.0f);
        uchar* q = out.ptr<uchar>(y);
        for (int i = 0; i < out.cols * 3; ++i) {
            // Every channel draws its own grain, which makes the noise coloured. An amount of 50
            // shifts a channel by at most 16 levels.
            const float value = static_cast<float>(q[i]) + grain(engine) * static_cast<float>(strength);
            q[i] = static_cast<uchar>(std::clamp(value, 0.0f, 255.0f));
        }
    });
    return result;
}

QImage apply_bloom(const QImage& image, double amount)
{
    const double value = std::min(std::max(amount, 0.0), 100.0);
    // Both limits have a floor: amount 10 still blurs with sigma 5 at opacity 0.25, while 50 gives
    // sigma 20 and about 0.36. Even amount 0 would glow, so the caller skips this step at zero.
    const double sigma = std::min(std::max(value * 0.4, 5.0), 40.0);
    const double opacity = std::min(std::max(value / 140.0, 0.25), 0.75);
    const cv::Mat in = view(image);
    cv::Mat glow;
    // The zero size lets OpenCV derive the kernel from sigma. Replicated borders keep the edges
    // from darkening.
    cv::GaussianBlur(in, glow, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
    QImage result = image.copy();
    cv::Mat out = view(result);
    for_rows(in.rows, [&](int y) {
        const uchar* a = in.ptr<uchar>(y);
        const uchar* b = glow.ptr<uchar>(y);
        uchar* q = out.ptr<uchar>(y);
        for (int i = 0; i < in.cols * 3; ++i) {
            // Screen blending never falls below a[i], so bloom can only brighten. With 100 and a
            // glow of 200 it gives 222, and opacity 0.36 then stores 143.
            const int screened = 255 - ((255 - a[i]) * (255 - b[i])) / 255;
            q[i] = static_cast<uchar>(a[i] + opacity * (screened - a[i]));
        }
    });
    return result;
}

QImage adjust_rgb_channels(const QImage& image, double red, double green, double blue)
{
    // Fractions are dropped toward zero, so 0.9 changes nothing and -3.7 becomes -3.
    const int offsets[3] = {static_cast<int>(std::trunc(red)), static_cast<int>(std::trunc(green)),
                            static_cast<int>(std::trunc(blue))};
    QImage result = image.copy();
    cv::Mat out = view(result);
    for_rows(out.rows, [&](int y) {
        uchar* q = out.ptr<uchar>(y);
        for (int x = 0; x < out.cols; ++x, q += 3) {
            for (int c = 0; c < 3; ++c) {
                q[c] = static_cast<uchar>(std::clamp(q[c] + offsets[c], 0, 255));
            }
        }
    });
    return result;
}

// The order shapes the result: contrast measures its average after brightness and saturation have
// changed the pixels, and the channel offsets also shift the grain and glow. A value of zero skips
// its step.
QImage apply_effects_to_image(const QImage& source, const EffectValues& requested)
{
    const EffectValues v = clamp_effect_values(requested);
    QImage image = to_rgb(source);
    if (v.brightness != 0) {
        image = enhance(image, Base::Black, std::max(0.0, 1.0 + v.brightness / 100.0));
    }
    if (v.saturation != 0) {
        image = enhance(image, Base::Grey, std::max(0.0, 1.0 + v.saturation / 100.0));
    }
    if (v.contrast != 0) {
        image = enhance(image, Base::MeanGrey, std::max(0.0, 1.0 + v.contrast / 100.0));
    }
    if (v.noise > 0) {
        image = add_uniform_noise(image, v.noise);
    }
    if (v.bloom > 0) {
        image = apply_bloom(image, v.bloom);
    }
    if (v.red != 0 || v.green != 0 || v.blue != 0) {
        image = adjust_rgb_channels(image, v.red, v.green, v.blue);
    }
    return image;
}

QImage read_image(const fs::path& path)
{
    QImageReader reader(qt_path(path));
    // Pixels stay as stored; an orientation noted in the file's metadata is not applied.
    reader.setAutoTransform(false);
    QImage image = reader.read();
    if (image.isNull()) {
        throw std::runtime_error("Cannot read the image " + platform::utf8_of(path) + ": " +
                                 reader.errorString().toStdString());
    }
    return image;
}

void write_image(const QImage& image, const fs::path& path)
{
    // ".PNG" becomes "png". A missing extension or a lone dot ends up empty and is refused below,
    // before the target is touched.
    const QByteArray format = QByteArray::fromStdString(lower(path.extension().string()).substr(
        path.extension().empty() ? 0 : 1));
    if (format.isEmpty() || !QImageWriter::supportedImageFormats().contains(format)) {
        throw std::runtime_error("Cannot write " + platform::utf8_of(path) + ": no image encoder for \"" +
                                 path.extension().string() + "\" files.");
    }
    // Written to a temporary file first: a failed write leaves no partial image.
    QSaveFile file(qt_path(path));
    if (!file.open(QIODevice::WriteOnly)) {
        throw std::runtime_error("Cannot write " + platform::utf8_of(path) + ": " + file.errorString().toStdString());
    }
    QImageWriter writer(&file, format);
    if (!writer.write(image)) {
        file.cancelWriting();
        throw std::runtime_error("Cannot write " + platform::utf8_of(path) + ": " + writer.errorString().toStdString());
    }
    // Only the commit puts the new file in place of the target, so its failure has to be reported
    // like a failed write.
    if (!file.commit()) {
        throw std::runtime_error("Cannot write " + platform::utf8_of(path) + ": " + file.errorString().toStdString());
    }
}

void apply_effects(const fs::path& input, const fs::path& output, const EffectValues& values)
{
    // Computed before any folder is made, so an unreadable input leaves no empty output folder
    // behind.
    const QImage result = apply_effects_to_image(read_image(input), values);
    // A bare file name has no parent folder to create.
    if (output.has_parent_path()) {
        fs::create_directories(output.parent_path());
    }
    write_image(result, output);
}

}  // namespace qmr
