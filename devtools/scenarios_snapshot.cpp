// Pictures of the Scenarios tab in the main window, without a display: a
// scenario with two image folders and four events (one continuing from the
// last frame of the one above), then the same while it renders on the
// ComfyUI stand-in, and the question asked before an unsaved scenario is
// replaced.
//
//   qmr_scenarios_snapshot STANDIN OUT_DIR [WIDTH HEIGHT]
//
// Uses the application root of QMR_APP_ROOT (give it a fresh folder with the
// built assets copied in, as scripts/screenshot.sh does).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QThread>
#include <QTimer>

#include "core/config/paths.h"
#include "core/config/resources.h"
#include "core/config/settings.h"
#include "core/logs/logger.h"
#include "core/scenarios/scenario.h"
#include "ui/shell/application.h"
#include "ui/shell/main_window.h"
#include "ui/tabs/scenarios/scenario_event_widget.h"
#include "ui/tabs/scenarios/scenarios_tab.h"
#include "ui/widgets/theme.h"

namespace {

namespace fs = std::filesystem;

// Keeps the event loop turning for the given time, so that timers, painting and network replies
// are handled on this thread while it waits. The clock is read only between rounds, each of up to
// 20 ms of events and a 5 ms sleep, so the wait can run slightly over.
void wait_ms(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

fs::path picture(const fs::path& folder, const QString& name, int hue)
{
    fs::create_directories(folder);
    QImage image(640, 420, QImage::Format_RGB32);
    QLinearGradient sky(0, 0, 0, 420);
    sky.setColorAt(0, QColor::fromHsv(hue, 120, 250));
    // The remainder keeps the second hue within 0 to 359, the range fromHsv takes: 300 gives 340,
    // while 340 would give 20 instead of 380.
    sky.setColorAt(1, QColor::fromHsv((hue + 40) % 360, 200, 90));
    QPainter painter(&image);
    painter.fillRect(image.rect(), sky);
    painter.setBrush(QColor(250, 230, 160));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPoint(460, 140), 60, 60);
    painter.setBrush(QColor(20, 24, 40));
    painter.drawRect(0, 320, 640, 100);
    // Painting has to end before the image is saved, as the painter still holds the image until
    // then.
    painter.end();
    const fs::path path = folder / name.toStdString();
    image.save(QString::fromStdString(path.string()));
    return path;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s STANDIN OUT_DIR\n", argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QMR_LAUNCHED_BY", "snapshot");  // no splash in the picture
    qmr::Application app(argc, argv);
    qmr::apply_theme(app);
    qmr::ensure_resource_dirs();
    const fs::path out = argv[2];
    fs::create_directories(out);
    const fs::path root = qmr::layout().APP_ROOT;
    std::ofstream(qmr::layout().DEV_MODE_MARKER_PATH) << "";

    QProcess standin;
    standin.start(argv[1], {"--root", QString::fromStdString((root / "ComfyUI").string()), "--render-seconds", "4"});
    standin.waitForReadyRead(10000);
    const QString port = QString::fromUtf8(standin.readLine()).trimmed().section(' ', 1);

    const fs::path coast = root / "pictures" / "coast";
    const fs::path city = root / "pictures" / "city";
    qmr::ScenarioProject project;
    project.name = "Night walk";
    project.width = 1080;
    project.height = 768;
    project.image_folders = {coast.string(), city.string()};
    const fs::path shipped = qmr::ResourceLocator().comfyui_workflows_dir() / "qmr w22 i2v.json";
    const auto add = [&](const fs::path& image, bool dependent, const char* prompt) {
        qmr::ScenarioEvent event;
        event.id = qmr::new_event_id() + std::to_string(project.events.size());
        event.image_path = dependent ? "" : image.string();
        event.use_previous_last_frame = dependent;
        event.follows = dependent ? qmr::FOLLOWS_EVERYTHING : qmr::SourceFollowing{};
        event.source_event_id = dependent ? project.events.back().id : "";
        event.workflow_path = shipped.string();
        event.positive_prompt = prompt;
        project.events.push_back(event);
    };
    const fs::path harbour = picture(coast, "harbour.png", 200);
    picture(coast, "lighthouse.png", 20);
    const fs::path dunes = picture(coast, "dunes.png", 40);
    const fs::path street = picture(city, "street.png", 260);
    picture(city, "bridge.png", 300);
    add(harbour, false, "boats rocking in the harbour at dusk, slow pan");
    add({}, true, "");
    add(street, false, "rain on a neon street, camera walks forward");
    add(dunes, false, "");
    const fs::path file = qmr::save_scenario(project, qmr::layout().SCENARIOS_DIR / "Night_walk.json");

    qmr::SettingsStore settings;
    settings.set("scenarios", "last_scenario_path", file.string());
    settings.set("settings", "comfyui_api_url", ("http://127.0.0.1:" + port).toStdString());
    qmr::MainWindow window(settings, qmr::Logger());
    const int width = argc >= 5 ? std::atoi(argv[3]) : 1600;
    const int height = argc >= 5 ? std::atoi(argv[4]) : 1000;
    window.resize(width, height);
    window.activate_tab("scenarios", false);
    window.show();
    wait_ms(2500);
    window.grab().save(QString::fromStdString((out / "scenarios-tab.png").string()), "PNG");

    auto* tab = dynamic_cast<qmr::ScenariosTab*>(window.get_tab("scenarios"));
    if (!tab) {
        return 1;
    }
    // Further down: the continuation, showing what it follows, and the next event.
    tab->events_area()->verticalScrollBar()->setValue(tab->event_panels()[1]->y() - 40);
    wait_ms(300);
    window.grab().save(QString::fromStdString((out / "scenarios-tab-events.png").string()), "PNG");
    tab->events_area()->verticalScrollBar()->setValue(0);

    tab->run_button()->click();
    wait_ms(6000);
    window.grab().save(QString::fromStdString((out / "scenarios-run.png").string()), "PNG");
    tab->run_button()->click();  // Stop
    wait_ms(1500);
    // The stopped run at the window's smallest size: status and bar in view.
    window.resize(1280, 900);
    wait_ms(4000);
    window.grab().save(QString::fromStdString((out / "scenarios-stopped.png").string()), "PNG");

    // The same run left to finish: what it made, with Open and Show in folder.
    tab->run_button()->click();
    for (int waited = 0; waited < 180000 && (waited < 1000 || tab->job_running()); waited += 250) {
        wait_ms(250);
    }
    wait_ms(500);
    window.grab().save(QString::fromStdString((out / "scenarios-finished.png").string()), "PNG");

    // An unsaved scenario with work in it, then Load: the question, pictured
    // over the window, answered with Cancel.
    tab->set_dialogs({.ask_replace_draft = [&](QWidget* parent, const QString& question) {
        QMessageBox box(QMessageBox::Question, "Unsaved scenario", question,
                        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, parent);
        box.setDefaultButton(QMessageBox::Save);
        QTimer::singleShot(800, &box, [&] {
            QImage shot = window.grab().toImage();
            QPainter painter(&shot);
            const QPixmap dialog = box.grab();
            // Over the middle of the window, where the dialog opens.
            painter.fillRect(shot.rect(), QColor(0, 0, 0, 90));
            painter.drawPixmap((shot.width() - dialog.width()) / 2, (shot.height() - dialog.height()) / 2, dialog);
            painter.end();
            shot.save(QString::fromStdString((out / "scenarios-draft-question.png").string()), "PNG");
            box.reject();
        });
        box.exec();
        return qmr::DraftChoice::Cancel;
    }});
    tab->new_button()->click();  // the open scenario has its own file: no question
    wait_ms(500);
    tab->name_field()->setText("Harbour at dusk");
    tab->load_organizer_image(QString::fromStdString(harbour.string()));
    wait_ms(1000);
    tab->scenario_picker()->setCurrentIndex(1);
    tab->load_button()->click();
    wait_ms(300);
    standin.terminate();
    standin.waitForFinished(5000);
    return 0;
}
