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
//   picture_24mp/full|fitted               one 24-megapixel PNG to a 150 px
//                                          picture: decoded whole then scaled,
//                                          and through the scaled reading
//
// Each case works in its own application root, so caches start empty.

#include <filesystem>

#include <benchmark/benchmark.h>
#include <QImage>
#include <QTemporaryDir>

#include "core/config/paths.h"
#include "engines/images/fit_picture.h"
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
