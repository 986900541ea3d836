// The Organizer's listing of a folder of 300 mixed files (organizer_folders.h)
// and the headless `organizer list --thumbnails`, each as the Part describes
// it and as built:
//
//   list_first_visit/workers:1/remember:0  one ffprobe after another, nothing
//                                          remembered (the Part's listing)
//   list_first_visit/workers:N/remember:1  N files at a time, answers kept
//   list_second_visit                      the unchanged folder again
//   headless_list_thumbnails_second/remember:0|1
//                                          the whole command, run a second
//                                          time, without and with the kept
//                                          answers
//   thumbnails_videos60/workers:N      60 clips of 3 s at 720p without
//                                          thumbnails: each made (durations
//                                          known from the listing), N at a
//                                          time; `first` is the first made
//                                          and `all` the last, in ms;
//                                          `child_cpu` the seconds of
//                                          processor time the ffmpeg runs
//                                          took (steady however busy the
//                                          machine is)
//   picture_24mp/full|fitted               one 24-megapixel PNG to a 150 px
//                                          picture: decoded whole then scaled,
//                                          and through the scaled reading
//
// Each case works in its own application root, so caches start empty.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <QImage>
#include <QTemporaryDir>

#include "core/config/paths.h"
#include "engines/images/fit_picture.h"
#include "engines/jobs/worker_pool.h"
#include "engines/media/process.h"
#include "engines/organizer/organizer.h"
#include "organizer_folders.h"

namespace {

namespace fs = std::filesystem;

// A fresh application root for one case.
class Root {
public:
    Root()
    {
        ::setenv("QMR_APP_ROOT", dir_.path().toUtf8().constData(), 1);
        qmr::reload_layout_for_tests();
    }
    ~Root()
    {
        ::unsetenv("QMR_APP_ROOT");
        qmr::reload_layout_for_tests();
    }
    fs::path path() const { return fs::path(dir_.path().toStdString()); }

private:
    QTemporaryDir dir_;
};

const fs::path& mixed()
{
    static const fs::path folder = qmr::bench::mixed_folder();
    return folder;
}

void list_first_visit(benchmark::State& state)
{
    const fs::path folder = mixed();
    Root root;
    qmr::ListOptions options;
    options.workers = static_cast<int>(state.range(0));
    options.remember_probes = state.range(1) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(qmr::layout().ORGANIZER_CACHE_DIR);
        state.ResumeTiming();
        benchmark::DoNotOptimize(qmr::list_folder(folder, options));
    }
}
BENCHMARK(list_first_visit)
    ->ArgNames({"workers", "remember"})
    ->Args({1, 0})
    ->Args({2, 1})
    ->Args({4, 1})
    ->Args({8, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void list_second_visit(benchmark::State& state)
{
    const fs::path folder = mixed();
    Root root;
    qmr::list_folder(folder);
    for (auto _ : state) {
        benchmark::DoNotOptimize(qmr::list_folder(folder));
    }
}
BENCHMARK(list_second_visit)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void headless_list_thumbnails_second(benchmark::State& state)
{
    const fs::path folder = mixed();
    Root root;
    const std::vector<std::string> command{QMR_EXECUTABLE, "organizer",     "list",
                                           "--folder",     folder.string(), "--thumbnails"};
    qmr::RunOptions options;
    options.timeout_seconds = 3600;
    qmr::run_process(command, options);  // the first time: probes and thumbnails
    const bool remember = state.range(0) != 0;
    for (auto _ : state) {
        if (!remember) {
            state.PauseTiming();
            fs::remove(qmr::probe_file_path(folder));
            state.ResumeTiming();
        }
        qmr::run_process(command, options);
    }
}
BENCHMARK(headless_list_thumbnails_second)
    ->ArgName("remember")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// Processor seconds of the ended child processes so far.
double child_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void thumbnails_videos60(benchmark::State& state)
{
    const fs::path folder = qmr::bench::videos_folder();
    Root root;
    std::vector<std::pair<fs::path, std::optional<double>>> videos;
    for (const qmr::ListedFile& item : qmr::list_folder(folder)) {
        if (item.file.is_video()) {
            videos.emplace_back(item.file.path,
                                item.video ? std::optional<double>(item.video->duration) : std::nullopt);
        }
    }
    const int workers = state.range(0) > 0 ? static_cast<int>(state.range(0)) : qmr::machine_threads();
    double first_total = 0;
    double all_total = 0;
    double cpu_total = 0;
    for (auto _ : state) {
        fs::remove_all(qmr::layout().ORGANIZER_CACHE_DIR);
        const double cpu_before = child_cpu_seconds();
        std::atomic<double> first{0};
        const auto start = std::chrono::steady_clock::now();
        const auto elapsed = [start] {
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        };
        qmr::run_on_workers({videos.size(), workers, "bench"}, [&](std::size_t i, const qmr::CancelFlag& stop) {
            qmr::generate_video_thumbnail(videos[i].first, &stop, videos[i].second);
            double none = 0;
            first.compare_exchange_strong(none, elapsed());
        });
        const double all = elapsed();
        cpu_total += child_cpu_seconds() - cpu_before;
        first_total += first.load();
        all_total += all;
        state.SetIterationTime(all / 1000.0);
    }
    state.counters["first"] = first_total / static_cast<double>(state.iterations());
    state.counters["all"] = all_total / static_cast<double>(state.iterations());
    state.counters["child_cpu"] = cpu_total / static_cast<double>(state.iterations());
    state.counters["videos"] = static_cast<double>(videos.size());
    state.counters["workers"] = workers;
}
// 0: as many at a time as the machine has cores.
BENCHMARK(thumbnails_videos60)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(0)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

void picture_24mp(benchmark::State& state)
{
    const fs::path picture = mixed() / "render_0001.png";
    const QString path = QString::fromStdString(picture.string());
    for (auto _ : state) {
        if (state.range(0) == 0) {
            QImage whole(path);
            benchmark::DoNotOptimize(whole.scaled(150, 150, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        } else {
            benchmark::DoNotOptimize(qmr::read_picture_fitted(picture, 150, 150));
        }
    }
    state.SetLabel(state.range(0) == 0 ? "full" : "fitted");
}
BENCHMARK(picture_24mp)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
