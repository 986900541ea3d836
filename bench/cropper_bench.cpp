// Stepping through a folder of large renders in the Cropper tab: from the key
// press to the next picture drawn on the canvas.
//
//   build/cropper_bench [--benchmark_filter=...]
//
// Four 6000 x 4000 (24 megapixel) PNGs are made in a temporary folder; the
// tab runs offscreen at the window's size. Figures:
// - StepDecodedAhead: Right when the next picture was decoded ahead (the
//   usual case when stepping one by one); goal under 50 ms.
// - JumpNotDecoded: End or Home to a picture nobody decoded yet, until its
//   pixels are drawn.
// - DecodeAndScale: what one step cost when the interface thread decoded and
//   scaled the picture itself.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QTemporaryDir>

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "engines/cropper/decode_ahead.h"
#include "ui/tabs/cropper/crop_canvas.h"
#include "ui/tabs/cropper/cropper_tab.h"
#include "ui/widgets/widgets.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int WIDTH = 6000;
constexpr int HEIGHT = 4000;
constexpr int COUNT = 4;

struct Folder {
    QTemporaryDir dir;
    fs::path images;
    Folder()
    {
        images = fs::path(dir.path().toStdString()) / "renders";
        fs::create_directories(images);
        QImage image(WIDTH, HEIGHT, QImage::Format_RGB32);
        for (int i = 0; i < COUNT; ++i) {
            for (int y = 0; y < HEIGHT; ++y) {
                auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
                for (int x = 0; x < WIDTH; ++x) {
                    line[x] = qRgb((x * 255 / WIDTH + i * 60) % 256, y * 255 / HEIGHT, (x ^ y) & 0xff);
                }
            }
            image.save(QString::fromStdString((images / ("render_" + std::to_string(i) + ".png")).string()));
        }
    }
};

Folder& folder()
{
    static Folder made;
    return made;
}

// The tab on the folder, as a user has it: shown at the window's size.
struct Tab {
    qmr::SettingsStore settings;
    qmr::CropperTab tab{settings};
    Tab()
    {
        tab.resize(1280, 860);
        tab.show();
        tab.folder()->setText(QString::fromStdString(folder().images.string()));
        settle();
    }
    void settle()
    {
        tab.canvas()->decoder()->wait_until_idle(std::chrono::seconds(60));
        QCoreApplication::processEvents();
    }
    void press(Qt::Key key)
    {
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(tab.canvas(), &down);
        QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
        QCoreApplication::sendEvent(tab.canvas(), &up);
    }
};

// Made on first use and let go before the application object.
std::unique_ptr<Tab> made_tab;

Tab& tab()
{
    if (!made_tab) {
        made_tab = std::make_unique<Tab>();
    }
    return *made_tab;
}

void StepDecodedAhead(benchmark::State& state)
{
    Tab& t = tab();
    t.tab.go(0, true);
    t.settle();
    for (auto _ : state) {
        if (t.tab.current_index() == COUNT - 1) {
            t.tab.go(0, true);
            t.settle();
        }
        const auto start = Clock::now();
        t.press(Qt::Key_Right);
        t.tab.canvas()->repaint();
        const auto end = Clock::now();
        if (!t.tab.canvas()->picture_shown()) {
            state.SkipWithError("the next picture was not decoded ahead");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        t.settle();
    }
}
BENCHMARK(StepDecodedAhead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(12);

void JumpNotDecoded(benchmark::State& state)
{
    Tab& t = tab();
    t.tab.go(0, true);
    t.settle();
    for (auto _ : state) {
        const Qt::Key key = t.tab.current_index() == 0 ? Qt::Key_End : Qt::Key_Home;
        const auto start = Clock::now();
        t.press(key);
        while (!t.tab.canvas()->picture_shown()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        }
        t.tab.canvas()->repaint();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        t.settle();
    }
}
BENCHMARK(JumpNotDecoded)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

void DecodeAndScale(benchmark::State& state)
{
    const fs::path path = folder().images / "render_0.png";
    const QSize canvas = tab().tab.canvas()->size();
    for (auto _ : state) {
        benchmark::DoNotOptimize(qmr::decode_for_canvas(path, canvas));
    }
}
BENCHMARK(DecodeAndScale)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir root;
    qputenv("QMR_APP_ROOT", root.path().toUtf8());
    qmr::reload_layout_for_tests();
    qmr::ensure_resource_dirs();
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    made_tab.reset();
    return 0;
}
