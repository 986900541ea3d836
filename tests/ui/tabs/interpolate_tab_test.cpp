// The Interpolate tab on the test host: linked fields with the examples of
// its design, saved values, the explanation, preview and mosaic, and a run
// with its stop.

#include <filesystem>
#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "engines/jobs/jobs.h"
#include "engines/media/process.h"
#include "tab_test_host.h"
#include "temp_root.h"
#include "ui/tabs/interpolate/interpolate_tab.h"
#include "ui/widgets/result_line.h"
#include "ui/widgets/widgets.h"
#include "ui_test_main.h"

namespace qmr {

namespace fs = std::filesystem;

// Each test drives the real tab inside a fresh host: clip() writes a sample with ffmpeg under the
// host's root, open_on() points the tab at it and waits until it is read, and type_into() edits a
// field as a user would. The checks then compare the field texts, the settings file on disk and,
// for runs, the files made. Reading a sample, filling previews and running a job all go on in the
// background, so tests wait for them with a time limit. Saves are checked straight after an edit
// without waiting, so they must be finished when the edit returns.
class InterpolateTabTest : public QObject {
    Q_OBJECT

private:
    // Made in init() and destroyed in cleanup(), so a tab pointer or path taken from it must not
    // outlive one test.
    std::unique_ptr<test::TabTestHost> host_;

    // Reads host_, so it only works between init() and cleanup().
    fs::path root() const { return fs::path(host_->root().toStdString()); }
    // A clip of the given length, size and rate; odd sizes are written
    // losslessly since 4:2:0 video cannot hold them.
    fs::path clip(const std::string& name, double seconds, const QString& size = "96x64", int rate = 10,
                  bool audio = false)
    {
        const fs::path path = root() / name;
        // Names may hold a subfolder, as in "in/a.mp4", and ffmpeg does not create missing output
        // folders.
        fs::create_directories(path.parent_path());
        // The picture comes from ffmpeg's own test source, so no media file has to be kept with
        // the tests. "-y" overwrites an existing file without asking, which would otherwise block
        // the run.
        std::vector<Arg> args{"-y",
                              "-v",
                              "error",
                              "-f",
                              "lavfi",
                              "-i",
                              "testsrc=size=" + size.toStdString() + ":rate=" + std::to_string(rate)};
        // The sine source is a second input. It must come before the options below, since ffmpeg
        // applies options after the last input to the output file.
        if (audio) {
            args.insert(args.end(), {"-f", "lavfi", "-i", "sine=sample_rate=8000"});
        }
        // Both sources are endless, so this output limit is what ends the clip: 2.0 seconds at
        // rate 12 gives 24 frames.
        args.insert(args.end(), {"-t", seconds});
        // The extension picks the codec: yuv444p keeps colour at full resolution, so 1919x1079 is
        // possible, while any name other than .mkv needs even sides.
        if (path.extension() == ".mkv") {
            args.insert(args.end(), {"-c:v", "ffv1", "-pix_fmt", "yuv444p"});
        } else {
            args.insert(args.end(), {"-pix_fmt", "yuv420p"});
        }
        args.push_back(path);
        run_process(ffmpeg_args(args));
        return path;
    }
    // Parses the file on disk at each call, so the checks see what was really saved and not a
    // value still held in memory.
    Json section() { return parse_json_text(test::read_text(layout().SETTINGS_PATH))["interpolate"]; }
    // The tab with the given source, once its sample has been read.
    InterpolateTab* open_on(const QString& mode, const fs::path& path)
    {
        // The mode is set before the path, so that the path is read under the right mode from the
        // start.
        auto* tab = host_->open<InterpolateTab>();
        tab->source_type()->setCurrentText(mode);
        tab->path_picker()->setText(QString::fromStdString(path.string()));
        // qWaitFor tests its condition first, so this relies on loading_source() being true
        // already when setText() returns. If loading began later, the wait would end at once with
        // no sample read.
        if (!QTest::qWaitFor([&] { return !tab->loading_source(); }, 20000)) {
            // A timeout only warns and the tab is still returned, so the failure shows up in the
            // caller's own checks.
            qWarning("the source was not read");
        }
        return tab;
    }
    // Sends one key at a time, so the linked fields are worked out again after each character:
    // "1:30" passes through "1", "1:" and "1:3" on the way, and none of these may upset the final
    // result.
    static void type_into(QLineEdit* field, const QString& text)
    {
        // With the old text selected, the first key replaces it instead of adding to it.
        field->selectAll();
        QTest::keyClicks(field, text);
    }

private slots:
    // Qt Test calls this before each test function and also before each data row, so rows share no
    // settings or files.
    void init() { host_ = std::make_unique<test::TabTestHost>(); }
    void cleanup()
    {
        // The host goes first and the wait comes after, so that a job still running does not carry
        // on into the next test.
        host_.reset();
        wait_for_running_jobs(std::chrono::seconds(10));
    }

    // Each row edits one field and lists all five texts expected afterwards, so a row also proves
    // which fields must stay as they were.
    void linked_fields_data()
    {
        QTest::addColumn<QString>("clip");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("size");
        QTest::addColumn<bool>("lock");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("typed");
        // duration, speed, width, height and suffix afterwards
        QTest::addColumn<QStringList>("expected");

        // 60 seconds stretched to 1:30 is 60 / 90 = 66.667 percent. The suffix writes the decimal
        // point as "p", since it becomes part of a name.
        QTest::newRow("duration gives the speed")
            << "long.mp4" << 60.0 << "64x36" << true << "duration"
            << "1:30" << QStringList{"1:30", "66.667", "64", "36", "_66p667_30fps"};
        // The opposite direction: 10 seconds at 50 percent last 20 seconds.
        QTest::newRow("speed gives the duration") << "ten.mp4" << 10.0 << "64x36" << true << "speed"
                                                  << "50" << QStringList{"00:20", "50", "64", "36", "_50_30fps"};
        // 10 / 0.625 = 16 seconds. The field keeps the comma as typed, while the suffix gets the
        // same "p" as for a point.
        QTest::newRow("a decimal comma is read") << "ten.mp4" << 10.0 << "64x36" << true << "speed"
                                                 << "62,5" << QStringList{"00:16", "62,5", "64", "36", "_62p5_30fps"};
        // 10 / 1.2 = 8.33 seconds, shown in whole seconds. The sign stays in the field but does
        // not reach the suffix.
        QTest::newRow("a percent sign is read") << "ten.mp4" << 10.0 << "64x36" << true << "speed"
                                                << "120%" << QStringList{"00:08", "120%", "64", "36", "_120_30fps"};
        // 1280 * 1080 / 1920 = 720 exactly. A size edit leaves the duration empty and the speed at
        // 100, and the suffix does not mention the size.
        QTest::newRow("locked width 1280") << "hd.mp4" << 0.2 << "1920x1080" << true << "width"
                                           << "1280" << QStringList{"", "100", "1280", "720", "_100_30fps"};
        // 1000 * 1080 / 1920 = 562.5, which goes to the even neighbour 562; rounding halves up
        // would give 563.
        QTest::newRow("locked width 1000 rounds half to even")
            << "hd.mp4" << 0.2 << "1920x1080" << true << "width"
            << "1000" << QStringList{"", "100", "1000", "562", "_100_30fps"};
        // From height to width: 541 * 1920 / 1080 = 961.78, so 962.
        QTest::newRow("locked height") << "hd.mp4" << 0.2 << "1920x1080" << true << "height"
                                       << "541" << QStringList{"", "100", "962", "541", "_100_30fps"};
        // With the lock off the height keeps the clip's 1080.
        QTest::newRow("unlocked width alone") << "hd.mp4" << 0.2 << "1920x1080" << false << "width"
                                              << "1000" << QStringList{"", "100", "1000", "1080", "_100_30fps"};
        // Half of 1919 is 959.5 and half of 1079 is 539.5. Rounding half to even gives 960 and
        // 540, and both sides change although the lock is off.
        QTest::newRow("resize ignores the lock") << "odd.mkv" << 0.2 << "1919x1079" << false << "resize"
                                                 << "50" << QStringList{"", "100", "960", "540", "_100_30fps"};
    }
    void linked_fields()
    {
        // This local hides the method of the same name, hence this->clip() below.
        QFETCH(QString, clip);
        QFETCH(double, seconds);
        QFETCH(QString, size);
        QFETCH(bool, lock);
        QFETCH(QString, field);
        QFETCH(QString, typed);
        QFETCH(QStringList, expected);
        // Long clips get 2 frames a second to stay cheap, so 60 seconds are only 120 frames. The
        // 0.2 second clips need the faster rate to hold two frames.
        const fs::path video = this->clip(clip.toStdString(), seconds, size, seconds > 5 ? 2 : 10);
        InterpolateTab* tab = open_on("File", video);
        // The links are worked out from the sample, so without one the checks below would mean
        // nothing.
        QVERIFY(tab->info().has_value());
        // Reading the sample fills the size fields, and this is the starting point the locked rows
        // scale from.
        QCOMPARE(tab->width_field()->text(), size.section('x', 0, 0));
        // The output rate starts at 30 whatever the clip's own rate of 2 or 10, which is why each
        // expected suffix ends in "30fps".
        QCOMPARE(tab->fps_field()->text(), QString("30"));
        // Must come before the typing, because the lock decides what each key press does to the
        // other side.
        tab->lock_switch()->setChecked(lock);
        // Any name not listed here falls through to the resize field, so a misspelt column would
        // silently edit that one.
        QLineEdit* target = field == "duration" ? tab->duration_field()
                            : field == "speed"  ? tab->speed_field()
                            : field == "width"  ? tab->width_field()
                            : field == "height" ? tab->height_field()
                                                : tab->resize_field();
        type_into(target, typed);
        QCOMPARE(tab->duration_field()->text(), expected[0]);
        QCOMPARE(tab->speed_field()->text(), expected[1]);
        QCOMPARE(tab->width_field()->text(), expected[2]);
        QCOMPARE(tab->height_field()->text(), expected[3]);
        QCOMPARE(tab->suffix_field()->text(), expected[4]);
        // The suffix on disk must follow the linked edit too, not only the field that was typed
        // into.
        QCOMPARE(QString::fromStdString(section()["suffix"].get<std::string>()), expected[4]);
        QCOMPARE(section()["width"].get<int>(), expected[2].toInt());
    }

    void the_source_line_and_explanation_describe_the_sample()
    {
        // The audio track is there for the sentence about copying audio.
        const fs::path video = clip("talk.mp4", 2.0, "96x64", 12, true);
        InterpolateTab* tab = open_on("File", video);
        QVERIFY(tab->info());
        // The frame count is taken from the tab's own info, so this checks the wording of the line
        // and not the count itself.
        QCOMPARE(tab->source_line()->text(),
                 QString("Sample: talk.mp4 | Duration: 00:02 | FPS: 12 | Size: 96x64 | Frames: %1")
                     .arg(tab->info()->total_frames));
        type_into(tab->speed_field(), "80");
        const QString text = tab->explanation()->toPlainText();
        // 2 seconds at 80 percent make 2.5, so the last digit is left open and the test does not
        // depend on how the half is shown.
        QVERIFY2(text.startsWith("This will play the video slower at 80% speed.\nNew duration: 00:0"),
                 qPrintable(text));
        QVERIFY(text.contains(". Output FPS: 30. Output size: 96x64 (same as original).\nSource frames: "));
        QVERIFY(text.contains("\nAudio will be copied back unchanged."));
        // The folder is named after the suffix without its leading underscore.
        QVERIFY(
            text.endsWith("subfolder named 80_30fps. If that folder already exists, (1), (2), etc. will be added "
                          "to the folder name."));
        // 200 is wider than the clip's 96, and enlarging is what brings up the note.
        type_into(tab->width_field(), "200");
        QVERIFY(tab->explanation()->toPlainText().contains("This is not AI upscaling"));
    }

    void without_a_sample_edits_only_save()
    {
        fs::create_directories(root() / "empty");
        InterpolateTab* tab = open_on("Folder", root() / "empty");
        QVERIFY(!tab->info());
        QCOMPARE(tab->source_line()->text(), QString("Select a video or folder."));
        QCOMPARE(tab->explanation()->toPlainText(),
                 QString("Select a valid video. For Folder mode, the first video is used as the example."));
        // Kept to show that the suffix is not worked out again while there is no sample.
        const QString suffix = tab->suffix_field()->text();
        type_into(tab->speed_field(), "80");
        // With a sample this would change the speed. Here the speed saved below must still be the
        // 80 typed before.
        type_into(tab->duration_field(), "0:20");
        QCOMPARE(tab->duration_field()->text(), QString("0:20"));
        QCOMPARE(tab->suffix_field()->text(), suffix);
        QCOMPARE(section()["speed_percent"].get<double>(), 80.0);
        // The duration is saved as text, not as a number of seconds.
        QVERIFY(section()["duration"] == Json("0:20"));
        QVERIFY(tab->mosaic_area()->isVisible());
        QVERIFY(!tab->preview_label()->isVisible());
        // The grid is filled after a background search, so its first cell has to be waited for.
        QTRY_VERIFY(tab->mosaic_grid()->itemAtPosition(0, 0) != nullptr);
        // The cast gives null for any other kind of widget, so it is verified before its text is
        // read.
        auto* none = qobject_cast<QLabel*>(tab->mosaic_grid()->itemAtPosition(0, 0)->widget());
        QVERIFY(none);
        QCOMPARE(none->text(), QString("No videos found."));
    }

    void an_unreadable_sample_is_reported()
    {
        // The extension is one the tab accepts, so the failure comes from reading the contents.
        test::write_text(root() / "notes.mp4", "not a video");
        InterpolateTab* tab = open_on("File", root() / "notes.mp4");
        QVERIFY(!tab->info());
        // Only the start is compared, as the reason after it comes from the reading step.
        QVERIFY2(tab->source_line()->text().startsWith("Could not read video info: "),
                 qPrintable(tab->source_line()->text()));
    }

    void an_emptied_suffix_saves_the_legacy_name_until_the_next_change()
    {
        InterpolateTab* tab = open_on("File", clip("a.mp4", 1.0));
        // The field itself stays empty; the fallback name goes to the settings alone.
        tab->suffix_field()->clear();
        QVERIFY(section()["suffix"] == Json("_interpolated"));
        // Any change that rebuilds the suffix fills the field again, and field and settings then
        // agree.
        type_into(tab->fps_field(), "24");
        QCOMPARE(tab->suffix_field()->text(), QString("_100_24fps"));
        QVERIFY(section()["suffix"] == Json("_100_24fps"));
    }

    void saved_values_fill_the_fields_and_reals_stay_real()
    {
        // Written before the tab is opened, since the tab fills its fields from it. The values
        // include an unknown mode, spaces around the duration and whole numbers where reals are
        // stored later.
        test::write_text(layout().SETTINGS_PATH, R"({"interpolate": {"mode": "Album", "path": "", "speed_percent": 80,
            "duration": " 0:12 ", "fps": 29.97, "width": 0, "height": 720, "resize_percent": 50,
            "lock_aspect": false, "suffix": "_old"}})");
        auto* tab = host_->open<InterpolateTab>();
        QCOMPARE(tab->source_type()->currentText(), QString("File"));
        QCOMPARE(tab->speed_field()->text(), QString("80"));
        // Shown with its spaces; they are only trimmed in what gets saved, as the text below
        // shows.
        QCOMPARE(tab->duration_field()->text(), QString(" 0:12 "));
        QCOMPARE(tab->fps_field()->text(), QString("29.97"));
        // A stored 0 means no size and is shown as an empty field, yet it is saved as 0 again.
        QCOMPARE(tab->width_field()->text(), QString());
        QCOMPARE(tab->height_field()->text(), QString("720"));
        QCOMPARE(tab->resize_field()->text(), QString("50"));
        QVERIFY(!tab->lock_switch()->isChecked());
        QCOMPARE(tab->suffix_field()->text(), QString("_old"));
        // The first save stores the numbers as reals and the mode as shown.
        QVERIFY(section().dump() ==
                R"({"mode":"File","path":"","speed_percent":80.0,"duration":"0:12","fps":29.97,"width":0,)"
                R"("height":720,"resize_percent":50.0,"lock_aspect":false,"suffix":"_old"})");
        // The next start shows the stored number's text.
        const auto next = std::make_unique<InterpolateTab>(host_->settings());
        // The first tab showed "80" because the file held a whole number; after the save it holds
        // 80.0.
        QCOMPARE(next->speed_field()->text(), QString("80.0"));
        QCOMPARE(next->resize_field()->text(), QString("50.0"));
    }

    void a_file_shows_its_first_frame()
    {
        InterpolateTab* tab = host_->open<InterpolateTab>();
        tab->path_picker()->setText(QString::fromStdString(clip("a.mp4", 1.0, "160x120").string()));
        // The frame is decoded in the background, so the label exists before its picture does.
        QTRY_VERIFY_WITH_TIMEOUT(!tab->preview_label()->pixmap().isNull(), 10000);
        QVERIFY(tab->preview_label()->isVisible());
        QVERIFY(!tab->mosaic_area()->isVisible());
    }

    void a_folder_shows_a_mosaic_of_six_columns()
    {
        const fs::path folder = root() / "clips";
        // Seven clips are one more than a row holds. The third has an upper-case extension and
        // must be found all the same.
        for (int i = 1; i <= 7; ++i) {
            clip("clips/clip" + std::to_string(i) + (i == 3 ? ".MOV" : ".mp4"), 0.3, "64x48");
        }
        // Must not be counted as a video, or it would take the eighth cell that is checked to be
        // empty below.
        test::write_text(folder / "still.gif", "GIF89a");
        InterpolateTab* tab = host_->open<InterpolateTab>();
        tab->source_type()->setCurrentText("Folder");
        tab->path_picker()->setText(QString::fromStdString(folder.string()));
        // The seventh tile is the last one, so once it is there the whole grid can be checked.
        QTRY_VERIFY_WITH_TIMEOUT(tab->mosaic_grid()->itemAtPosition(1, 0), 30000);
        QCOMPARE(tab->path_picker()->label->text(), QString("Folder:"));
        QVERIFY(tab->mosaic_grid()->itemAtPosition(0, 5) != nullptr);
        QVERIFY(tab->mosaic_grid()->itemAtPosition(1, 1) == nullptr);
        QWidget* seventh = tab->mosaic_grid()->itemAtPosition(1, 0)->widget();
        // A tile holds the picture label first and the name label second.
        const auto labels = seventh->findChildren<QLabel*>();
        QCOMPARE(labels.size(), 2);
        QCOMPARE(labels[1]->text(), QString("clip7.mp4"));
        QVERIFY(labels[0]->minimumHeight() == 110 && labels[0]->maximumHeight() == 150);
        // The tiles are laid out before their pictures are ready, so the picture needs a wait of
        // its own.
        QTRY_VERIFY_WITH_TIMEOUT(!labels[0]->pixmap().isNull(), 20000);
        // Rows 0 and 1 hold the tiles; the empty row after them takes the spare height and keeps
        // them at the top.
        QCOMPARE(tab->mosaic_grid()->rowStretch(2), 1);
    }

    void organizer_videos_load_only_when_they_exist()
    {
        InterpolateTab* tab = host_->open<InterpolateTab>();
        tab->source_type()->setCurrentText("Folder");
        // A path that does not exist must change nothing, not even the mode.
        tab->load_organizer_video(QString::fromStdString((root() / "missing.mp4").string()));
        QCOMPARE(tab->source_type()->currentText(), QString("Folder"));
        const fs::path video = clip("a.mp4", 1.0);
        // An existing video switches the mode back to File, because a video path would not fit
        // Folder.
        tab->load_organizer_video(QString::fromStdString(video.string()));
        QCOMPARE(tab->source_type()->currentText(), QString("File"));
        QCOMPARE(tab->path_picker()->text(), QString::fromStdString(video.string()));
        QTRY_VERIFY_WITH_TIMEOUT(tab->info().has_value(), 20000);
    }

    void a_run_locks_the_window_and_reports_completion()
    {
        const fs::path video = clip("in/a.mp4", 1.0);
        InterpolateTab* tab = open_on("File", video);
        type_into(tab->speed_field(), "80");
        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        // Checked without a wait: the lock has to be in place when the click returns, or a second
        // action could slip in.
        QVERIFY(host_->busy());
        // The host is told which button stops the job, and it is the same one that started it.
        QCOMPARE(host_->stop_button(), static_cast<QWidget*>(tab->run_button()));
        QCOMPARE(tab->run_button()->text().trimmed(), QString("Stop"));
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), 30000);
        QCOMPARE(tab->status_line()->text(), QString("Interpolate complete."));
        QCOMPARE(tab->progress_bar()->value(), 100);
        QCOMPARE(tab->run_button()->text().trimmed(), QString("Process"));
        // Exactly one lock and one unlock, in that order, so the window is not left locked or
        // released twice.
        QCOMPARE(host_->calls(), QStringList({"busy on", "busy off"}));
        QVERIFY(fs::is_regular_file(root() / "in" / "80_30fps" / "a.mp4"));
    }

    void stop_fails_the_run_and_removes_the_partial_video()
    {
        // 20 seconds at half speed and 30 frames a second come to 1200 frames, enough work for the
        // stop to land in the middle.
        const fs::path video = clip("in/long.mp4", 20.0, "320x240", 24);
        InterpolateTab* tab = open_on("File", video);
        type_into(tab->speed_field(), "50");
        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        // ffmpeg is writing: the bar moves, the status line keeps the job's
        // own words and never shows ffmpeg's counters.
        QTRY_VERIFY_WITH_TIMEOUT(tab->progress_bar()->value() > 0, 30000);
        QVERIFY2(!tab->status_line()->text().contains("frame="), qPrintable(tab->status_line()->text()));
        // While a job runs the same button means Stop, so this second click ends the run.
        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), 20000);
        QCOMPARE(tab->status_line()->text(), QString("Stopped; the unfinished video was removed."));
        QCOMPARE(tab->progress_bar()->value(), 0);
        QVERIFY(!host_->busy());
        // The folder made for the run goes too, not only the unfinished video in it.
        QVERIFY(!fs::exists(root() / "in" / "50_30fps"));
    }

    // One video names the file made, a folder the folder and how many.
    void a_finished_run_shows_what_it_made_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("clips");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("opened");
        // "{out}" stands for the output folder, which is only known once the host has its root;
        // the test puts the real path in.
        QTest::newRow("one video") << "File" << QStringList{"a.mp4"} << "Saved a.mp4 in {out}"
                                   << "{out}/a.mp4";
        QTest::newRow("a folder") << "Folder" << QStringList{"a.mp4", "b.mkv"} << "Saved 2 files in {out}"
                                  << "{out}";
    }
    void a_finished_run_shows_what_it_made()
    {
        QFETCH(QString, mode);
        QFETCH(QStringList, clips);
        QFETCH(QString, text);
        QFETCH(QString, opened);
        fs::path first;
        for (const QString& name : clips) {
            const fs::path made = clip("in/" + name.toStdString(), 0.5);
            // Keeps the first clip made, which is the one File mode opens.
            first = first.empty() ? made : first;
        }
        // Folder mode gets the folder that holds the clips, so both of them are processed in one
        // run.
        InterpolateTab* tab = open_on(mode, mode == "File" ? first : root() / "in");
        type_into(tab->speed_field(), "80");
        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), 30000);
        QCOMPARE(tab->status_line()->text(), QString("Interpolate complete."));
        const QString out = QString::fromStdString((root() / "in" / "80_30fps").string());
        auto* result = tab->findChild<ResultLine*>();
        // isVisibleTo() asks whether the line would show if the tab did, so the result does not
        // depend on the window.
        QVERIFY(result->isVisibleTo(tab));
        // replace() changes the string it is called on, so it works on a copy of the fetched
        // value.
        QCOMPARE(result->text_label()->text(), QString(text).replace("{out}", out));
        QCOMPARE(result->open_url(), QUrl::fromLocalFile(QString(opened).replace("{out}", out)));
        QVERIFY(fs::is_directory(root() / "in" / "80_30fps"));
    }

    // The status names what went wrong, under an emptied bar.
    void a_failed_run_says_why()
    {
        fs::create_directories(root() / "empty");
        InterpolateTab* tab = open_on("Folder", root() / "empty");
        // The button can be pressed without a valid source; the refusal comes from the run itself
        // as a failed job.
        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), 20000);
        QCOMPARE(tab->status_line()->text(), QString("Failed: Select a valid video or folder."));
        QCOMPARE(tab->progress_bar()->value(), 0);
        // A failure made no file, so there is nothing to offer for opening.
        QVERIFY(!tab->findChild<ResultLine*>()->isVisibleTo(tab));
    }
};

}  // namespace qmr

// Stands outside the namespace, hence the qualified name. The .moc file has to be included after
// it because a class with Q_OBJECT is declared in this .cpp and not in a header.
QMR_UI_TEST_MAIN(qmr::InterpolateTabTest)
#include "interpolate_tab_test.moc"
