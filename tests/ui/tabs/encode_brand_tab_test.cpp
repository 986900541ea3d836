/*
 * Drives the Encode Brand tab the way a user would: fills its fields, clicks its run button, then
 * reads back widgets, the settings file and the output folder. A new host surrounds each test, and
 * the tab is opened from it only after the files and settings that the test needs are in place.
 * Videos and the kit picture are made by ffmpeg while the tests run. A run goes on after the click
 * returns, so its end is awaited with the QTRY macros, which keep the event loop turning.
 */
#include <filesystem>
#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTest>

#include "core/config/paths.h"
#include "core/config/resources.h"
#include "core/config/settings.h"
#include "core/logs/logging_setup.h"
#include "engines/jobs/jobs.h"
#include "engines/media/process.h"
#include "tab_test_host.h"
#include "temp_root.h"
#include "ui/tabs/encode_brand/encode_brand_tab.h"
#include "ui/widgets/result_line.h"
#include "ui/widgets/video_preview.h"
#include "ui/widgets/widgets.h"
#include "ui_test_main.h"

namespace qmr {

namespace fs = std::filesystem;

class EncodeBrandTabTest : public QObject {
    Q_OBJECT

private:
    // Lives from init() to cleanup(), which Qt Test also calls around each data row, so rows share
    // no tab.
    std::unique_ptr<test::TabTestHost> host_;

    EncodeBrandTab* open_tab() { return host_->open<EncodeBrandTab>(); }
    fs::path root() const { return fs::path(host_->root().toStdString()); }
    // Writes a moving test pattern into the host's root: at 10 frames a second, 1 second gives 10
    // frames and 40 seconds give 400. yuv420p halves the colour planes both ways, so the size has
    // to stay even.
    fs::path clip(const std::string& name, double seconds)
    {
        const fs::path path = root() / name;
        run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t",
                                 seconds, "-pix_fmt", "yuv420p", path}));
        return path;
    }
    // Makes the kit "Acme": the part of the file name before "_overlogo" is what the brand list
    // shows. The kit has no watermark picture.
    void make_kit()
    {
        // ffmpeg does not create a missing output folder.
        fs::create_directories(ResourceLocator().overlays_dir());
        // The color source has no end of its own; "-frames:v 1" stops it after a single picture.
        run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=100x40,format=rgba",
                                 "-frames:v", 1, ResourceLocator().overlays_dir() / "Acme_overlogo.png"}));
    }
    // Parses the file on disk at each call, so a check on it passes only once an edit has really
    // been written.
    Json section() { return parse_json_text(test::read_text(layout().SETTINGS_PATH))["encode_brand"]; }

private slots:
    void init() { host_ = std::make_unique<test::TabTestHost>(); }
    void cleanup()
    {
        // The host goes first, and only then are jobs still running given up to 5 seconds to end.
        host_.reset();
        wait_for_running_jobs(std::chrono::seconds(5));
    }

    void controls_start_from_the_saved_settings()
    {
        // Without this kit the saved brand "Acme" would not be in the list to be shown.
        make_kit();
        ensure_resource_dirs();
        test::write_text(layout().SETTINGS_PATH, R"({"encode_brand": {"video_path": "/v/a.mp4", "brand": "Acme",
            "include_logo": false, "include_watermark": true, "is_3d": true}})");
        EncodeBrandTab* tab = open_tab();
        QCOMPARE(tab->video_picker()->text(), QString("/v/a.mp4"));
        QCOMPARE(tab->brand_list()->currentText(), QString("Acme"));
        QVERIFY(!tab->logo_switch()->isChecked());
        QVERIFY(tab->watermark_switch()->isChecked());
        QVERIFY(tab->side_by_side_switch()->isChecked());
        // Acme and the built-in larkmoor, which needs no file in the overlays folder.
        QCOMPARE(tab->brand_list()->count(), 2);
        tab->logo_switch()->setChecked(true);
        // Comparing the dumped text also checks the key order, and that changing one switch leaves
        // the other four values as they were.
        QVERIFY(
            section().dump() ==
            R"({"video_path":"/v/a.mp4","brand":"Acme","include_logo":true,"include_watermark":true,"is_3d":true})");
    }

    // Kit files are named only: the list reads names, not pictures.
    void the_kit_list_is_read_again_when_the_tab_is_shown_data()
    {
        // "before" and "after" name the files in the overlays folder when the tab opens and when
        // it is shown again; "listed" and "current" are what the list must then hold.
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QString>("current");
        QTest::newRow("a kit made meanwhile appears") << QStringList{} << "larkmoor" << QStringList{"Acme_overlogo.png"}
                                                      << QStringList{"Acme", "larkmoor"} << "larkmoor";
        // A watermark picture alone is enough to make a kit.
        QTest::newRow("the choice stays")
            << QStringList{"Acme_watermark.png"} << "Acme" << QStringList{"Acme_watermark.png", "Zed_overlogo.png"}
            << QStringList{"Acme", "Zed", "larkmoor"} << "Acme";
        // Beta is chosen, but its file is not in "after", so the choice falls to Acme, the first
        // entry.
        QTest::newRow("a kit that went leaves the first")
            << QStringList{"Acme_overlogo.png", "Beta_overlogo.png"} << "Beta" << QStringList{"Acme_overlogo.png"}
            << QStringList{"Acme", "larkmoor"} << "Acme";
    }
    void the_kit_list_is_read_again_when_the_tab_is_shown()
    {
        QFETCH(QStringList, before);
        QFETCH(QString, chosen);
        QFETCH(QStringList, after);
        QFETCH(QStringList, listed);
        QFETCH(QString, current);
        const fs::path overlays = ResourceLocator().overlays_dir();
        for (const QString& name : before) {
            test::write_text(overlays / name.toStdString(), "png");
        }
        EncodeBrandTab* tab = open_tab();
        tab->brand_list()->setCurrentText(chosen);
        // A list that cannot be edited ignores a text it does not hold, so this proves the choice
        // was made before the files change.
        QCOMPARE(tab->brand_list()->currentText(), chosen);
        // The files are swapped while the tab is hidden, so showing it is what has to bring the
        // new list.
        host_->hide_tab();
        fs::remove_all(overlays);
        for (const QString& name : after) {
            test::write_text(overlays / name.toStdString(), "png");
        }
        host_->show_tab();
        QStringList shown;
        for (int i = 0; i < tab->brand_list()->count(); ++i) {
            shown << tab->brand_list()->itemText(i);
        }
        QCOMPARE(shown, listed);
        QCOMPARE(tab->brand_list()->currentText(), current);
        // The settings must follow the list: in the last row Beta has to be replaced by Acme here
        // too, not just on screen.
        QCOMPARE(host_->settings().get_string("encode_brand", "brand", "larkmoor"), current.toStdString());
    }

    void the_preview_shows_the_videos_first_frame()
    {
        const QString video = QString::fromStdString(clip("a.mp4", 1).string());
        EncodeBrandTab* tab = open_tab();
        QCOMPARE(tab->preview()->text(), QString("No preview"));
        tab->video_picker()->setText(video);
        // The load begins within setText. Without this check the wait below could pass at once
        // with no load begun.
        QVERIFY(tab->preview_loader()->pending());
        QTRY_VERIFY_WITH_TIMEOUT(!tab->preview_loader()->pending(), 20000);
        QVERIFY(!tab->preview()->pixmap().isNull());
        // A path with no file must take the old frame away at once, so nothing is awaited here.
        tab->video_picker()->setText(host_->path("gone.mp4"));
        QCOMPARE(tab->preview()->text(), QString("No preview"));
    }

    void organizer_videos_load_only_when_they_exist()
    {
        EncodeBrandTab* tab = open_tab();
        tab->load_organizer_video(host_->path("missing.mp4"));
        QCOMPARE(tab->video_picker()->text(), QString());
        const QString video = QString::fromStdString(clip("a.mp4", 1).string());
        tab->load_organizer_video(video);
        QCOMPARE(tab->video_picker()->text(), video);
        QVERIFY(section()["video_path"] == Json(video.toStdString()));
    }

    void a_run_locks_the_window_and_reports_completion()
    {
        EncodeBrandTab* tab = open_tab();
        tab->video_picker()->setText(QString::fromStdString(clip("run me.mp4", 1).string()));
        // No kit is made in this test, so both overlays are switched off.
        tab->logo_switch()->setChecked(false);
        tab->watermark_switch()->setChecked(false);
        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        // These checks follow the click without a wait, so the lock must be in place when the
        // click handler returns. The run button alone stays enabled, because it is now the Stop
        // button.
        QCOMPARE(tab->run_button()->text().trimmed(), QString("Stop"));
        QVERIFY(!tab->video_picker()->edit->isEnabled());
        QVERIFY(!host_->tab_button()->isEnabled());
        QVERIFY(tab->run_button()->isEnabled());
        QCOMPARE(host_->stop_button(), static_cast<QWidget*>(tab->run_button()));
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), 20000);
        QTRY_VERIFY(tab->status_line()->text().startsWith("Complete: "));
        // The result keeps the clip's name, blank included, in a "Branded" folder beside it.
        const QString expected = QString::fromStdString((root() / "Branded" / "run me.mp4").string());
        QCOMPARE(tab->status_line()->text(), "Complete: " + expected);
        QCOMPARE(tab->progress_bar()->value(), 100);
        auto* result = tab->findChild<ResultLine*>();
        // isVisibleTo asks whether the line would show if the tab did, so the window's own state
        // does not matter.
        QVERIFY(result && result->isVisibleTo(tab));
        QCOMPARE(result->text_label()->text(),
                 "Saved run me.mp4 in " + QString::fromStdString((root() / "Branded").string()));
        QCOMPARE(result->open_url(), QUrl::fromLocalFile(expected));
        QCOMPARE(result->folder_url(), QUrl::fromLocalFile(QString::fromStdString((root() / "Branded").string())));
        QCOMPARE(tab->run_button()->text().trimmed(), QString("Process Video"));
        QVERIFY(tab->video_picker()->edit->isEnabled());
        QVERIFY(host_->tab_button()->isEnabled());
        QCOMPARE(host_->calls(), QStringList({"busy on", "busy off"}));
        QVERIFY(tab->log_panel()->toPlainText().contains("Concatenating and watermarking"));
    }

    void stop_ends_the_run_and_cleans_up()
    {
        make_kit();
        EncodeBrandTab* tab = open_tab();
        // 40 seconds of video give the run enough work to be still going when Stop is clicked.
        const fs::path video = clip("long.mp4", 40);
        tab->video_picker()->setText(QString::fromStdString(video.string()));
        tab->brand_list()->setCurrentText("Acme");
        tab->watermark_switch()->setChecked(false);
        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        // Waiting for this line makes the stop hit a run already at work, not one just begun.
        QTRY_VERIFY_WITH_TIMEOUT(tab->log_panel()->toPlainText().contains("Concatenating and watermarking"), 30000);
        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        QVERIFY(tab->log_panel()->toPlainText().contains("Stop requested."));
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), 20000);
        const QString stopped = "Stopped; the files this run had begun in " +
                                QString::fromStdString((video.parent_path() / "Branded").string()) + " were removed.";
        QCOMPARE(tab->status_line()->text(), stopped);
        // endsWith also proves that nothing is logged between the request and the closing message,
        // or after it.
        QVERIFY(tab->log_panel()->toPlainText().endsWith("Stop requested.\n" + stopped));
        QVERIFY(!tab->log_panel()->toPlainText().contains("ERROR"));
        QCOMPARE(tab->progress_bar()->value(), 0);
        QVERIFY(!tab->findChild<ResultLine*>()->isVisibleTo(tab));
        // is_empty throws for a missing path, so the folder itself must remain while its files are
        // gone.
        QVERIFY(fs::is_empty(video.parent_path() / "Branded"));
        QCOMPARE(tab->run_button()->text().trimmed(), QString("Process Video"));
    }

    void a_bad_video_fails_with_a_message()
    {
        EncodeBrandTab* tab = open_tab();
        tab->video_picker()->setText(host_->path("none.mp4"));
        tab->on_process();
        // The failure is awaited, since it may be reported after on_process() returns.
        QTRY_COMPARE_WITH_TIMEOUT(tab->status_line()->text(), QString("Failed"), 10000);
        // The message alone: its stack text goes to the debug log.
        QCOMPARE(tab->log_panel()->toPlainText(), QString("ERROR: Select a valid video."));
        QCOMPARE(tab->progress_bar()->value(), 0);
    }
};

}  // namespace qmr

// Q_OBJECT in a .cpp file needs the .moc include that follows, or the program does not link.
QMR_UI_TEST_MAIN(qmr::EncodeBrandTabTest)
#include "encode_brand_tab_test.moc"
