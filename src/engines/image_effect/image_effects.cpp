#include "engines/image_effect/image_effects.h"

#include "core/base/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>

#include <QColorSpace>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/base/files.h"
#include "core/base/platform.h"
#include "engines/images/parallel.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

using pixels::for_rows;
using pixels::in_parallel;

// The raster of an RGB888 picture as an OpenCV matrix over the same memory.
cv::Mat view(QImage& image)
{
    return cv::Mat(image.height(), image.width(), CV_8UC3, image.bits(),
                   static_cast<std::size_t>(image.bytesPerLine()));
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

// The steps of one render, with what each needs; a step that is off costs
// nothing.
struct Steps {
    std::optional<double> brightness = std::nullopt;  // enhancement factors
    std::optional<double> saturation = std::nullopt;
    std::optional<double> contrast = std::nullopt;
    std::optional<double> noise = std::nullopt;                 // grain amount, 0..100
    std::optional<double> bloom = std::nullopt;                 // glow amount, 0..100
    std::optional<std::array<int, 3>> channels = std::nullopt;  // whole offsets
};

// blend(level, sample) for every pair: one lookup per sample instead of the
// arithmetic, with exactly its results.
std::vector<uchar> blend_table(double factor)
{
    std::vector<uchar> table(256 * 256);
    for (int level = 0; level < 256; ++level) {
        for (int sample = 0; sample < 256; ++sample) {
            table[static_cast<std::size_t>(level * 256 + sample)] = blend(level, sample, factor);
        }
    }
    return table;
}

// The bloom's glow is a Gaussian of 5 to 40 pixels: it is computed on a copy
// reduced by whole blocks and read back by bilinear interpolation, which
// costs a fraction of a full-size blur and stays within a level of it.
struct Glow {
    int factor = 1;           // full-size pixels per reduced pixel, each way
    cv::Mat reduced;          // CV_32FC3, blurred
    std::vector<int> x0, x1;  // per full-size column: the reduced columns to mix
    std::vector<float> fx;    // and the weight of the second
};

// Reduced pixels per Gaussian deviation: enough that the bilinear read-back
// follows the blur closely.
constexpr double GLOW_SAMPLES_PER_SIGMA = 2.5;

Glow make_glow(const cv::Mat& image, double sigma)
{
    Glow glow;
    glow.factor = std::max(1, static_cast<int>(std::floor(sigma / GLOW_SAMPLES_PER_SIGMA)));
    const int k = glow.factor;
    const int width = image.cols;
    const int height = image.rows;
    const int small_width = (width + k - 1) / k;
    const int small_height = (height + k - 1) / k;
    glow.reduced.create(small_height, small_width, CV_32FC3);
    // Block means in floating point: no rounding before the blur.
    for_rows(small_height, [&](int sy) {
        const int top = sy * k;
        const int bottom = std::min(height, top + k);
        float* out = glow.reduced.ptr<float>(sy);
        std::vector<std::uint32_t> sums(static_cast<std::size_t>(small_width) * 3, 0);
        for (int y = top; y < bottom; ++y) {
            const uchar* p = image.ptr<uchar>(y);
            for (int sx = 0; sx < small_width; ++sx) {
                const int end = std::min(width, (sx + 1) * k);
                std::uint32_t r = 0;
                std::uint32_t g = 0;
                std::uint32_t b = 0;
                for (int x = sx * k; x < end; ++x) {
                    r += p[x * 3];
                    g += p[x * 3 + 1];
                    b += p[x * 3 + 2];
                }
                std::uint32_t* at = sums.data() + static_cast<std::size_t>(sx) * 3;
                at[0] += r;
                at[1] += g;
                at[2] += b;
            }
        }
        for (int sx = 0; sx < small_width; ++sx) {
            const int count = (std::min(width, (sx + 1) * k) - sx * k) * (bottom - top);
            for (int c = 0; c < 3; ++c) {
                out[sx * 3 + c] =
                    static_cast<float>(sums[static_cast<std::size_t>(sx) * 3 + c]) / static_cast<float>(count);
            }
        }
    });
    // The block mean and the bilinear read-back blur a little themselves;
    // the reduced blur makes up the rest of the deviation.
    const double own = (k * k - 1) / 12.0 + k * k / 6.0;
    const double reduced_sigma = std::sqrt(std::max(sigma * sigma - own, 0.25)) / k;
    cv::GaussianBlur(glow.reduced, glow.reduced, cv::Size(0, 0), reduced_sigma, reduced_sigma, cv::BORDER_REPLICATE);
    glow.x0.resize(static_cast<std::size_t>(width));
    glow.x1.resize(static_cast<std::size_t>(width));
    glow.fx.resize(static_cast<std::size_t>(width));
    for (int x = 0; x < width; ++x) {
        const double u = (x - (k - 1) / 2.0) / k;
        const int left = static_cast<int>(std::floor(u));
        const double weight = u - left;
        glow.x0[static_cast<std::size_t>(x)] = std::clamp(left, 0, small_width - 1);
        glow.x1[static_cast<std::size_t>(x)] = std::clamp(left + 1, 0, small_width - 1);
        glow.fx[static_cast<std::size_t>(x)] = static_cast<float>(weight);
    }
    return glow;
}

// The glow levels of one full-size row, rounded to whole levels.
void glow_row(const Glow& glow, int y, int width, std::vector<float>& mixed, uchar* levels)
{
    const int k = glow.factor;
    const int small_height = glow.reduced.rows;
    const int small_width = glow.reduced.cols;
    const double v = (y - (k - 1) / 2.0) / k;
    const int top = static_cast<int>(std::floor(v));
    const auto fy = static_cast<float>(v - top);
    const float* a = glow.reduced.ptr<float>(std::clamp(top, 0, small_height - 1));
    const float* b = glow.reduced.ptr<float>(std::clamp(top + 1, 0, small_height - 1));
    mixed.resize(static_cast<std::size_t>(small_width) * 3);
    for (int i = 0; i < small_width * 3; ++i) {
        mixed[static_cast<std::size_t>(i)] = a[i] + fy * (b[i] - a[i]);
    }
    for (int x = 0; x < width; ++x) {
        const float* p = mixed.data() + glow.x0[static_cast<std::size_t>(x)] * 3;
        const float* q = mixed.data() + glow.x1[static_cast<std::size_t>(x)] * 3;
        const float f = glow.fx[static_cast<std::size_t>(x)];
        for (int c = 0; c < 3; ++c) {
            const float value = p[c] + f * (q[c] - p[c]);
            levels[x * 3 + c] = static_cast<uchar>(std::clamp(static_cast<int>(value + 0.5f), 0, 255));
        }
    }
}

// xorshift64* per row: uniform 24-bit draws, one per sample.
struct RowGrain {
    std::uint64_t state;
    RowGrain(std::uint64_t seed, int y)
        : state((seed ^ (static_cast<std::uint64_t>(y) + 1) * 0x9E3779B97F4A7C15ULL) | 1)
    {
    }
    float next()
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return static_cast<float>((state * 0x2545F4914F6CDD1DULL) >> 40);
    }
};

// Runs the steps in their order over an RGB888 picture of our own, in at
// most three passes over the pixels: brightness and colour together (with
// the luma sum that contrast needs), then contrast and grain together, then
// the bloom's blend; the channel offsets ride along with the last pass that
// runs.
void run_steps(QImage& image, const Steps& steps)
{
    cv::Mat pixels = view(image);
    const int width = pixels.cols;
    const int height = pixels.rows;
    const bool second_pass = steps.contrast || steps.noise;
    const bool channels_in_second = steps.channels && !steps.bloom && second_pass;
    const bool channels_in_first = steps.channels && !steps.bloom && !second_pass;

    std::array<std::array<uchar, 256>, 3> offset{};
    for (int c = 0; c < 3; ++c) {
        for (int s = 0; s < 256; ++s) {
            offset[static_cast<std::size_t>(c)][static_cast<std::size_t>(s)] = static_cast<uchar>(
                std::clamp(s + (steps.channels ? (*steps.channels)[static_cast<std::size_t>(c)] : 0), 0, 255));
        }
    }

    // Pass 1: brightness, colour; the luma sum for contrast.
    std::vector<long long> row_sums(static_cast<std::size_t>(height), 0);
    if (steps.brightness || steps.saturation || steps.contrast || channels_in_first) {
        std::array<uchar, 256> brighter{};
        for (int s = 0; s < 256; ++s) {
            brighter[static_cast<std::size_t>(s)] =
                steps.brightness ? blend(0, s, *steps.brightness) : static_cast<uchar>(s);
        }
        const std::vector<uchar> colour = steps.saturation ? blend_table(*steps.saturation) : std::vector<uchar>();
        const bool changes = steps.brightness || steps.saturation || channels_in_first;
        for_rows(height, [&](int y) {
            uchar* q = pixels.ptr<uchar>(y);
            long long sum = 0;
            for (int x = 0; x < width; ++x, q += 3) {
                if (changes) {
                    uchar r = brighter[q[0]];
                    uchar g = brighter[q[1]];
                    uchar b = brighter[q[2]];
                    if (steps.saturation) {
                        const uchar rgb[3] = {r, g, b};
                        const uchar* row = colour.data() + luma(rgb) * 256;
                        r = row[r];
                        g = row[g];
                        b = row[b];
                    }
                    if (channels_in_first) {
                        r = offset[0][r];
                        g = offset[1][g];
                        b = offset[2][b];
                    }
                    q[0] = r;
                    q[1] = g;
                    q[2] = b;
                }
                if (steps.contrast) {
                    sum += luma(q);
                }
            }
            row_sums[static_cast<std::size_t>(y)] = sum;
        });
    }

    // Pass 2: contrast toward the mean luma, then grain.
    if (second_pass) {
        std::array<uchar, 256> contrasted{};
        if (steps.contrast) {
            double sum = 0;
            for (long long row : row_sums) {
                sum += static_cast<double>(row);
            }
            const double count = std::max(1.0, static_cast<double>(height) * width);
            const int mean = static_cast<int>(sum / count + 0.5);
            for (int s = 0; s < 256; ++s) {
                contrasted[static_cast<std::size_t>(s)] = blend(mean, s, *steps.contrast);
            }
        }
        std::uint64_t seed = 0;
        float scale = 0;
        if (steps.noise) {
            // A fresh generator for every call: grain differs from render to
            // render.
            std::random_device entropy;
            seed = (static_cast<std::uint64_t>(entropy()) << 32) ^ entropy();
            const double strength = std::min(std::max(*steps.noise, 0.0), 100.0) / 100.0;
            scale = static_cast<float>(strength) * 64.0f / 16777216.0f;
        }
        for_rows(height, [&](int y) {
            uchar* q = pixels.ptr<uchar>(y);
            RowGrain grain(seed, y);
            for (int i = 0; i < width * 3; ++i) {
                uchar sample = steps.contrast ? contrasted[q[i]] : q[i];
                if (steps.noise) {
                    // A draw in [-32, 32) times the strength, added in
                    // floating point, limited, truncated.
                    const float value = static_cast<float>(sample) + (grain.next() - 8388608.0f) * scale;
                    sample = static_cast<uchar>(std::clamp(value, 0.0f, 255.0f));
                }
                q[i] = channels_in_second ? offset[static_cast<std::size_t>(i % 3)][sample] : sample;
            }
        });
    }

    // Pass 3: screen with the glow, mix by the opacity, offsets.
    if (steps.bloom) {
        const double value = std::min(std::max(*steps.bloom, 0.0), 100.0);
        const double sigma = std::min(std::max(value * 0.4, 5.0), 40.0);
        const double opacity = std::min(std::max(value / 140.0, 0.25), 0.75);
        const Glow glow = make_glow(pixels, sigma);
        // Screen, mix and offset depend only on (sample, glow, channel).
        std::vector<uchar> table(3 * 256 * 256);
        for (int a = 0; a < 256; ++a) {
            for (int b = 0; b < 256; ++b) {
                const int screened = 255 - ((255 - a) * (255 - b)) / 255;
                const auto mixed = static_cast<uchar>(a + opacity * (screened - a));
                for (int c = 0; c < 3; ++c) {
                    table[static_cast<std::size_t>((c * 256 + a) * 256 + b)] =
                        offset[static_cast<std::size_t>(c)][mixed];
                }
            }
        }
        // Row buffers once per piece of rows, not once per row.
        in_parallel(height, [&](int begin, int end) {
            std::vector<float> mixed;
            std::vector<uchar> levels(static_cast<std::size_t>(width) * 3);
            for (int y = begin; y < end; ++y) {
                glow_row(glow, y, width, mixed, levels.data());
                uchar* q = pixels.ptr<uchar>(y);
                for (int x = 0; x < width; ++x, q += 3) {
                    for (int c = 0; c < 3; ++c) {
                        q[c] = table[static_cast<std::size_t>((c * 256 + q[c]) * 256 +
                                                              levels[static_cast<std::size_t>(x * 3 + c)])];
                    }
                }
            }
        });
    }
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

QImage add_uniform_noise(const QImage& image, double amount)
{
    QImage result = to_rgb(image);
    if (amount > 0) {
        run_steps(result, Steps{.noise = amount});
    }
    return result;
}

QImage apply_bloom(const QImage& image, double amount)
{
    QImage result = to_rgb(image);
    if (amount > 0) {
        run_steps(result, Steps{.bloom = amount});
    }
    return result;
}

QImage adjust_rgb_channels(const QImage& image, double red, double green, double blue)
{
    QImage result = to_rgb(image);
    run_steps(result, Steps{.channels = std::array<int, 3>{static_cast<int>(std::trunc(red)),
                                                           static_cast<int>(std::trunc(green)),
                                                           static_cast<int>(std::trunc(blue))}});
    return result;
}

QImage bloom_glow(const QImage& image, double sigma)
{
    QImage source = to_rgb(image);
    const Glow glow = make_glow(view(source), sigma);
    QImage levels = pixels::new_rgb_image(source.width(), source.height());
    for_rows(levels.height(), [&](int y) {
        std::vector<float> mixed;
        glow_row(glow, y, levels.width(), mixed, levels.scanLine(y));
    });
    return levels;
}

namespace {

// The six steps in their order, each only when its value asks for it, on an
// RGB888 picture of our own.
void apply_steps_in_place(QImage& image, const EffectValues& requested)
{
    const EffectValues v = clamp_effect_values(requested);
    Steps steps;
    if (v.brightness != 0) {
        steps.brightness = std::max(0.0, 1.0 + v.brightness / 100.0);
    }
    if (v.saturation != 0) {
        steps.saturation = std::max(0.0, 1.0 + v.saturation / 100.0);
    }
    if (v.contrast != 0) {
        steps.contrast = std::max(0.0, 1.0 + v.contrast / 100.0);
    }
    if (v.noise > 0) {
        steps.noise = v.noise;
    }
    if (v.bloom > 0) {
        steps.bloom = v.bloom;
    }
    if (v.red != 0 || v.green != 0 || v.blue != 0) {
        steps.channels = std::array<int, 3>{static_cast<int>(std::trunc(v.red)), static_cast<int>(std::trunc(v.green)),
                                            static_cast<int>(std::trunc(v.blue))};
    }
    run_steps(image, steps);
}

}  // namespace

QImage apply_effects_to_image(const QImage& source, const EffectValues& values)
{
    // Every step works on this one private copy, in place.
    QImage image = to_rgb(source);
    apply_steps_in_place(image, values);
    return image;
}

QImage reduce_to_fit(const QImage& source, int max_side)
{
    QImage image = to_rgb(source);
    const int width = image.width();
    const int height = image.height();
    if (width <= max_side && height <= max_side) {
        return image;
    }
    const double scale = std::min(static_cast<double>(max_side) / width, static_cast<double>(max_side) / height);
    const int target_width = std::clamp(static_cast<int>(std::lround(width * scale)), 1, max_side);
    const int target_height = std::clamp(static_cast<int>(std::lround(height * scale)), 1, max_side);
    cv::Mat source_view = view(image);
    cv::Mat reduced = source_view;
    // Averaging by a whole factor first leaves the Lanczos filter less than
    // a halving, where its fixed kernel does not alias.
    const int factor = static_cast<int>(std::floor(1.0 / scale));
    if (factor >= 2) {
        cv::resize(source_view, reduced,
                   cv::Size(std::max(target_width, width / factor), std::max(target_height, height / factor)), 0, 0,
                   cv::INTER_AREA);
    }
    QImage result(target_width, target_height, QImage::Format_RGB888);
    cv::Mat target = view(result);
    cv::resize(reduced, target, target.size(), 0, 0, cv::INTER_LANCZOS4);
    return result;
}

void apply_effects(const fs::path& input, const fs::path& output, const EffectValues& values)
{
    // The decoded file is let go once converted, so a large picture is not
    // held twice while the effects run.
    QImage image = read_rgb_image(input);
    apply_steps_in_place(image, values);
    if (output.has_parent_path()) {
        fs::create_directories(output.parent_path());
    }
    write_image(image, output);
}

}  // namespace qmr
