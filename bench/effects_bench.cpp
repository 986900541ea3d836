// The image effects pipeline on a 4096 x 4096 RGB picture: all eight effects
// (bloom 100), and bloom alone. bench/effects_compare.sh runs the same
// pipeline written with Pillow and NumPy side by side.

#include <random>

#include <benchmark/benchmark.h>
#include <QImage>

#include "engines/image_effect/image_effects.h"

namespace {

const QImage& picture()
{
    static const QImage image = [] {
        QImage made(4096, 4096, QImage::Format_RGB888);
        std::mt19937 engine(7);
        for (int y = 0; y < made.height(); ++y) {
            uchar* row = made.scanLine(y);
            for (int x = 0; x < made.width() * 3; ++x) {
                row[x] = static_cast<uchar>((x * 3 + y * 5 + (engine() & 31)) & 255);
            }
        }
        return made;
    }();
    return image;
}

void all_eight_effects(benchmark::State& state)
{
    const qmr::EffectValues values{40, 30, 5, 5, 100, 10, -10, 20};
    for (auto _ : state) {
        benchmark::DoNotOptimize(qmr::apply_effects_to_image(picture(), values));
    }
}
BENCHMARK(all_eight_effects)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void bloom_alone(benchmark::State& state)
{
    qmr::EffectValues values;
    values.bloom = 100;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qmr::apply_effects_to_image(picture(), values));
    }
}
BENCHMARK(bloom_alone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
