// Pictures of the 3D OpenPose Kit for a person to look at, taken from the
// real window on a display (a virtual one: scripts/openpose_screenshots.sh):
//
//   qmr_openpose_shots OUT_DIR [POSE_NAME]
//
// Opens the window on the tab, loads the saved pose POSE_NAME (default
// "Dancer") into the editor, and saves the window as tab-openpose_3d.png;
// then generates "All maps" and saves the images side by side as
// openpose-generated-strip.png. Uses the application root of QMR_APP_ROOT.

#include <cstdio>
#include <filesystem>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include "core/config/paths.h"
#include "core/config/resources.h"
#include "core/config/settings.h"
#include "core/logs/logging_setup.h"
#include "ui/shell/application.h"
#include "ui/shell/main_window.h"
#include "ui/tabs/openpose_3d/openpose_3d_tab.h"
#include "ui/widgets/theme.h"

namespace {

// Runs the event loop until `signal` of `sender` fires or `ms` pass.
template <typename Sender, typename Signal>
bool wait_for(Sender* sender, Signal signal, int ms)
{
    QEventLoop loop;
    bool fired = false;
    QObject::connect(sender, signal, &loop, [&] {
        fired = true;
        loop.quit();
    });
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return fired;
}

void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR [POSE_NAME]\n", argv[0]);
        return 2;
    }
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    const QString pose = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString("Dancer");
    QDir().mkpath(out);
    qputenv("QMR_LAUNCHED_BY", "openpose_shots");  // no splash in the pictures
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    qmr::Application app(argc, argv);
    qmr::apply_theme(app);
    qmr::ensure_resource_dirs();
    const qmr::LoggingSetup logs = qmr::configure_logging();
    qmr::SettingsStore settings;
    qmr::MainWindow window(settings, logs.logger);
    window.resize(1400, 980);
    window.show();
    window.activate_tab("openpose_3d", false);
    auto* tab = qobject_cast<qmr::OpenPose3DTab*>(window.get_tab("openpose_3d"));
    if (!tab || !tab->editor_view()) {
        std::fprintf(stderr, "the 3D OpenPose Kit tab has no editor view\n");
        return 1;
    }
    if (!wait_for(tab, &qmr::OpenPose3DTab::editor_inspected, 60000)) {
        std::fprintf(stderr, "the editor page did not load; see %s\n", logs.run_log_path.c_str());
        return 1;
    }
    tab->refresh_saved_poses(pose);
    if (tab->current_saved_pose() != pose) {
        std::fprintf(stderr, "no saved pose %s\n", qPrintable(pose));
        return 1;
    }
    tab->on_load_pose();
    wait_for(tab, &qmr::OpenPose3DTab::editor_work_done, 30000);
    settle(2500);
    const QRect frame = window.frameGeometry();
    QPixmap shot = window.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    shot.save(out + "/tab-openpose_3d.png");

    // Save Pose at the window's smallest size, saying where the pose went.
    window.resize(1280, 900);
    tab->on_save_pose();
    wait_for(tab, &qmr::OpenPose3DTab::editor_work_done, 30000);
    settle(800);
    const QRect saved = window.frameGeometry();
    window.screen()
        ->grabWindow(0, saved.x(), saved.y(), saved.width(), saved.height())
        .save(out + "/tab-openpose_3d-saved.png");

    tab->preset_list()->setCurrentText("All maps");
    tab->on_generate();
    wait_for(tab, &qmr::OpenPose3DTab::editor_work_done, 60000);
    // Saying what the generation wrote.
    settle(800);
    const QRect small = window.frameGeometry();
    window.screen()
        ->grabWindow(0, small.x(), small.y(), small.width(), small.height())
        .save(out + "/tab-openpose_3d-generated.png");
    const std::filesystem::path folder = qmr::ResourceLocator().openpose_3d_output_dir();
    QList<QImage> images;
    for (const char* key : {"pose", "depth", "normal", "canny"}) {
        const std::string name = qmr::openpose_3d::safe_name(pose.toStdString()) + "_" + key + ".png";
        QImage image(QString::fromStdString((folder / name).string()));
        if (image.isNull()) {
            std::fprintf(stderr, "no %s; see %s\n", name.c_str(), logs.run_log_path.c_str());
            return 1;
        }
        image.save(out + "/openpose-generated-" + key + ".png");
        images << image;
    }
    const int gap = 6;
    QImage strip(images.size() * (images[0].width() + gap) - gap, images[0].height(), QImage::Format_RGB32);
    strip.fill(QColor("#222222"));
    QPainter painter(&strip);
    for (int i = 0; i < images.size(); ++i) {
        painter.drawImage(i * (images[0].width() + gap), 0, images[i]);
    }
    painter.end();
    strip.save(out + "/openpose-generated-strip.png");
    std::printf("%s/tab-openpose_3d.png\n%s/openpose-generated-strip.png\n", qPrintable(out), qPrintable(out));
    return 0;
}
