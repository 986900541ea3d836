// The image effects pipeline on a 4096 x 4096 RGB picture: all eight effects
// (bloom 100), and bloom alone; the quick preview (the reduced copy of at
// most 500 x 500 with all eight); and the PNG and BMP files of that picture,
// our coders against Qt's. bench/effects_pillow.py runs the same pipeline
// written with Pillow and NumPy side by side, bench/image_files.sh the whole
// command. Every figure carries the process's peak memory so far (peak_MB).

#include <random>

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>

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

const qmr::EffectValues ALL_EIGHT{40, 30, 5, 5, 100, 10, -10, 20};

void peak_memory(benchmark::State& state)
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void all_eight_effects(benchmark::State& state)
{
    picture();  // made before the clock starts
    for (auto _ : state) {
        benchmark::DoNotOptimize(qmr::apply_effects_to_image(picture(), ALL_EIGHT));
    }
    peak_memory(state);
}
BENCHMARK(all_eight_effects)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void bloom_alone(benchmark::State& state)
{
    qmr::EffectValues values;
    values.bloom = 100;
    picture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(qmr::apply_effects_to_image(picture(), values));
    }
    peak_memory(state);
}
BENCHMARK(bloom_alone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// What a slider move renders on the interface thread.
void quick_preview(benchmark::State& state)
{
    static const QImage reduced = qmr::reduce_to_fit(picture(), 500);
    for (auto _ : state) {
        benchmark::DoNotOptimize(qmr::apply_effects_to_image(reduced, ALL_EIGHT));
    }
    peak_memory(state);
}
BENCHMARK(quick_preview)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The graded picture, as a file would get it: grain makes it hard to pack.
const QImage& graded()
{
    static const QImage image = qmr::apply_effects_to_image(picture(), ALL_EIGHT);
    return image;
}

QTemporaryDir& folder()
{
    static QTemporaryDir dir;
    return dir;
}

std::filesystem::path file(const char* name) { return std::filesystem::path(folder().path().toStdString()) / name; }

void png_write_ours(benchmark::State& state)
{
    graded();  // made before the clock starts
    for (auto _ : state) {
        qmr::write_image(graded(), file("ours.png"));
    }
    state.counters["MB"] = static_cast<double>(std::filesystem::file_size(file("ours.png"))) / 1e6;
    peak_memory(state);
}
BENCHMARK(png_write_ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void png_write_qt(benchmark::State& state)
{
    graded();
    for (auto _ : state) {
        QImageWriter writer(QString::fromStdString(file("qt.png").string()), "png");
        writer.write(graded());
    }
    state.counters["MB"] = static_cast<double>(std::filesystem::file_size(file("qt.png"))) / 1e6;
    peak_memory(state);
}
BENCHMARK(png_write_qt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void png_read_ours(benchmark::State& state)
{
    qmr::write_image(graded(), file("read.png"));
    for (auto _ : state) {
        benchmark::DoNotOptimize(qmr::read_rgb_image(file("read.png")));
    }
    peak_memory(state);
}
BENCHMARK(png_read_ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void png_read_qt(benchmark::State& state)
{
    qmr::write_image(graded(), file("read.png"));
    for (auto _ : state) {
        benchmark::DoNotOptimize(qmr::to_rgb(qmr::read_image(file("read.png"))));
    }
    peak_memory(state);
}
BENCHMARK(png_read_qt)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void bmp_round_trip_ours(benchmark::State& state)
{
    qmr::write_image(picture(), file("in.bmp"));
    for (auto _ : state) {
        qmr::write_image(qmr::read_rgb_image(file("in.bmp")), file("out.bmp"));
    }
    peak_memory(state);
}
BENCHMARK(bmp_round_trip_ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
