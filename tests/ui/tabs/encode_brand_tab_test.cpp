#include <filesystem>
#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "core/logs/logging_setup.h"
#include "core/config/paths.h"
#include "core/config/resources.h"
#include "core/config/settings.h"
#include "engines/media/process.h"
#include "temp_root.h"
#include "ui/shell/main_window.h"
#include "ui/tabs/encode_brand/encode_brand_tab.h"
#include "ui/widgets/widgets.h"
#include "ui_test_main.h"

namespace qmr {

namespace fs = std::filesystem;

class EncodeBrandTabTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<SettingsStore> settings_;
    std::unique_ptr<MainWindow> window_;

    EncodeBrandTab* open_tab()
    {
        settings_ = std::make_unique<SettingsStore>();
        window_ = std::make_unique<MainWindow>(*settings_, Logger());
        window_->activate_tab("encode_brand", false);
        return qobject_cast<EncodeBrandTab*>(window_->get_tab("encode_brand"));
    }
    fs::path clip(const std::string& name, double seconds)
    {
        const fs::path path = fs::path(dir_->path().toStdString()) / name;
        run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t",
                                 seconds, "-pix_fmt", "yuv420p", path}));
        return path;
    }
    void make_kit()
    {
        fs::create_directories(ResourceLocator().overlays_dir());
        run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=100x40,format=rgba",
                                 "-frames:v", 1, ResourceLocator().overlays_dir() / "Acme_overlogo.png"}));
    }
    Json section() { return parse_json_text(test::read_text(layout().SETTINGS_PATH))["encode_brand"]; }

private slots:
    void init()
    {
        dir_ = std::make_unique<QTemporaryDir>();
        qputenv("QMR_APP_ROOT", dir_->path().toUtf8());
        qputenv("QMR_LAUNCHED_BY", "tests");  // no splash
        reload_layout_for_tests();
    }
    void cleanup()
    {
        window_.reset();
        wait_for_running_jobs(std::chrono::seconds(5));
    }

    void controls_start_from_the_saved_settings()
    {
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
        QCOMPARE(tab->brand_list()->count(), 2);
        tab->logo_switch()->setChecked(true);
        QVERIFY(section().dump() == R"({"video_path":"/v/a.mp4","brand":"Acme","include_logo":true,"include_watermark":true,"is_3d":true})");
    }

    void organizer_videos_load_only_when_they_exist()
    {
        EncodeBrandTab* tab = open_tab();
        tab->load_organizer_video(dir_->filePath("missing.mp4"));
        QCOMPARE(tab->video_picker()->text(), QString());
        const QString video = QString::fromStdString(clip("a.mp4", 1).string());
        window_->send_organizer_selection("encode_brand", video, "video");
        QCOMPARE(tab->video_picker()->text(), video);
        QVERIFY(section()["video_path"] == Json(video.toStdString()));
        QCOMPARE(window_->current_tab(), QString("encode_brand"));
    }

    void a_run_locks_the_window_and_reports_completion()
    {
        EncodeBrandTab* tab = open_tab();
        tab->video_picker()->setText(QString::fromStdString(clip("run me.mp4", 1).string()));
        tab->logo_switch()->setChecked(false);
        tab->watermark_switch()->setChecked(false);
        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        QCOMPARE(tab->run_button()->text().trimmed(), QString("Stop"));
        QVERIFY(!tab->video_picker()->edit->isEnabled());
        QVERIFY(!window_->tab_button("settings")->isEnabled());
        QVERIFY(tab->run_button()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), 20000);
        QTRY_VERIFY(tab->status_line()->text().startsWith("Complete: "));
        const QString expected = QString::fromStdString((fs::path(dir_->path().toStdString()) / "Branded" / "run me.mp4").string());
        QCOMPARE(tab->status_line()->text(), "Complete: " + expected);
        QCOMPARE(tab->progress_bar()->value(), 100);
        QCOMPARE(tab->run_button()->text().trimmed(), QString("Process Video"));
        QVERIFY(tab->video_picker()->edit->isEnabled());
        QVERIFY(window_->tab_button("settings")->isEnabled());
        QVERIFY(tab->log_panel()->toPlainText().contains("Concatenating and watermarking"));
    }

    void stop_ends_the_run_and_cleans_up()
    {
        make_kit();
        EncodeBrandTab* tab = open_tab();
        const fs::path video = clip("long.mp4", 40);
        tab->video_picker()->setText(QString::fromStdString(video.string()));
        tab->brand_list()->setCurrentText("Acme");
        tab->watermark_switch()->setChecked(false);
        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(tab->log_panel()->toPlainText().contains("Concatenating and watermarking"), 30000);
        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        QVERIFY(tab->log_panel()->toPlainText().contains("Stop requested."));
        QTRY_COMPARE_WITH_TIMEOUT(tab->status_line()->text(), QString("Failed"), 20000);
        QVERIFY(tab->log_panel()->toPlainText().contains("ERROR: Process cancelled."));
        QTRY_VERIFY(!tab->job_running());
        QVERIFY(fs::is_empty(video.parent_path() / "Branded"));
        QCOMPARE(tab->run_button()->text().trimmed(), QString("Process Video"));
    }

    void a_bad_video_fails_with_a_message()
    {
        EncodeBrandTab* tab = open_tab();
        tab->video_picker()->setText(dir_->filePath("none.mp4"));
        tab->on_process();
        QTRY_COMPARE_WITH_TIMEOUT(tab->status_line()->text(), QString("Failed"), 10000);
        QVERIFY(tab->log_panel()->toPlainText().startsWith("ERROR: Select a valid video.\n\n"));
    }
};

}  // namespace qmr

QMR_UI_TEST_MAIN(qmr::EncodeBrandTabTest)
#include "encode_brand_tab_test.moc"
