// Folder mode retiming one video at a time against one per core: four 3 s
// 480p 16 fps clips to 80 % at 30 fps (motion interpolation, which ffmpeg
// runs on one core). Each run writes into a fresh folder; the ratio of the
// two wall times is the speed-up.
//
//   build/interpolate_bench --benchmark_counters_tabular=true

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "engines/interpolate/interpolate.h"
#include "engines/media/process.h"

namespace {

namespace fs = std::filesystem;

// CPU seconds used by ended child processes (the ffmpeg runs) so far.
double children_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

fs::path clips_dir()
{
    static const fs::path dir = [] {
        const fs::path made = fs::temp_directory_path() / "qmr_interpolate_bench";
        fs::remove_all(made);
        fs::create_directories(made);
        for (int i = 1; i <= 4; ++i) {
            qmr::run_process(
                qmr::ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i",
                                  "testsrc2=size=854x480:rate=16,hue=H=" + std::to_string(i) + "*t", "-f", "lavfi",
                                  "-i", "sine=sample_rate=48000:frequency=" + std::to_string(220 * i), "-t", 3,
                                  "-pix_fmt", "yuv420p", "-c:a", "aac", made / ("clip" + std::to_string(i) + ".mp4")}));
        }
        return made;
    }();
    return dir;
}

void folder_retiming(benchmark::State& state)
{
    const fs::path folder = clips_dir();
    qmr::InterpolateJob job;
    job.mode = qmr::MODE_FOLDER;
    job.path = folder;
    job.speed_percent = 80;
    job.fps = 30;
    job.parallel = static_cast<int>(state.range(0));
    double ffmpeg_cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double cpu_before = children_cpu_seconds();
        const auto started = std::chrono::steady_clock::now();
        qmr::CancelFlag cancel;
        const qmr::JobContext context{cancel, [](const std::string&) {}, [](int, const std::string&) {}};
        const qmr::InterpolateResult result = qmr::run_pipeline(job, context);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ffmpeg_cpu += children_cpu_seconds() - cpu_before;
        state.PauseTiming();
        fs::remove_all(result.folder);
        state.ResumeTiming();
    }
    state.counters["videos_at_once"] = job.parallel == 0 ? std::thread::hardware_concurrency() : job.parallel;
    // The ffmpeg runs' CPU time, and how many cores they kept busy on
    // average: on a machine shared with other work the wall times say less
    // than these.
    state.counters["ffmpeg_cpu_s"] = ffmpeg_cpu / state.iterations();
    state.counters["cores_busy"] = wall > 0 ? ffmpeg_cpu / wall : 0;
}

// 1: one at a time; 0: one per core.
BENCHMARK(folder_retiming)->Arg(1)->Arg(0)->Iterations(1)->Repetitions(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
