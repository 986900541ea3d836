// Pictures of the window after each tool's job has finished, with the line
// that says what was made and where; of the question asked when the window
// is closed while a job runs; and of a failed ffmpeg run. Takes them from
// the real window on a display (a virtual one: scripts/jobs_screenshots.sh):
//
//   qmr_jobs_snapshot OUT_DIR
//
// Makes its own clips (with ffmpeg) and pictures in the application root of
// QMR_APP_ROOT, hands them to each tab the way the Organizer does, clicks
// the tab's run button and waits for the job to end.

#include <cstdio>
#include <filesystem>
#include <functional>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include "core/config/paths.h"
#include "core/config/resources.h"
#include "core/config/settings.h"
#include "core/logs/logging_setup.h"
#include "engines/base/qt_paths.h"
#include "ui/shell/application.h"
#include "ui/shell/main_window.h"
#include "ui/tabs/cropper/cropper_tab.h"
#include "ui/tabs/encode_merge/encode_merge_tab.h"
#include "ui/tabs/image_effect/image_effect_tab.h"
#include "ui/tabs/settings/settings_tab.h"
#include "ui/tabs/trim_clip/trim_clip_tab.h"
#include "ui/widgets/job_panel.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/widgets.h"

namespace {

namespace fs = std::filesystem;

// Turns the event loop until done() is true or ms milliseconds have passed, and tells which came
// first. The condition is tested before the clock, so work that completes during the last turn
// still counts as done. With done() already true, no event is processed at all.
bool wait_until(const std::function<bool()>& done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) {
            return false;
        }
        // Jobs and widgets live on this thread's events, so a plain sleep here would keep them
        // from moving on. processEvents returns at once when nothing is pending; the short sleep
        // after it keeps the loop from using a whole core.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// The condition is never true, so this runs the event loop for the full time and the false result
// means nothing.
void settle(int ms)
{
    wait_until([] { return false; }, ms);
}

// Makes a test pattern with a 440 Hz tone and blocks until ffmpeg ends. An existing file is
// overwritten (-y). Both sources are endless, so -t alone sets the length.
bool make_clip(const fs::path& path, double seconds, const QString& size)
{
    fs::create_directories(path.parent_path());
    QProcess ffmpeg;
    ffmpeg.start(QString::fromStdString(qmr::ResourceLocator().ffmpeg().string()),
                 {"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=24", "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=44100", "-t", QString::number(seconds), "-pix_fmt", "yuv420p",
                  "-shortest", qmr::qt_path(path)});
    // False when ffmpeg could not start, ran past 60 seconds or ended with an error code. The exit
    // code is read only once the process has finished.
    return ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0;
}

// Draws a vertical gradient with a pale disc on it. hue must lie in 0 to 359: only the lower
// colour, 40 degrees further, is wrapped, so 340 would give 20 at the bottom, and 280 gives 320.
void make_picture(const fs::path& path, int hue)
{
    fs::create_directories(path.parent_path());
    QImage image(480, 320, QImage::Format_RGB32);
    QLinearGradient sky(0, 0, 0, 320);
    sky.setColorAt(0, QColor::fromHsv(hue, 120, 250));
    sky.setColorAt(1, QColor::fromHsv((hue + 40) % 360, 200, 90));
    QPainter painter(&image);
    painter.fillRect(image.rect(), sky);
    painter.setBrush(QColor(250, 230, 160));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPoint(340, 110), 50, 50);
    // The painter has to let go of the image before it is saved.
    painter.end();
    image.save(qmr::qt_path(path));
}

// Holds a reference to the window, which must outlive it, and the folder the pictures go to.
class Shots {
public:
    Shots(qmr::MainWindow& window, QString out) : window_(window), out_(std::move(out)) {}

    // The window as a user sees it, with any box it shows on top.
    void take(const QString& name)
    {
        // Gives pending layout and painting time to reach the screen before it is grabbed.
        settle(400);
        const QRect frame = window_.frameGeometry();
        // Grabs the screen area under the window's frame rather than rendering the widget, so the
        // title bar and a separate message box lying over it are in the picture too.
        QPixmap shot = window_.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
        shot.save(out_ + "/" + name + ".png");
        std::printf("%s/%s.png\n", qPrintable(out_), qPrintable(name));
    }

    // Clicks a tab's run button and waits for its job to end.
    bool run(const QString& tab_id, QPushButton* button = nullptr, int ms = 120000)
    {
        QWidget* tab = window_.get_tab(tab_id);
        auto* panel = tab ? tab->findChild<qmr::JobPanel*>() : nullptr;
        if (!panel) {
            std::fprintf(stderr, "%s has no job panel\n", qPrintable(tab_id));
            return false;
        }
        (button ? button : panel->run_button())->click();
        // Waits on the panel even when another button was clicked. True means only that the panel
        // is idle, so a job that ended in an error gives true as well.
        if (!wait_until([panel] { return !panel->running(); }, ms)) {
            std::fprintf(stderr, "%s did not finish\n", qPrintable(tab_id));
            return false;
        }
        return true;
    }

private:
    qmr::MainWindow& window_;
    QString out_;
};

}  // namespace

// Returns 2 without an output folder, and 1 when the clips could not be made or a counted job had
// no panel or ran out of time.
int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QDir().mkpath(out);
    qputenv("QMR_LAUNCHED_BY", "jobs_snapshot");  // no splash in the pictures
    qmr::Application app(argc, argv);
    qmr::apply_theme(app);
    qmr::ensure_resource_dirs();
    const qmr::LoggingSetup logs = qmr::configure_logging();

    const fs::path work = qmr::layout().APP_ROOT / "work";
    // The chain stops at the first clip that fails. The last one, 60 seconds at 24 frames a
    // second, has 1440 frames, to keep a job busy while the window is being closed.
    bool made = make_clip(work / "merge" / "01_dawn.mp4", 1.5, "640x360") &&
                make_clip(work / "merge" / "02_noon.mp4", 1.5, "640x360") &&
                make_clip(work / "dup" / "walk.mp4", 1.0, "320x240") &&
                make_clip(work / "dup" / "run.mp4", 1.0, "320x240") &&
                make_clip(work / "clips" / "orbit.mp4", 2.0, "640x360") &&
                make_clip(work / "long" / "long.mp4", 60.0, "1280x720");
    if (!made) {
        std::fprintf(stderr, "ffmpeg could not make the clips\n");
        return 1;
    }
    make_picture(work / "photos" / "lake.png", 200);
    make_picture(work / "photos" / "field.png", 90);
    make_picture(work / "photos" / "dune.png", 30);
    make_picture(work / "kit" / "logo.png", 280);
    make_picture(work / "kit" / "mark.png", 140);
    fs::create_directories(work / "broken");
    {
        // Bytes that are no video at all: ffmpeg fails on them.
        QFile junk(qmr::qt_path(work / "broken" / "scene.mp4"));
        // The file is closed and its bytes are flushed at the end of this block, before a tab is
        // given the path.
        junk.open(QIODevice::WriteOnly);
        junk.write(QByteArray(4096, '\x5a'));
    }
    const auto path = [](const fs::path& p) { return qmr::qt_path(p); };

    qmr::SettingsStore settings;
    qmr::MainWindow window(settings, logs.logger);
    window.resize(1280, 900);
    window.show();
    settle(500);
    Shots shots(window, out);
    bool ok = true;

    window.send_organizer_selection("encode_merge", path(work / "merge"), "folder");
    if (auto* merge = qobject_cast<qmr::EncodeMergeTab*>(window.get_tab("encode_merge"))) {
        merge->title_field()->setText("Morning walk");
    }
    // The run stands left of && so that it happens even after an earlier failure; the other way
    // round, one failure would skip all later jobs.
    ok = shots.run("encode_merge") && ok;
    shots.take("done-encode_merge");

    window.send_organizer_selection("duplicate_speed_up", path(work / "dup"), "folder");
    ok = shots.run("duplicate_speed_up") && ok;
    shots.take("done-duplicate_speed_up");

    window.send_organizer_selection("interpolate", path(work / "clips" / "orbit.mp4"), "video");
    settle(1500);
    ok = shots.run("interpolate") && ok;
    shots.take("done-interpolate");

    window.send_organizer_selection("trim_clip", path(work / "clips" / "orbit.mp4"), "video");
    settle(1500);
    if (auto* trim = qobject_cast<qmr::TrimClipTab*>(window.get_tab("trim_clip"))) {
        // This tab's job starts from its own button, passed here in place of the panel's run
        // button.
        ok = shots.run("trim_clip", trim->trim_button()) && ok;
    }
    shots.take("done-trim_clip");

    window.send_organizer_selection("image_effect", path(work / "photos"), "folder");
    settle(1500);
    if (auto* effect = qobject_cast<qmr::ImageEffectTab*>(window.get_tab("image_effect"))) {
        effect->field(0)->setText("40");
        ok = shots.run("image_effect", effect->process_folder_button()) && ok;
    }
    shots.take("done-image_effect_folder");

    window.send_organizer_selection("cropper", path(work / "photos"), "folder");
    settle(800);
    if (auto* cropper = qobject_cast<qmr::CropperTab*>(window.get_tab("cropper"))) {
        // Clicked directly, with no wait on a job panel: the picture follows after the 400 ms that
        // take() gives it.
        cropper->crop_button()->click();
    }
    shots.take("done-cropper");

    window.send_organizer_selection("encode_brand", path(work / "clips" / "orbit.mp4"), "video");
    settle(1000);
    ok = shots.run("encode_brand") && ok;
    shots.take("done-encode_brand");

    window.activate_tab("settings", false);
    if (auto* tab = qobject_cast<qmr::SettingsTab*>(window.get_tab("settings"))) {
        tab->brand_name()->setText("Acme");
        tab->logo_picker()->setText(path(work / "kit" / "logo.png"));
        tab->watermark_picker()->setText(path(work / "kit" / "mark.png"));
        tab->create_button()->click();
    }
    shots.take("done-settings");

    // A failed ffmpeg run: the message, and an empty bar.
    window.send_organizer_selection("encode_merge", path(work / "broken"), "folder");
    // The result is dropped, since this job is meant to fail and must not change the exit code.
    shots.run("encode_merge");
    shots.take("failed-encode_merge");
    window.send_organizer_selection("encode_brand", path(work / "broken" / "scene.mp4"), "video");
    settle(800);
    shots.run("encode_brand");
    shots.take("failed-encode_brand");

    // A long run: the close question, then Keep working, then a Stop.
    window.send_organizer_selection("interpolate", path(work / "long" / "long.mp4"), "video");
    settle(1500);
    QWidget* interpolate = window.get_tab("interpolate");
    auto* panel = interpolate->findChild<qmr::JobPanel*>();
    // Not through run(), which would wait for the end: the job must still be running when the
    // window is closed.
    panel->run_button()->click();
    settle(1500);
    // Set before close(), which does not return while a modal question is open. The timer fires
    // inside the question's own event loop, takes the picture and then answers.
    QTimer::singleShot(800, [&] {
        shots.take("close-question");
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            for (QAbstractButton* button : box->buttons()) {
                // Matched by the exact label: if the wording changes, nothing is clicked and the
                // question stays open.
                if (button->text() == "Keep working") {
                    button->click();
                }
            }
        }
    });
    window.close();
    settle(300);
    shots.take("close-kept-working");
    panel->run_button()->click();  // Stop
    // Waits up to 30 seconds for the stop to take effect; the picture is taken either way.
    wait_until([panel] { return !panel->running(); }, 30000);
    shots.take("stopped-interpolate");
    return ok ? 0 : 1;
}
