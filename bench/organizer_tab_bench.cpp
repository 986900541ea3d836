// The Organizer tab on the folders of organizer_folders.h, offscreen in a
// 1280 x 900 window, against what the Part's algorithm does on the interface
// thread. Every case runs once and reports, in milliseconds:
//
//   names       show_folder() returned and the grid was painted once
//   kinds       every kind known (folder_listed)
//   on_screen   every cell on screen shows its picture or thumbnail
//   first       the first video thumbnail shown in the grid
//   thumbnails  every missing video thumbnail made
//   cells       every cell of the folder built
//   stall       the longest time the event loop did not run (a 5 ms timer)
//   child_cpu   seconds of processor time of the ffprobe and ffmpeg runs
//               (steady however busy the machine is)
//
// part_* cases run the Part's steps directly on the interface thread (one
// ffprobe after another, nothing remembered, every picture decoded whole and
// scaled for its cell): the window shows nothing and answers nothing until
// they end, so their time is both `names` and `stall`.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "engines/jobs/jobs.h"
#include "engines/organizer/organizer.h"
#include "organizer_folders.h"
#include "ui/tabs/organizer/organizer_tab.h"
#include "ui/widgets/widgets.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Root {
public:
    Root()
    {
        ::setenv("QMR_APP_ROOT", dir_.path().toUtf8().constData(), 1);
        qmr::reload_layout_for_tests();
        qmr::ensure_resource_dirs();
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

// The longest gap between two turns of the event loop.
class StallWatch {
public:
    StallWatch()
    {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
        last_ = Clock::now();
        timer_.start();
    }
    double longest_ms()
    {
        longest_ = std::max(longest_, Clock::now() - last_);
        return std::chrono::duration<double, std::milli>(longest_).count();
    }

private:
    QTimer timer_;
    Clock::time_point last_;
    Clock::duration longest_{};
};

double since_ms(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs the event loop until `done` or the time is up; the time taken.
double wait_until(Clock::time_point start, const std::function<bool()>& done, int limit_seconds = 600)
{
    while (!done() && since_ms(start) < limit_seconds * 1000.0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return since_ms(start);
}

struct Window {
    explicit Window(qmr::SettingsStore& settings)
    {
        auto* column = new QVBoxLayout(&host);
        tab = new qmr::OrganizerTab(settings, &host);
        column->addWidget(tab);
        host.resize(1280, 900);
        host.show();
        QCoreApplication::processEvents();
    }
    QWidget host;
    qmr::OrganizerTab* tab;
};

// Processor seconds of the ended child processes so far.
double child_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One showing of a folder, timed.
struct Showing {
    double names = 0, kinds = 0, on_screen = 0, first = 0, thumbnails = 0, cells = 0, stall = 0, child_cpu = 0;
};

Showing show(qmr::OrganizerTab* tab, const fs::path& folder)
{
    bool listed = false;
    const auto connection =
        QObject::connect(tab, &qmr::OrganizerTab::folder_listed, [&listed](const QString&) { listed = true; });
    StallWatch stall;
    Showing shown;
    const double cpu_before = child_cpu_seconds();
    const auto start = Clock::now();
    const auto first =
        QObject::connect(tab, &qmr::OrganizerTab::thumbnail_finished, [&shown, start](const QString&, bool in_grid) {
            if (in_grid && shown.first == 0) {
                shown.first = since_ms(start);
            }
        });
    tab->show_folder(QString::fromStdString(folder.string()));
    tab->repaint();
    shown.names = since_ms(start);
    shown.kinds = wait_until(start, [&] { return listed; });
    shown.on_screen = wait_until(start, [&] { return tab->pictures_missing_on_screen() == 0; });
    shown.cells =
        wait_until(start, [&] { return tab->cell_count() == 0 || tab->cell_frame(tab->cell_count() - 1) != nullptr; });
    shown.thumbnails = wait_until(start, [&] { return !tab->thumbnail_running() && tab->thumbnail_queue().empty(); });
    shown.stall = stall.longest_ms();
    shown.child_cpu = child_cpu_seconds() - cpu_before;
    QObject::disconnect(connection);
    QObject::disconnect(first);
    return shown;
}

void report(benchmark::State& state, const Showing& shown)
{
    state.counters["names"] = shown.names;
    state.counters["kinds"] = shown.kinds;
    state.counters["on_screen"] = shown.on_screen;
    state.counters["first"] = shown.first;
    state.counters["thumbnails"] = shown.thumbnails;
    state.counters["cells"] = shown.cells;
    state.counters["stall"] = shown.stall;
    state.counters["child_cpu"] = shown.child_cpu;
    state.SetIterationTime(std::max({shown.kinds, shown.on_screen, shown.thumbnails, shown.cells}) / 1000.0);
}

// The Part's showing on the interface thread, without the widgets.
double part_showing(const fs::path& folder)
{
    const auto start = Clock::now();
    qmr::ListOptions options;
    options.workers = 1;
    options.remember_probes = false;
    std::vector<qmr::OrganizerFile> files;
    for (const qmr::ListedFile& item : qmr::list_folder(folder, options)) {
        files.push_back(item.file);
    }
    qmr::reconcile_folder_cache(folder, files);
    for (const qmr::OrganizerFile& file : files) {
        if (file.is_image()) {
            benchmark::DoNotOptimize(qmr::load_pixmap_fit(QString::fromStdString(file.path.string()), 150, 150));
        }
    }
    return since_ms(start);
}

void part_mixed300(benchmark::State& state)
{
    const fs::path folder = qmr::bench::mixed_folder();
    Root root;
    for (auto _ : state) {
        const double frozen = part_showing(folder);
        state.counters["names"] = frozen;
        state.counters["stall"] = frozen;
        state.SetIterationTime(frozen / 1000.0);
    }
}
BENCHMARK(part_mixed300)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void tab_mixed300(benchmark::State& state)
{
    const fs::path folder = qmr::bench::mixed_folder();
    Root root;
    const fs::path elsewhere = root.path() / "elsewhere";
    fs::create_directories(elsewhere);
    qmr::SettingsStore settings;
    for (auto _ : state) {
        const int visit = static_cast<int>(state.range(0));
        if (visit == 0) {
            Window window(settings);
            report(state, show(window.tab, folder));
        } else {
            {
                Window window(settings);
                show(window.tab, folder);
                if (visit == 1) {
                    show(window.tab, elsewhere);
                    report(state, show(window.tab, folder));
                    continue;
                }
            }
            Window window(settings);  // another session: only the disk caches
            report(state, show(window.tab, folder));
        }
    }
    state.SetLabel(state.range(0) == 0 ? "first visit" : state.range(0) == 1 ? "second visit" : "next session");
}
BENCHMARK(tab_mixed300)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void part_images5000(benchmark::State& state)
{
    const fs::path folder = qmr::bench::images_folder();
    Root root;
    for (auto _ : state) {
        const double frozen = part_showing(folder);
        state.counters["names"] = frozen;
        state.counters["stall"] = frozen;
        state.SetIterationTime(frozen / 1000.0);
    }
}
BENCHMARK(part_images5000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void tab_images5000(benchmark::State& state)
{
    const fs::path folder = qmr::bench::images_folder();
    Root root;
    qmr::SettingsStore settings;
    for (auto _ : state) {
        Window window(settings);
        report(state, show(window.tab, folder));
    }
}
BENCHMARK(tab_images5000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// 60 clips of 3 s at 720p seen for the first time: every thumbnail is to be
// made. Run under `taskset -c 2,3` for a 2-core machine.
void tab_videos60(benchmark::State& state)
{
    const fs::path folder = qmr::bench::videos_folder();
    for (auto _ : state) {
        Root root;
        qmr::SettingsStore settings;
        Window window(settings);
        report(state, show(window.tab, folder));
    }
}
BENCHMARK(tab_videos60)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qmr::wait_for_running_jobs(std::chrono::seconds(30));
    return 0;
}
