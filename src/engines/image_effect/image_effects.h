#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <QImage>

#include "engines/images/image_files.h"

namespace qmr {

struct EffectRange {
    const char* key;
    double low;
    double high;
};

// The eight effects in their one order: settings, presets and values all
// follow it.
inline constexpr std::array<EffectRange, 8> EFFECT_RANGES = {{
    {"saturation", -100.0, 100.0},
    {"noise", 0.0, 100.0},
    {"contrast", -10.0, 10.0},
    {"brightness", -10.0, 10.0},
    {"bloom", 0.0, 100.0},
    {"red", -100.0, 100.0},
    {"green", -100.0, 100.0},
    {"blue", -100.0, 100.0},
}};

struct EffectValues {
    double saturation = 0;
    double noise = 0;
    double contrast = 0;
    double brightness = 0;
    double bloom = 0;
    double red = 0;
    double green = 0;
    double blue = 0;
};

// Every value limited to its range.
EffectValues clamp_effect_values(const EffectValues& values);

// The whole pipeline in memory on a copy of the image, as 8-bit RGB.
QImage apply_effects_to_image(const QImage& image, const EffectValues& values);

// Reads a picture (its first frame), applies the effects and writes the
// result in the format its extension names. Throws std::runtime_error with a
// user-facing message when reading or writing fails.
void apply_effects(const std::filesystem::path& input, const std::filesystem::path& output, const EffectValues& values);

// An RGB picture reduced to fit within max_side x max_side with its
// proportions kept (Lanczos filter after an area reduction by a whole
// factor); never enlarged: a picture that fits comes back as a copy.
QImage reduce_to_fit(const QImage& image, int max_side);

// The pixel steps of the pipeline, each on a copy.
QImage add_uniform_noise(const QImage& image, double amount);
QImage apply_bloom(const QImage& image, double amount);
QImage adjust_rgb_channels(const QImage& image, double red, double green, double blue);

// The glow that bloom screens over a picture: a Gaussian of deviation
// `sigma` pixels, made on a reduced copy and read back at full size, in
// whole levels.
QImage bloom_glow(const QImage& image, double sigma);

}  // namespace qmr
