/*
 * Runs the Duplicate Speed Up tab on small clips made with ffmpeg and reads the outcome from the
 * status line, the progress bar, the names in the folder and the settings file. A run goes on in
 * the background, so tests wait until job_running() is false before they look at its results,
 * while a revert is finished when its click returns. A run numbers the clips and leaves a mapping
 * file beside them, and the revert tests depend on that file. Dialogs are replaced by callbacks,
 * so nothing waits for a user.
 */
#include <algorithm>
#include <filesystem>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "drop_events.h"
#include "engines/jobs/jobs.h"
#include "engines/media/process.h"
#include "tab_test_host.h"
#include "temp_root.h"
#include "ui/tabs/duplicate_speed_up/duplicate_speed_up_tab.h"
#include "ui/widgets/result_line.h"
#include "ui/widgets/video_preview.h"
#include "ui/widgets/widgets.h"
#include "ui_test_main.h"

namespace qmr {

namespace fs = std::filesystem;

class DuplicateSpeedUpTabTest : public QObject {
    Q_OBJECT

private:
    // Owns the window side of a test. init() makes it and cleanup() drops it, so folder() is valid
    // just in between.
    std::unique_ptr<test::TabTestHost> host_;

    DuplicateSpeedUpTab* open_tab() { return host_->open<DuplicateSpeedUpTab>(); }
    fs::path folder() const { return fs::path(host_->root().toStdString()) / "series"; }
    // Makes a test pattern clip at 10 frames per second; the default half second is 5 frames,
    // which keeps a full run short. The folder is created on the way, so a test without clips has
    // to create it itself if it needs one.
    void clip(const std::string& name, double seconds = 0.5, const std::string& size = "64x48")
    {
        fs::create_directories(folder());
        run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=10", "-t",
                                 seconds, "-pix_fmt", "yuv420p", folder() / name}));
    }
    // Returns every name, the mapping file and generated copies included, in sorted order, so a
    // test can state the exact content of the folder.
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder())) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }
    Json section() { return parse_json_text(test::read_text(layout().SETTINGS_PATH))["duplicate_speed_up"]; }
    // Leaves the remaining fields at what the tab started with. Clips should be made before this
    // call, since setting the folder already looks for one to preview.
    DuplicateSpeedUpTab* open_on_folder(int duplicates, int finals)
    {
        DuplicateSpeedUpTab* tab = open_tab();
        tab->folder_picker()->setText(QString::fromStdString(folder().string()));
        // The fields are reached by position: 0 duplicates, 1 speed up, 2 final, 3 final speed,
        // then 4 to 7 for the crop at top, bottom, left and right.
        tab->field(0)->setText(QString::number(duplicates));
        tab->field(2)->setText(QString::number(finals));
        return tab;
    }

private slots:
    void init() { host_ = std::make_unique<test::TabTestHost>(); }
    void cleanup()
    {
        // The host goes first, then up to five seconds are allowed for jobs that are still winding
        // down, so their work does not run into the next test.
        host_.reset();
        wait_for_running_jobs(std::chrono::seconds(5));
    }

    void fields_start_from_the_saved_settings_and_save_whole_numbers()
    {
        ensure_resource_dirs();
        test::write_text(layout().SETTINGS_PATH, R"({"duplicate_speed_up": {"folder_path": "", "duplicates": 4,
            "speed_up": 15, "final": 1, "final_speed": 60, "crop": {"top": 10, "bottom": 5, "left": 0, "right": 20}}})");
        DuplicateSpeedUpTab* tab = open_tab();
        QStringList shown;
        for (int i = 0; i < DuplicateSpeedUpTab::FIELD_COUNT; ++i) {
            shown << tab->field(i)->text();
        }
        // The eight saved numbers all differ from one another except in no way that hides a mix-up
        // of positions, so the list also fixes the field order used by index elsewhere.
        QCOMPARE(shown, QStringList({"4", "15", "1", "60", "10", "5", "0", "20"}));
        // Text that is not a whole number keeps the saved value; in a crop
        // field it saves 0.
        tab->field(0)->setText(" 7 ");
        // Blanks around a number are dropped, and the value is saved as the number 7, not as text.
        tab->field(1)->setText("fast");
        // A minus sign still makes a whole number, so -3 is saved as typed and is not raised to 0.
        tab->field(4)->setText("-3");
        tab->field(6)->setText("1.5");
        const Json saved = section();
        QVERIFY(saved["duplicates"] == Json(7));
        QVERIFY(saved["speed_up"] == Json(15));
        QVERIFY(saved["crop"] == parse_json_text(R"({"top": -3, "bottom": 5, "left": 0, "right": 20})"));
    }

    void the_preview_shows_the_first_clip()
    {
        DuplicateSpeedUpTab* tab = open_tab();
        fs::create_directories(folder());
        tab->folder_picker()->setText(QString::fromStdString(folder().string()));
        QCOMPARE(tab->status_line()->text(), QString("No mp4 files found."));
        clip("b.mp4");
        clip("A.MP4");
        // The clips were added after the folder was set, and the tab is asked outright to look
        // again. A.MP4 is expected first, which also shows that the extension may be in capitals.
        tab->update_preview();
        QCOMPARE(tab->status_line()->text(), QString("Preview: A.MP4"));
        // The status line names the clip before its picture is there. The picture is loaded in the
        // background, so its size can be checked only after this wait.
        QTRY_VERIFY_WITH_TIMEOUT(!tab->preview_loader()->pending(), 20000);
        // A small clip keeps its own size in the large preview.
        QVERIFY(tab->preview()->width() > 64 && tab->preview()->height() > 48);
        QCOMPARE(tab->preview()->pixmap().size(), QSize(64, 48));
    }

    void a_saved_folder_shows_its_preview_at_once()
    {
        clip("a.mp4");
        ensure_resource_dirs();
        test::write_text(layout().SETTINGS_PATH,
                         R"({"duplicate_speed_up": {"folder_path": ")" + folder().string() + R"("}})");
        DuplicateSpeedUpTab* tab = open_tab();
        QCOMPARE(tab->status_line()->text(), QString("Preview: a.mp4"));
        // Checked right after opening: the loading must have been started by the saved folder
        // alone, with no change to the field.
        QVERIFY(tab->preview_loader()->pending());
    }

    void a_run_and_a_revert()
    {
        clip("a.mp4");
        clip("b.mp4");
        DuplicateSpeedUpTab* tab = open_on_folder(1, 1);
        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        QCOMPARE(tab->run_button()->text().trimmed(), QString("Stop"));
        // Revert and the fields are locked during a run, because both could change the folder or
        // the numbers the job is working with.
        QVERIFY(!tab->revert_button()->isEnabled());
        QVERIFY(!tab->field(0)->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), 60000);
        QCOMPARE(tab->status_line()->text(), QString("Duplicate Speed Up complete."));
        QCOMPARE(tab->progress_bar()->value(), 100);
        QCOMPARE(tab->run_button()->text().trimmed(), QString("Duplicate"));
        QVERIFY(tab->revert_button()->isEnabled());
        QCOMPARE(host_->calls(), QStringList({"busy on", "busy off"}));
        // The ten names are the 2 numbered clips, the mapping file and 7 generated files. The same
        // 7 and 2 appear in the revert question below.
        QCOMPARE(names().size(), 10u);
        // The run renamed a.mp4, so the preview has to follow to the new name instead of pointing
        // at a path that no longer exists.
        QVERIFY(tab->preview_loader()->video().endsWith("001_a.mp4"));
        auto* result = tab->findChild<ResultLine*>();
        // Visibility is asked relative to the tab, so the answer does not depend on whether the
        // window itself is on screen.
        QVERIFY(result->isVisibleTo(tab));
        const QString shown = QString::fromStdString(folder().string());
        // The path is escaped because characters such as a dot have a meaning in a pattern. The
        // count is left open but may not be 0.
        QVERIFY2(QRegularExpression("^Saved [1-9][0-9]* files in " + QRegularExpression::escape(shown) + "$")
                     .match(result->text_label()->text())
                     .hasMatch(),
                 qPrintable(result->text_label()->text()));
        QCOMPARE(result->open_url(), QUrl::fromLocalFile(shown));

        // Revert asks first, saying what it is about to do to the folder;
        // a no changes nothing.
        QStringList questions;
        bool answer = false;
        // Both locals are captured by reference: changing answer later changes the reply of the
        // same callback, and questions keeps count of how often it was asked.
        tab->confirm_revert = [&](QWidget*, const QString& question) {
            questions << question;
            return answer;
        };
        QTest::mouseClick(tab->revert_button(), Qt::LeftButton);
        QCOMPARE(questions, QStringList{"Revert will delete 7 generated files and rename 2 numbered clips back to "
                                        "their old names in " +
                                        QString::fromStdString(folder().string()) + ". Revert now?"});
        QCOMPARE(tab->status_line()->text(), QString("Revert cancelled; nothing was changed."));
        QCOMPARE(names().size(), 10u);
        answer = true;
        QTest::mouseClick(tab->revert_button(), Qt::LeftButton);
        QCOMPARE(questions.size(), 2);
        QCOMPARE(tab->status_line()->text(), QString("Revert complete."));
        QVERIFY(!result->isVisibleTo(tab));  // the copies it named are gone
        QCOMPARE(names(), (std::vector<std::string>{"a.mp4", "b.mp4"}));
        QVERIFY(tab->preview_loader()->video().endsWith("/a.mp4"));
        // The first revert used up the mapping file, so this one stops before the question and the
        // count of questions stays at 2.
        QTest::mouseClick(tab->revert_button(), Qt::LeftButton);
        QCOMPARE(tab->status_line()->text(), QString("No mapping file found."));
        QCOMPARE(questions.size(), 2);  // nothing to ask about
    }

    // A revert that cannot go ahead (another run holds the folder) leaves
    // every file as it was and no full bar from the run before under its
    // failure.
    void a_failed_revert_says_why_under_an_empty_bar()
    {
        clip("a.mp4");
        DuplicateSpeedUpTab* tab = open_on_folder(1, 1);
        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), 60000);
        QCOMPARE(tab->progress_bar()->value(), 100);
        const std::vector<std::string> before = names();

        // A flock lock belongs to the open file description, so this separate open conflicts with
        // the tab's own attempt even within one process. It stands in for a second program working
        // on the folder.
        const int other_run = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(other_run >= 0);
        // LOCK_NB returns at once instead of waiting. The lock has to be held across the click,
        // and closing the descriptor afterwards releases it.
        QCOMPARE(::flock(other_run, LOCK_EX | LOCK_NB), 0);
        tab->confirm_revert = [](QWidget*, const QString&) { return true; };
        QTest::mouseClick(tab->revert_button(), Qt::LeftButton);
        ::close(other_run);
        QVERIFY2(tab->status_line()->text().startsWith("Revert failed: Another Duplicate Speed Up run is working in "),
                 qPrintable(tab->status_line()->text()));
        // The bar stood at 100 after the run, so 0 here means the failed revert has set it back.
        QCOMPARE(tab->progress_bar()->value(), 0);
        QCOMPARE(names(), before);
    }

    // The tooltips say before a run that the user's own clips are renamed,
    // and that Revert asks.
    void the_run_says_it_renames_the_originals_in_place()
    {
        DuplicateSpeedUpTab* tab = open_tab();
        // Only a fragment of each tooltip is fixed, which leaves the rest of the wording free to
        // change.
        QVERIFY(tab->run_button()->toolTip().contains("Renames your original clips in place"));
        QVERIFY(tab->revert_button()->toolTip().contains("Asks first"));
    }

    // One clip and one generated file: the question speaks of each in the
    // singular.
    void the_revert_question_counts_single_files()
    {
        fs::create_directories(folder());
        // A revert goes by names and the mapping file, so empty files will do and no run is needed
        // to get this state.
        for (const char* name : {"001_a.mp4", "002_crop_first_001_a.mp4"}) {
            test::write_text(folder() / name, "");
        }
        // Each line holds the old name, a bar and the numbered name. Here 001_a.mp4 goes back to
        // a.mp4, and the other numbered file, which is not in the mapping, counts as generated.
        test::write_text(folder() / "_rename_mapping.txt", "a.mp4|001_a.mp4\n");
        DuplicateSpeedUpTab* tab = open_tab();
        tab->folder_picker()->setText(QString::fromStdString(folder().string()));
        QString asked;
        tab->confirm_revert = [&](QWidget*, const QString& question) {
            asked = question;
            return true;
        };
        tab->on_revert();
        QVERIFY2(asked.startsWith("Revert will delete 1 generated file and rename 1 numbered clip back to its old name "
                                  "in "),
                 qPrintable(asked));
        // The mapping file is gone as well, so the folder looks as it did before any run.
        QCOMPARE(names(), std::vector<std::string>{"a.mp4"});
    }

    void stop_removes_the_runs_files()
    {
        // 20 seconds at 640 x 480 make the first crop last long enough for the stop to arrive in
        // the middle of it. The second clip can stay tiny.
        clip("a.mp4", 20, "640x480");
        clip("b.mp4");
        DuplicateSpeedUpTab* tab = open_on_folder(2, 2);
        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        // The job's own log lines show in the status line (ffmpeg's counters
        // do not): the crop of the 20 s clip has begun.
        QTRY_VERIFY_WITH_TIMEOUT(tab->status_line()->text().startsWith("Cropping 001_a.mp4"), 20000);
        // Gives ffmpeg time to report its progress counters, so their absence from the status line
        // means something.
        QTest::qWait(300);
        QVERIFY(!tab->status_line()->text().contains("frame="));
        // The same button starts and stops, so a second click during the run is the request to
        // stop. The job ends a little later, hence the wait that follows.
        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        QCOMPARE(tab->status_line()->text(), QString("Stop requested."));
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), 20000);
        QCOMPARE(tab->status_line()->text(),
                 QString("Stopped; the copies this run had made were removed. The numbered clips stay; Revert "
                         "undoes the numbering."));
        QCOMPARE(tab->progress_bar()->value(), 0);
        // The numbering is done before the first crop and is not undone by a stop. The mapping
        // file must stay with the numbered clips, because a later Revert reads the old names from
        // it.
        QCOMPARE(names(), (std::vector<std::string>{"001_a.mp4", "002_b.mp4", "_rename_mapping.txt"}));
    }

    void a_failure_says_why()
    {
        // The folder exists but holds no clip, so the failure is about the missing files and not
        // about the folder.
        fs::create_directories(folder());
        DuplicateSpeedUpTab* tab = open_on_folder(1, 1);
        tab->progress_bar()->setValue(100);  // as the last run left it
        tab->on_duplicate();
        // The failure comes from the job and not from the call above, so its text is there only
        // after the job has ended.
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), 20000);
        QCOMPARE(tab->status_line()->text(), QString("Failed: No mp4 files found."));
        QCOMPARE(tab->progress_bar()->value(), 0);
    }

    void organizer_folders_load_only_when_they_exist()
    {
        DuplicateSpeedUpTab* tab = open_tab();
        // A folder that does not exist leaves the field empty, so neither the preview nor the
        // settings are pointed at it.
        tab->load_organizer_folder(QString::fromStdString((folder() / "missing").string()));
        QCOMPARE(tab->folder_picker()->text(), QString());
        clip("a.mp4");
        tab->load_organizer_folder(QString::fromStdString(folder().string()));
        QCOMPARE(tab->folder_picker()->text(), QString::fromStdString(folder().string()));
        QVERIFY(section()["folder_path"] == Json(folder().string()));
        QCOMPARE(tab->status_line()->text(), QString("Preview: a.mp4"));
    }

    void a_dropped_folder_is_the_working_folder_and_browse_starts_there_next()
    {
        clip("a.mp4");
        DuplicateSpeedUpTab* tab = open_tab();
        const QString series = QString::fromStdString(folder().string());
        // The drop is aimed at a widget inside the tab, not at the folder field, so the whole
        // surface has to pass folders on. The result tells whether the drop was accepted.
        QVERIFY(!test::drop_path(tab->status_line(), series + "/a.mp4"));  // a clip is no folder
        QVERIFY(test::drop_path(tab->status_line(), series));
        QCOMPARE(tab->folder_picker()->text(), series);
        QVERIFY(section()["folder_path"] == Json(folder().string()));
        QCOMPARE(tab->status_line()->text(), QString("Preview: a.mp4"));

        // Browse starts in the folder of the field; after a choice with the
        // field then cleared, in the folder chosen.
        QString asked;
        // Replaces the folder dialog: it notes the folder the dialog would have started in and
        // answers with the series folder.
        tab->folder_picker()->choose = [&](QWidget*, const QString&, const QString& start) {
            asked = start;
            return series;
        };
        tab->folder_picker()->browse();
        QCOMPARE(asked, series);
        // With the field empty, the start folder can no longer come from it. The second browse
        // must fall back to the stored "last_browse_folder".
        tab->folder_picker()->setText("");
        tab->folder_picker()->browse();
        QCOMPARE(asked, series);
        QVERIFY(section()["last_browse_folder"] == Json(folder().string()));
    }
};

}  // namespace qmr

// Builds the test program around this class. The .moc file included after it holds the meta-object
// code that Q_OBJECT needs for a class declared in a source file.
QMR_UI_TEST_MAIN(qmr::DuplicateSpeedUpTabTest)
#include "duplicate_speed_up_tab_test.moc"
