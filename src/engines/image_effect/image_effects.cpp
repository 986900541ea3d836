#include "engines/image_effect/image_effects.h"

#include "core/base/text.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>

#include <QImageReader>
#include <QImageWriter>
#include <QSaveFile>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/base/platform.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

QString qt_path(const fs::path& path) { return QString::fromStdString(platform::utf8_of(path)); }

// The raster of an RGB888 picture as an OpenCV matrix over the same memory.
cv::Mat view(QImage& image)
{
    return cv::Mat(image.height(), image.width(), CV_8UC3, image.bits(),
                   static_cast<std::size_t>(image.bytesPerLine()));
}

// Runs `part(begin, end)` over pieces of [0, count), spread over the cores.
// A failure inside a piece is caught at the top of the worker that runs it,
// and the first one is raised again here, on the calling thread, so that the
// caller (a job, a headless command) reports it like any other; nothing
// escapes a pool thread, whatever parallel backend OpenCV was built with.
template <typename Part>
void in_parallel(int count, Part&& part)
{
    std::mutex failure_mutex;
    std::exception_ptr failure;
    cv::parallel_for_(cv::Range(0, count), [&](const cv::Range& range) {
        try {
            part(range.start, range.end);
        } catch (...) {
            std::lock_guard lock(failure_mutex);
            if (!failure) {
                failure = std::current_exception();
            }
        }
    });
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Runs `row(y)` for every row, spread over the cores.
template <typename Row>
void for_rows(int rows, Row&& row)
{
    in_parallel(rows, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            row(y);
        }
    });
}

// ITU-R BT.601 luma, rounded.
inline int luma(const uchar* p) { return (299 * p[0] + 587 * p[1] + 114 * p[2] + 500) / 1000; }

inline uchar blend(double base, double sample, double factor)
{
    const double value = base + factor * (sample - base);
    if (factor > 1.0) {
        return static_cast<uchar>(std::clamp(value, 0.0, 255.0));
    }
    return static_cast<uchar>(value);
}

enum class Base { Black, Grey, MeanGrey };

// The image moved away from (or toward) a base image by `factor`.
void enhance_in_place(QImage& image, Base base, double factor)
{
    cv::Mat samples = view(image);
    // The blend depends only on (base level, sample): one table lookup per
    // sample instead of the arithmetic.
    std::vector<uchar> table(256 * 256);
    for (int level = 0; level < 256; ++level) {
        for (int sample = 0; sample < 256; ++sample) {
            table[static_cast<std::size_t>(level * 256 + sample)] = blend(level, sample, factor);
        }
    }
    int mean = 0;
    if (base == Base::MeanGrey) {
        std::vector<long long> row_sums(static_cast<std::size_t>(samples.rows));
        for_rows(samples.rows, [&](int y) {
            const uchar* p = samples.ptr<uchar>(y);
            long long sum = 0;
            for (int x = 0; x < samples.cols; ++x, p += 3) {
                sum += luma(p);
            }
            row_sums[static_cast<std::size_t>(y)] = sum;
        });
        double sum = 0;
        for (long long row : row_sums) {
            sum += static_cast<double>(row);
        }
        const double pixels = std::max(1.0, static_cast<double>(samples.rows) * samples.cols);
        mean = static_cast<int>(sum / pixels + 0.5);
    }
    for_rows(samples.rows, [&](int y) {
        uchar* q = samples.ptr<uchar>(y);
        for (int x = 0; x < samples.cols; ++x, q += 3) {
            const int level = base == Base::Black ? 0 : base == Base::Grey ? luma(q) : mean;
            const uchar* row = table.data() + level * 256;
            q[0] = row[q[0]];
            q[1] = row[q[1]];
            q[2] = row[q[2]];
        }
    });
}

// A Gaussian blur of standard deviation `sigma`, made of three box blurs
// whose widths give that deviation; each box costs the same whatever its
// width, which keeps wide glows fast on large pictures.
cv::Mat gaussian_glow(const cv::Mat& image, double sigma)
{
    constexpr int PASSES = 3;
    const double ideal = std::sqrt(12.0 * sigma * sigma / PASSES + 1.0);
    int lower_width = static_cast<int>(std::floor(ideal));
    if (lower_width % 2 == 0) {
        --lower_width;
    }
    const int upper_width = lower_width + 2;
    const double wl = lower_width;
    const int lower_count = static_cast<int>(
        std::round((12.0 * sigma * sigma - PASSES * wl * wl - 4.0 * PASSES * wl - 3.0 * PASSES) / (-4.0 * wl - 4.0)));
    cv::Mat glow(image.rows, image.cols, image.type());
    // Bands of rows blur on both cores; each band reads a margin of rows
    // around it so that its edges see the same neighbours as a whole blur.
    int margin = 0;
    for (int pass = 0; pass < PASSES; ++pass) {
        margin += (pass < lower_count ? lower_width : upper_width) / 2;
    }
    // Never more bands than rows: an empty band has nothing to blur.
    const int bands = std::clamp(cv::getNumThreads(), 1, std::max(1, image.rows));
    in_parallel(bands, [&](int first_band, int end_band) {
        for (int band = first_band; band < end_band; ++band) {
            const int top = image.rows * band / bands;
            const int bottom = image.rows * (band + 1) / bands;
            if (bottom <= top) {
                continue;
            }
            const int from = std::max(0, top - margin);
            const int to = std::min(image.rows, bottom + margin);
            cv::Mat part = image.rowRange(from, to).clone();
            for (int pass = 0; pass < PASSES; ++pass) {
                const int width = pass < lower_count ? lower_width : upper_width;
                cv::blur(part, part, cv::Size(width, width), cv::Point(-1, -1), cv::BORDER_REPLICATE);
            }
            cv::Mat target = glow.rowRange(top, bottom);
            part.rowRange(top - from, top - from + (bottom - top)).copyTo(target);
        }
    });
    return glow;
}

}  // namespace

EffectValues clamp_effect_values(const EffectValues& values)
{
    EffectValues limited = values;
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
    if (folder.empty() || !fs::exists(folder, error)) {
        return images;
    }
    static const std::vector<std::string> EXTENSIONS = {".gif", ".tif", ".tiff", ".bmp", ".png", ".jpeg", ".jpg"};
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::error_code kind;
        if (!entry.is_regular_file(kind)) {
            continue;
        }
        const std::string name = lower_ascii(platform::utf8_of(entry.path().filename()));
        const std::string extension = lower_ascii(entry.path().extension().string());
        if (std::find(EXTENSIONS.begin(), EXTENSIONS.end(), extension) != EXTENSIONS.end() &&
            name != "effect-test.png") {
            images.push_back(entry.path());
        }
    }
    std::stable_sort(images.begin(), images.end(), [](const fs::path& a, const fs::path& b) {
        return lower_ascii(platform::utf8_of(a.filename())) < lower_ascii(platform::utf8_of(b.filename()));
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

namespace {

void noise_in_place(QImage& image, double amount)
{
    const double strength = std::min(std::max(amount, 0.0), 100.0) / 100.0;
    cv::Mat out = view(image);
    // A fresh generator for every call: grain differs from render to render.
    std::random_device entropy;
    const std::uint64_t seed = (static_cast<std::uint64_t>(entropy()) << 32) ^ entropy();
    const float scale = static_cast<float>(strength) * 64.0f / 16777216.0f;
    for_rows(out.rows, [&](int y) {
        // xorshift64* per row: uniform 24-bit draws, one per sample, in
        // [-32, 32) after scaling.
        std::uint64_t state = (seed ^ (static_cast<std::uint64_t>(y) + 1) * 0x9E3779B97F4A7C15ULL) | 1;
        uchar* q = out.ptr<uchar>(y);
        for (int i = 0; i < out.cols * 3; ++i) {
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            const auto draw = static_cast<float>((state * 0x2545F4914F6CDD1DULL) >> 40);
            const float value = static_cast<float>(q[i]) + (draw - 8388608.0f) * scale;
            q[i] = static_cast<uchar>(std::clamp(value, 0.0f, 255.0f));
        }
    });
}

void bloom_in_place(QImage& image, double amount)
{
    const double value = std::min(std::max(amount, 0.0), 100.0);
    const double sigma = std::min(std::max(value * 0.4, 5.0), 40.0);
    const double opacity = std::min(std::max(value / 140.0, 0.25), 0.75);
    cv::Mat in = view(image);
    const cv::Mat glow = gaussian_glow(in, sigma);
    cv::Mat& out = in;
    // Screen and blend depend only on (sample, glow): a table of the result.
    std::vector<uchar> table(256 * 256);
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const int screened = 255 - ((255 - a) * (255 - b)) / 255;
            table[static_cast<std::size_t>(a * 256 + b)] = static_cast<uchar>(a + opacity * (screened - a));
        }
    }
    for_rows(in.rows, [&](int y) {
        const uchar* a = in.ptr<uchar>(y);
        const uchar* b = glow.ptr<uchar>(y);
        uchar* q = out.ptr<uchar>(y);
        for (int i = 0; i < in.cols * 3; ++i) {
            q[i] = table[static_cast<std::size_t>(a[i] * 256 + b[i])];
        }
    });
}

void channels_in_place(QImage& image, double red, double green, double blue)
{
    const int offsets[3] = {static_cast<int>(std::trunc(red)), static_cast<int>(std::trunc(green)),
                            static_cast<int>(std::trunc(blue))};
    cv::Mat out = view(image);
    for_rows(out.rows, [&](int y) {
        uchar* q = out.ptr<uchar>(y);
        for (int x = 0; x < out.cols; ++x, q += 3) {
            for (int c = 0; c < 3; ++c) {
                q[c] = static_cast<uchar>(std::clamp(q[c] + offsets[c], 0, 255));
            }
        }
    });
}

}  // namespace

QImage add_uniform_noise(const QImage& image, double amount)
{
    QImage result = image.copy();
    noise_in_place(result, amount);
    return result;
}

QImage apply_bloom(const QImage& image, double amount)
{
    QImage result = image.copy();
    bloom_in_place(result, amount);
    return result;
}

QImage adjust_rgb_channels(const QImage& image, double red, double green, double blue)
{
    QImage result = image.copy();
    channels_in_place(result, red, green, blue);
    return result;
}

namespace {

// The six steps in their order, each only when its value asks for it, on an
// RGB888 picture of our own.
void apply_steps_in_place(QImage& image, const EffectValues& requested)
{
    const EffectValues v = clamp_effect_values(requested);
    if (v.brightness != 0) {
        enhance_in_place(image, Base::Black, std::max(0.0, 1.0 + v.brightness / 100.0));
    }
    if (v.saturation != 0) {
        enhance_in_place(image, Base::Grey, std::max(0.0, 1.0 + v.saturation / 100.0));
    }
    if (v.contrast != 0) {
        enhance_in_place(image, Base::MeanGrey, std::max(0.0, 1.0 + v.contrast / 100.0));
    }
    if (v.noise > 0) {
        noise_in_place(image, v.noise);
    }
    if (v.bloom > 0) {
        bloom_in_place(image, v.bloom);
    }
    if (v.red != 0 || v.green != 0 || v.blue != 0) {
        channels_in_place(image, v.red, v.green, v.blue);
    }
}

}  // namespace

QImage apply_effects_to_image(const QImage& source, const EffectValues& values)
{
    // Every step works on this one private copy, in place.
    QImage image = to_rgb(source);
    apply_steps_in_place(image, values);
    return image;
}

std::string max_image_pixels_text() { return std::to_string(MAX_IMAGE_PIXELS) + " pixels (16384 x 16384)"; }

namespace {

// Bytes per pixel of the widest raster a decoder hands over (16-bit RGBA).
constexpr std::int64_t WIDEST_DECODED_PIXEL = 8;

// Qt refuses to decode into more than its allocation limit (128 MB by
// default, which turns away an everyday 8000 x 6000 photo). The limit is
// raised once so that every picture within MAX_IMAGE_PIXELS decodes in any
// of the decoders' formats; it still stops a decoder whose format cannot
// tell its size up front.
void raise_reader_allocation_limit()
{
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr std::int64_t megabytes = MAX_IMAGE_PIXELS * WIDEST_DECODED_PIXEL / (1024 * 1024);
        QImageReader::setAllocationLimit(static_cast<int>(megabytes));
    });
}

std::runtime_error too_large(const fs::path& path, std::int64_t width, std::int64_t height)
{
    return std::runtime_error("Cannot read the image " + platform::utf8_of(path) + ": it is " + std::to_string(width) +
                              " x " + std::to_string(height) + " pixels, above the limit of " +
                              max_image_pixels_text() + ".");
}

}  // namespace

QImage read_image(const fs::path& path)
{
    raise_reader_allocation_limit();
    QImageReader reader(qt_path(path));
    reader.setAutoTransform(false);
    // The header's size decides before a single pixel is decoded: a small
    // file claiming a huge picture is refused without taking its memory.
    const QSize claimed = reader.size();
    if (claimed.isValid() && static_cast<std::int64_t>(claimed.width()) * claimed.height() > MAX_IMAGE_PIXELS) {
        throw too_large(path, claimed.width(), claimed.height());
    }
    QImage image = reader.read();
    if (image.isNull()) {
        throw std::runtime_error("Cannot read the image " + platform::utf8_of(path) + ": " +
                                 reader.errorString().toStdString());
    }
    if (static_cast<std::int64_t>(image.width()) * image.height() > MAX_IMAGE_PIXELS) {
        throw too_large(path, image.width(), image.height());
    }
    return image;
}

void write_image(const QImage& image, const fs::path& path)
{
    const QByteArray format =
        QByteArray::fromStdString(lower_ascii(path.extension().string()).substr(path.extension().empty() ? 0 : 1));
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
    if (!file.commit()) {
        throw std::runtime_error("Cannot write " + platform::utf8_of(path) + ": " + file.errorString().toStdString());
    }
}

void apply_effects(const fs::path& input, const fs::path& output, const EffectValues& values)
{
    // The decoded file is let go once converted, so a large picture is not
    // held twice while the effects run.
    QImage image = to_rgb(read_image(input));
    apply_steps_in_place(image, values);
    if (output.has_parent_path()) {
        fs::create_directories(output.parent_path());
    }
    write_image(image, output);
}

}  // namespace qmr
