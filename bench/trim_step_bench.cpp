// Trim Clip frame stepping on a 1080p clip: the time from a press of a frame
// button to the new frame shown in the preview, measured on the real tab
// (offscreen) with its event loop running.
//
//   build/trim_step_bench [--clip PATH] [benchmark options]
//
// Without --clip it renders a 10 s 1920 x 1080 clip at 25 fps with x264's
// default key frame interval (one key frame every 250 frames), as rendered
// clips usually come. Cases:
//   step_forward/paced   ">" every 120 ms, as a user steps through
//   step_forward/held    ">" every 33 ms, as a held key repeats (or as soon
//                        as the frame is shown, when that takes longer)
//   step_back/paced      "<" every 120 ms
//   jump                 ">>" right after loading: a frame that is not decoded
//                        yet (a seek from the key frame before it)
// Each case reports the median, 95th percentile and worst press-to-frame
// time in milliseconds; QMR_BENCH_SLOW=1 also prints each press that took
// longer than 100 ms.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "engines/media/process.h"
#include "ui/tabs/trim_clip/trim_clip_tab.h"
#include "ui/tabs/trim_clip/trim_range_slider.h"
#include "ui/widgets/widgets.h"

namespace {

using qmr::TrimClipTab;

TrimClipTab* tab = nullptr;

// Runs the event loop until the tab shows `frame` or the time is up; the
// milliseconds since `pressed`, or -1.
double wait_for_frame(int frame, const QElapsedTimer& pressed, int timeout_ms = 120000)
{
    while (tab->shown_frame() != frame) {
        if (pressed.elapsed() > timeout_ms) {
            return -1;
        }
        QEventLoop loop;
        QObject::connect(tab, &TrimClipTab::frame_shown, &loop, &QEventLoop::quit);
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return pressed.nsecsElapsed() / 1e6;
}

void idle(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QEventLoop loop;
        QTimer::singleShot(std::max<qint64>(1, ms - timer.elapsed()), &loop, &QEventLoop::quit);
        loop.exec();
    }
}

// Puts the current frame at `frame` and waits until it is shown.
void settle_at(int frame)
{
    tab->timeline()->setCurrentValue(frame);
    QElapsedTimer timer;
    timer.start();
    wait_for_frame(frame, timer);
    idle(300);
}

void report(benchmark::State& state, std::vector<double> times)
{
    if (times.empty()) {
        return;
    }
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["p95_ms"] = times[std::min(times.size() - 1, times.size() * 95 / 100)];
    state.counters["max_ms"] = times.back();
    state.counters["presses"] = static_cast<double>(times.size());
}

void press_and_measure(benchmark::State& state, QPushButton* button, int step, int pace_ms)
{
    const int last = tab->timeline()->maximum();
    settle_at(step > 0 ? 0 : last);
    std::vector<double> times;
    for (auto _ : state) {
        const int current = tab->timeline()->current_value();
        if ((step > 0 && current >= last) || (step < 0 && current <= 0)) {
            state.PauseTiming();
            settle_at(step > 0 ? 0 : last);
            state.ResumeTiming();
        }
        const int target = tab->timeline()->current_value() + step;
        QElapsedTimer pressed;
        pressed.start();
        button->click();
        const double ms = wait_for_frame(target, pressed);
        if (ms < 0) {
            state.SkipWithError("the frame never came");
            return;
        }
        state.SetIterationTime(ms / 1000.0);
        times.push_back(ms);
        if (ms > 100 && qEnvironmentVariableIsSet("QMR_BENCH_SLOW")) {
            std::fprintf(stderr, "slow: frame %d %.0f ms\n", target, ms);
        }
        // The next press comes `pace_ms` after this one, or once this frame
        // is shown when that took longer.
        if (pace_ms > ms) {
            idle(static_cast<int>(pace_ms - ms));
        }
    }
    report(state, times);
}

void step_forward_paced(benchmark::State& state) { press_and_measure(state, tab->forward_button(), 1, 120); }

void step_forward_held(benchmark::State& state) { press_and_measure(state, tab->forward_button(), 1, 0); }

void step_back_paced(benchmark::State& state) { press_and_measure(state, tab->back_button(), -1, 120); }

void jump(benchmark::State& state)
{
    std::vector<double> times;
    for (auto _ : state) {
        // A fresh load keeps nothing near the last frame.
        state.PauseTiming();
        tab->load_video();
        QElapsedTimer loaded;
        loaded.start();
        wait_for_frame(0, loaded);
        idle(1500);
        state.ResumeTiming();
        const int target = tab->timeline()->maximum();
        QElapsedTimer pressed;
        pressed.start();
        tab->last_button()->click();
        const double ms = wait_for_frame(target, pressed);
        if (ms < 0) {
            state.SkipWithError("the frame never came");
            return;
        }
        state.SetIterationTime(ms / 1000.0);
        times.push_back(ms);
    }
    report(state, times);
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    std::string clip;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--clip") == 0 && i + 1 < argc) {
            clip = argv[++i];
        } else {
            rest.push_back(argv[i]);
        }
    }
    int rest_count = static_cast<int>(rest.size());
    QApplication app(argc, argv);
    QTemporaryDir root;
    qputenv("QMR_APP_ROOT", root.path().toUtf8());
    qmr::reload_layout_for_tests();
    if (clip.empty()) {
        clip = (std::filesystem::path(root.path().toStdString()) / "clip 1080p.mp4").string();
        std::fprintf(stderr, "Rendering a 10 s 1920x1080 clip...\n");
        qmr::run_process(
            qmr::ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-t", 10.0,
                              "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", clip}));
    }

    qmr::ensure_resource_dirs();
    qmr::SettingsStore settings;
    TrimClipTab trim(settings);
    tab = &trim;
    trim.resize(1280, 860);
    trim.show();
    trim.video_picker()->setText(QString::fromStdString(clip));
    trim.load_video();
    if (!trim.info()) {
        std::fprintf(stderr, "cannot load %s\n", clip.c_str());
        return 1;
    }
    std::fprintf(stderr, "%dx%d, %.3f fps, %lld frames\n", trim.info()->width, trim.info()->height, trim.info()->fps,
                 trim.info()->total_frames);
    QElapsedTimer first;
    first.start();
    std::fprintf(stderr, "first frame after loading: %.1f ms\n", wait_for_frame(0, first));

    benchmark::RegisterBenchmark("step_forward/paced", step_forward_paced)->UseManualTime()->Iterations(200);
    benchmark::RegisterBenchmark("step_forward/held", step_forward_held)->UseManualTime()->Iterations(200);
    benchmark::RegisterBenchmark("step_back/paced", step_back_paced)->UseManualTime()->Iterations(100);
    benchmark::RegisterBenchmark("jump", jump)->UseManualTime()->Iterations(6);
    benchmark::Initialize(&rest_count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tab = nullptr;
    return 0;
}
