// The branding job's own cost beyond its three ffmpeg runs, on a 10-second
// 1080p clip: each run is timed from its "Running:" line to the progress
// report that follows it; everything else is the job's overhead (probing,
// reading the kit, files).

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "engines/encode_brand/encode_brand.h"
#include "engines/media/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path work_dir()
{
    // The lambda runs on the first call only, so later calls just return the path; -y overwrites
    // what an earlier process left there.
    static const fs::path dir = [] {
        const fs::path made = fs::temp_directory_path() / "qmr_brand_bench";
        fs::create_directories(made / "kit");
        // Both lavfi sources are endless, so -t 10 is what ends this command.
        qmr::run_process(qmr::ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30",
                                           "-f", "lavfi", "-i", "sine=sample_rate=48000", "-t", 10, "-pix_fmt",
                                           "yuv420p", "-c:a", "aac", made / "clip.mp4"}));
        // The "Bench" prefix of the two kit pictures matches the name handed to
        // run_brand_pipeline.
        qmr::run_process(
            qmr::ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=1000x500,format=rgba",
                              "-frames:v", 1, made / "kit" / "Bench_overlogo.png"}));
        qmr::run_process(
            qmr::ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "color=c=white:s=400x100,format=rgba",
                              "-frames:v", 1, made / "kit" / "Bench_watermark.png"}));
        return made;
    }();
    return dir;
}

void brand_job_overhead(benchmark::State& state)
{
    // Called before the clock starts, so making the clip and kit is not counted.
    const fs::path dir = work_dir();
    double overhead_share = 0;
    for (auto _ : state) {
        qmr::CancelFlag cancel;
        Clock::time_point run_started;
        bool in_run = false;
        Clock::duration in_ffmpeg{};
        // Closes the open run. The in_run check makes further reports, or one before the first
        // run, add nothing.
        const auto end_run = [&] {
            if (in_run) {
                in_ffmpeg += Clock::now() - run_started;
                in_run = false;
            }
        };
        // Both callbacks change the same locals by reference without a lock, so they must not
        // overlap.
        const qmr::JobContext context{cancel,
                                      [&](const std::string& line) {
                                          // Matches at the start of the line only. A second such
                                          // line before a progress report would restart the clock
                                          // and lose the time so far.
                                          if (line.rfind("Running: ", 0) == 0) {
                                              run_started = Clock::now();
                                              in_run = true;
                                          }
                                      },
                                      [&](int, const std::string&) { end_run(); }};
        const auto started = Clock::now();
        qmr::run_brand_pipeline({dir / "clip.mp4", "Bench", true, true, false, dir / "kit"}, context);
        const auto total = Clock::now() - started;
        // With 12 s in total and 11.4 s in ffmpeg this gives 0.05, shown as 5 in overhead_pct.
        overhead_share =
            std::chrono::duration<double>(total - in_ffmpeg).count() / std::chrono::duration<double>(total).count();
        state.SetIterationTime(std::chrono::duration<double>(total).count());
        state.counters["ffmpeg_s"] = std::chrono::duration<double>(in_ffmpeg).count();
    }
    state.counters["overhead_pct"] = overhead_share * 100.0;
}
// Each pass overwrites the share and ffmpeg_s, so more iterations would report only the last one.
BENCHMARK(brand_job_overhead)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
