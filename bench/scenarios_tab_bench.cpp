// The Scenarios tab's interface-thread costs (offscreen):
// - typing a 500-character prompt into an event panel, one key at a time:
//   every key autosaves the scenario and the settings. The budget is 100 ms
//   of interface-thread time for all 500 keys; the files are written by the
//   tab's writer thread.
// - adding a folder of 500 large pictures: the time the window is held up
//   (the thumbnails are decoded off the interface thread), and the time until
//   every thumbnail is shown.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTest>

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "ui/tabs/scenarios/image_thumb.h"
#include "ui/tabs/scenarios/scenario_event_widget.h"
#include "ui/tabs/scenarios/scenarios_tab.h"
#include "ui/tabs/scenarios/thumbnail_loader.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A fresh application root for each benchmark.
struct Root {
    // The variable has to be set before the layout is reloaded, and the layout reloaded before the
    // folders are made, or they would be made under the previous root.
    Root()
    {
        // The process id keeps parallel runs apart, but benchmarks of one process share this path,
        // so whatever is left there is cleared first.
        path = fs::temp_directory_path() / ("qmr_scenarios_bench_" + std::to_string(::getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
        qputenv("QMR_APP_ROOT", QByteArray::fromStdString(path.string()));
        qmr::reload_layout_for_tests();
        qmr::ensure_resource_dirs();
    }
    // Each benchmark declares its Root first, so this runs last, after the tab and the settings
    // that use the folder are gone.
    ~Root() { fs::remove_all(path); }
    fs::path path;
};

// Checks `done` before it handles any events, and has no time limit: a condition that never comes
// true hangs the benchmark.
void wait_until(const std::function<bool()>& done)
{
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// Makes the pictures once and keeps them for later runs, as the name holds no process id.
fs::path picture_folder(int count, int width, int height)
{
    const fs::path folder = fs::temp_directory_path() /
                            ("qmr_scenarios_bench_pictures_" + std::to_string(count) + "_" + std::to_string(width));
    // The marker is written after the last picture, so a folder left half made by an interrupted
    // run is deleted and made again.
    if (fs::exists(folder / "done")) {
        return folder;
    }
    fs::remove_all(folder);
    fs::create_directories(folder);
    QImage picture(width, height, QImage::Format_RGB32);
    for (int i = 0; i < count; ++i) {
        // 37 shares no factor with 360, so the first 360 pictures all differ in hue; picture 10
        // gets 370 % 360 = 10.
        picture.fill(QColor::fromHsv((i * 37) % 360, 160, 200));
        QPainter painter(&picture);
        painter.setPen(QPen(Qt::white, 40));
        painter.drawEllipse(QRect(width / 4, height / 4, width / 2, height / 2));
        // Painting must end before the image is saved and then filled again for the next picture.
        painter.end();
        // Every fifth picture is a PNG: 0 gives photo_000.png, 1 gives photo_001.jpg, which
        // typing_a_prompt loads by name.
        const QString name = QString("photo_%1.%2").arg(i, 3, 10, QChar('0')).arg(i % 5 == 0 ? "png" : "jpg");
        picture.save(QString::fromStdString((folder / name.toStdString()).string()), nullptr, 85);
    }
    std::ofstream(folder / "done") << "1";
    return folder;
}

void typing_a_prompt(benchmark::State& state)
{
    Root root;
    const fs::path pictures = picture_folder(4, 640, 480);
    qmr::SettingsStore settings;
    auto tab = std::make_unique<qmr::ScenariosTab>(settings);
    tab->resize(1280, 800);
    tab->show();
    wait_until([&] { return tab->workflows_ready(); });
    for (int i = 0; i < state.range(0); ++i) {
        tab->load_organizer_image(QString::fromStdString((pictures / "photo_001.jpg").string()));
    }
    // Loading the same picture again must add a panel each time, or this wait would not end.
    wait_until([&] { return static_cast<int>(tab->event_panels().size()) == state.range(0); });
    // The phrase has 32 characters, so 16 copies make 512, cut to 500.
    const QString prompt = QString("a lighthouse at dusk, slow pan, ").repeated(16).left(500);
    for (auto _ : state) {
        QPlainTextEdit* editor = tab->event_panels().back()->positive_editor();
        // Each round starts from an empty editor with the autosave of the clearing already
        // flushed, so neither counts towards the typing.
        state.PauseTiming();
        editor->clear();
        tab->flush_autosave();
        state.ResumeTiming();
        const auto start = Clock::now();
        for (const QChar character : prompt) {
            QTest::keyClick(editor, character.toLatin1());
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // The time covers all 500 keys, so the 100 ms budget leaves 0.2 ms for a key.
        state.SetIterationTime(seconds);
        state.PauseTiming();
        tab->flush_autosave();
        state.ResumeTiming();
    }
    state.counters["keys"] = 500;
}
// One panel against 30 shows how the cost of a key grows with the scenario.
BENCHMARK(typing_a_prompt)->Arg(1)->Arg(30)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void adding_a_folder_of_large_pictures(benchmark::State& state)
{
    Root root;
    const fs::path pictures = picture_folder(500, 3000, 2000);
    qmr::SettingsStore settings;
    double all_shown = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto tab = std::make_unique<qmr::ScenariosTab>(settings);
        tab->resize(1280, 800);
        tab->show();
        wait_until([&] { return tab->workflows_ready(); });
        state.ResumeTiming();
        const auto start = Clock::now();
        tab->load_organizer_folder(QString::fromStdString(pictures.string()));
        // Taken before any events are processed here, so it measures only how long the call itself
        // blocks.
        const auto held = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(held - start).count());
        state.PauseTiming();
        wait_until([&] { return tab->thumbnail_loader()->idle(); });
        // Counted from the same start, so it includes the time the window was held up.
        all_shown += std::chrono::duration<double>(Clock::now() - start).count();
        tab->new_scenario();
        tab.reset();
        state.ResumeTiming();
    }
    // The mean over the rounds, in seconds, while the benchmark's own time is shown in
    // milliseconds.
    state.counters["all_shown_s"] = all_shown / static_cast<double>(state.iterations());
}
BENCHMARK(adding_a_folder_of_large_pictures)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv)
{
    // Qt picks its platform when QApplication is constructed, so this has to come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
