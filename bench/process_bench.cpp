// What run_process adds on top of starting a child: `ffmpeg -version` through
// run_process side by side with the same run through a bare QProcess.

#include <benchmark/benchmark.h>

#include <QProcess>
#include <QStringList>

#include "engines/media/process.h"

namespace {

void bare_qprocess_ffmpeg_version(benchmark::State& state)
{
    const QString program = QString::fromStdString(qmr::tool_path("ffmpeg").string());
    for (auto _ : state) {
        QProcess process;
        process.start(program, {"-version"});
        process.waitForFinished(-1);
        benchmark::DoNotOptimize(process.readAllStandardOutput());
        benchmark::DoNotOptimize(process.readAllStandardError());
    }
}
BENCHMARK(bare_qprocess_ffmpeg_version)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void run_process_ffmpeg_version(benchmark::State& state)
{
    const auto args = qmr::ffmpeg_args({"-version"});
    for (auto _ : state) {
        benchmark::DoNotOptimize(qmr::run_process(args));
    }
}
BENCHMARK(run_process_ffmpeg_version)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
