// What a throw costs inside the libraries the program loads: an OpenCV error
// and a standard-library throw from Qt's side, caught right away, at a few
// stack depths. Built twice: with the program's throw hook (as quillmore
// runs) and without it, so the hook's own share shows.

#include <benchmark/benchmark.h>

#include <stdexcept>

#include <QString>
#include <opencv2/core.hpp>

namespace {

// Adds stack frames so the hook's stack capture has something to walk.
[[gnu::noinline]] void at_depth(int depth, void (*thrower)())
{
    if (depth <= 0) {
        thrower();
        return;
    }
    at_depth(depth - 1, thrower);
    benchmark::ClobberMemory();
}

void opencv_error()
{
    // Reshaping 5 channels into 3 is refused by OpenCV with cv::Exception.
    cv::Mat image(1, 5, CV_8UC1);
    benchmark::DoNotOptimize(image.reshape(3));
}

void qt_side_error()
{
    // QString::at throws nothing; Qt code that calls into the standard
    // library does, as this does.
    const QString text = QStringLiteral("abc");
    benchmark::DoNotOptimize(text.toStdString().at(10));
}

void throw_and_catch(benchmark::State& state, void (*thrower)())
{
    const int depth = static_cast<int>(state.range(0));
    for (auto _ : state) {
        try {
            at_depth(depth, thrower);
        } catch (const std::exception& error) {
            benchmark::DoNotOptimize(error.what());
        }
    }
}

void opencv_throw(benchmark::State& state)
{
    cv::redirectError([](int, const char*, const char*, const char*, int, void*) { return 0; });
    throw_and_catch(state, opencv_error);
}
BENCHMARK(opencv_throw)->Arg(0)->Arg(20)->Arg(60);

void std_throw_from_qt_code(benchmark::State& state) { throw_and_catch(state, qt_side_error); }
BENCHMARK(std_throw_from_qt_code)->Arg(0)->Arg(20)->Arg(60);

}  // namespace

BENCHMARK_MAIN();
