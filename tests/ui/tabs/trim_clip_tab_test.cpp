/*
 * Tests the trim tab and its range slider, from pixel arithmetic up to real ffmpeg runs on small
 * generated clips. The slider tests use a bare widget with a fixed size, so that positions can be
 * worked out by hand. The tab tests load a clip, set a range or a frame, start a trim or an
 * export, and then check the frame line, the settings file and the files next to the clip.
 * Loading, frame pictures and jobs finish through the event loop, so their results are awaited
 * with a time limit, while a plain compare marks what must hold at once. Failing and hanging runs
 * come from a small shell script put in ffmpeg's place.
 */
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "drop_events.h"
#include "engines/jobs/jobs.h"
#include "engines/media/process.h"
#include "keyframed_clip.h"
#include "tab_test_host.h"
#include "temp_root.h"
#include "ui/tabs/trim_clip/trim_clip_tab.h"
#include "ui/tabs/trim_clip/trim_range_slider.h"
#include "ui/widgets/result_line.h"
#include "ui/widgets/widgets.h"
#include "ui_test_main.h"

namespace qmr {

namespace fs = std::filesystem;

class TrimClipTabTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::TabTestHost> host_;

    TrimClipTab* open_tab() { return host_->open<TrimClipTab>(); }
    fs::path root() const { return fs::path(host_->root().toStdString()); }
    // A clip at 25 fps with a key frame every 30 frames.
    QString clip(const std::string& name, double seconds)
    {
        const fs::path path = root() / name;
        test::make_keyframed_clip(path, seconds);
        return QString::fromStdString(path.string());
    }
    // Calls load_video itself, so the tab is loaded on return without the delay that typing has.
    // The picture of the first frame may still come later, so tests wait for shown_frame.
    TrimClipTab* open_with(const QString& video)
    {
        TrimClipTab* tab = open_tab();
        tab->video_picker()->setText(video);
        tab->load_video();
        return tab;
    }
    // A stand-in ffmpeg in the resources' tool folder, looked up before the
    // one on PATH: it starts the output file, then ends as `ending` says.
    void stand_in_ffmpeg(const std::string& ending)
    {
        // The empty loop leaves the last argument in $last, which is the output path. The file
        // therefore exists, half written, before the ending runs, and a later check that it is
        // gone proves that it was removed.
        test::write_text(layout().FFMPEG_PATH,
                         "#!/bin/sh\nfor last; do :; done\nprintf partial > \"$last\"\n" + ending + "\n");
        // The script has to be executable to be started in place of ffmpeg.
        fs::permissions(layout().FFMPEG_PATH, fs::perms::owner_all);
    }
    // Reads the file from disk, so it shows what was stored rather than what the tab holds.
    Json section() { return parse_json_text(test::read_text(layout().SETTINGS_PATH))["trim_clip"]; }
    // Does nothing unless QMR_SCREENSHOT_DIR is set, so normal runs write no pictures and skip the
    // extra wait.
    void screenshot(const QString& name)
    {
        const QString dir = qEnvironmentVariable("QMR_SCREENSHOT_DIR");
        if (!dir.isEmpty()) {
            host_->resize(1280, 900);
            QTest::qWait(100);  // laid out at the new size
            host_->grab().save(QDir(dir).filePath(name));
        }
    }

private slots:
    void init() { host_ = std::make_unique<test::TabTestHost>(); }
    // The tab goes first, and then its job threads get up to five seconds to end, so that work
    // from one test does not run on into the next.
    void cleanup()
    {
        host_.reset();
        wait_for_running_jobs(std::chrono::seconds(5));
    }

    void the_timeline_maps_pixels_to_frames_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("maximum");
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("value");
        // Track 980 px from x 10: round(490 / 980 * 249) = round(124.5) = 124.
        QTest::newRow("middle rounds half to even") << 1000 << 249 << 500 << 124;
        QTest::newRow("track start") << 1000 << 249 << 10 << 0;
        QTest::newRow("left of the track") << 1000 << 249 << 0 << 0;
        // Pixel 989 is the last one of the track: 979 / 980 * 249 = 248.75, which rounds to 249.
        // Positions beyond either end are held at the first or last frame.
        QTest::newRow("track end") << 1000 << 249 << 989 << 249;
        QTest::newRow("right of the track") << 1000 << 249 << 1200 << 249;
        // 245 / 980 * 249 = 62.25, so 62.
        QTest::newRow("a quarter") << 1000 << 249 << 255 << 62;
        // A track of 80 px for two frames: 45 / 80 = 0.56 rounds up to frame 1.
        QTest::newRow("two frames") << 100 << 1 << 55 << 1;
    }
    void the_timeline_maps_pixels_to_frames()
    {
        QFETCH(int, width);
        QFETCH(int, maximum);
        QFETCH(int, x);
        QFETCH(int, value);
        TrimRangeSlider slider;
        slider.resize(width, 42);
        slider.setRange(0, maximum);
        QCOMPARE(slider.track_rect(), QRect(10, 18, width - 20, 6));
        QCOMPARE(slider.x_to_value(x), value);
        // The last frame sits at width - 10, one pixel past the last column of track_rect, because
        // the scale spans the full 980 px and QRect counts its right edge inclusively.
        QCOMPARE(slider.value_to_x(maximum), width - 10);
        QCOMPARE(slider.value_to_x(0), 10);
    }

    void the_range_keeps_its_order()
    {
        TrimRangeSlider slider;
        QSignalSpy ranges(&slider, &TrimRangeSlider::rangeChanged);
        // A range of one value is widened to 5..6, since start and end have to stay at least one
        // frame apart.
        slider.setRange(5, 5);
        QCOMPARE(slider.maximum(), 6);
        // Values in the wrong order are not swapped. The start is held to 5, the last place that
        // leaves room for an end, and the end is raised to 6.
        slider.setValues(9, 2);
        QCOMPARE(slider.start_value(), 5);
        QCOMPARE(slider.end_value(), 6);
        slider.setRange(0, 100);
        slider.setValues(40, 60);
        slider.setCurrentValue(500);
        QCOMPARE(slider.current_value(), 100);
        // The current frame may lie outside the range, until the range is set.
        slider.setValues(10, 20);
        // Setting the range pulls the current frame in: 100 lies past the new end and becomes 20.
        QCOMPARE(slider.current_value(), 20);
        // One signal for each of the two setRange and three setValues calls; setCurrentValue adds
        // none.
        QCOMPARE(ranges.count(), 5);
        QCOMPARE(ranges.last(), QVariantList({10, 20}));
    }

    // The current frame is drawn where it is: inside the range, on a handle
    // (which keeps its colour) and outside the range.
    void the_current_frame_is_marked_on_the_timeline_data()
    {
        QTest::addColumn<int>("current");
        QTest::newRow("inside the range") << 50;
        QTest::newRow("on the start handle") << 20;
        QTest::newRow("on the end handle") << 80;
        QTest::newRow("before the range") << 3;
        QTest::newRow("at the last frame") << 100;
    }
    void the_current_frame_is_marked_on_the_timeline()
    {
        QFETCH(int, current);
        TrimRangeSlider slider;
        // 420 px leave a 400 px track for 100 steps, so a frame is 4 px wide: frame 20 is at x 90,
        // frame 50 at x 210 and frame 80 at x 330.
        slider.resize(420, 42);
        slider.setRange(0, 100);
        slider.setValues(20, 80);
        slider.setCurrentValue(current);
        const QImage drawn = slider.grab().toImage();
        const QColor marker("#d8dce6");
        const int x = slider.value_to_x(current);
        const int middle = slider.height() / 2;
        // QRect's centre rounds down, so a marker of even width laid evenly around x, for example
        // from x - 2 to x + 1, reports x - 1.
        QCOMPARE(slider.current_marker_rect().center().x(), x - 1);
        // Above and below the handles, on the frame's x.
        QCOMPARE(drawn.pixelColor(x, middle - 11), marker);
        QCOMPARE(drawn.pixelColor(x, middle + 11), marker);
        // Nowhere else above the track.
        for (int other : {0, 20, 50, 80, 100}) {
            const int other_x = slider.value_to_x(other);
            // Skips the place of the marker itself. The nearest other pair is frame 3 at x 22 and
            // frame 0 at x 10, far enough apart to be checked.
            if (std::abs(other_x - x) > 4) {
                QVERIFY2(drawn.pixelColor(other_x, middle - 11) != marker, qPrintable(QString::number(other)));
            }
        }
        // A handle on the current frame is still its own colour.
        if (current == 20 || current == 80) {
            // The marker may show above and below the handle but must not cover its middle, or the
            // start and end could no longer be told apart by colour.
            QCOMPARE(drawn.pixelColor(x, middle), QColor(current == 20 ? "#39ff88" : "#7a4dff"));
        }
        // The marker follows the frame.
        slider.setCurrentValue(current == 50 ? 60 : 50);
        QCOMPARE(slider.grab().toImage().pixelColor(slider.value_to_x(slider.current_value()), middle - 11), marker);
    }

    void pressing_and_dragging_move_the_handles_data()
    {
        QTest::addColumn<QList<int>>("xs");  // press, moves..., release at the last
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        QTest::addColumn<int>("current");
        // 1000 px over 0..249, range 100..200: the start handle at x 403,
        // the end handle at x 797.
        QTest::newRow("left of both moves the start") << QList<int>{100} << 23 << 200 << 23;
        // 940 / 980 * 249 = 238.8, so the end goes to 239. The handle nearer to the press is the
        // one that moves, and the current frame goes with it.
        QTest::newRow("right of both moves the end") << QList<int>{950} << 100 << 239 << 239;
        // x 600 is exactly as far from 403 as from 797, and the tie goes to the start: 590 / 980 *
        // 249 = 149.9, so 150.
        QTest::newRow("midway moves the start") << QList<int>{600} << 150 << 200 << 150;
        // A press 2 px off the handle still maps to frame 100, so the range stays as it was and
        // just the current frame jumps there.
        QTest::newRow("grabbing a handle shows its frame") << QList<int>{405} << 100 << 200 << 100;
        // x 900 stands for frame 226, beyond the end at 200, so the start stops at 199. The end
        // stays put instead of being pushed along.
        QTest::newRow("start dragged onto the end stops before it") << QList<int>{403, 700, 900} << 199 << 200 << 199;
        // The mirror case: x 50 stands for frame 10, and the end stops at 101, one after the
        // start.
        QTest::newRow("end dragged below the start stops after it") << QList<int>{797, 500, 50} << 100 << 101 << 101;
    }
    void pressing_and_dragging_move_the_handles()
    {
        QFETCH(QList<int>, xs);
        QFETCH(int, start);
        QFETCH(int, end);
        QFETCH(int, current);
        TrimRangeSlider slider;
        slider.resize(1000, 42);
        slider.setRange(0, 249);
        slider.setValues(100, 200);
        // Checks the pixel positions that the rows rely on, so a change of scale fails here and
        // not in a puzzling row.
        QCOMPARE(slider.value_to_x(100), 403);
        QCOMPARE(slider.value_to_x(200), 797);
        QSignalSpy positions(&slider, &TrimRangeSlider::positionChanged);
        QTest::mousePress(&slider, Qt::LeftButton, {}, QPoint(xs.front(), 21));
        for (int i = 1; i < xs.size(); ++i) {
            QTest::mouseMove(&slider, QPoint(xs[i], 21));
        }
        // Non-empty between press and release, including in the rows that press without moving.
        QVERIFY(!slider.dragging().isEmpty());
        QTest::mouseRelease(&slider, Qt::LeftButton, {}, QPoint(xs.back(), 21));
        QVERIFY(slider.dragging().isEmpty());
        QCOMPARE(slider.start_value(), start);
        QCOMPARE(slider.end_value(), end);
        QCOMPARE(slider.current_value(), current);
        // The last signal must carry the final frame, since a listener that follows the signal
        // would otherwise show an older one.
        QCOMPARE(positions.last(), QVariantList({current}));
    }

    void loading_starts_with_the_full_range()
    {
        const QString video = clip("clip.mp4", 2);
        TrimClipTab* tab = open_with(video);
        QCOMPARE(tab->frame_line()->text(), QString("Loaded clip.mp4: 160x120, 25.000 fps"));
        // Two seconds at 25 fps are 50 frames, numbered 0 to 49.
        QCOMPARE(tab->timeline()->maximum(), 49);
        QCOMPARE(tab->timeline()->end_value(), 49);
        // Read with no wait, so the load has to store the path, the range and the current frame
        // before it returns.
        const Json saved = section();
        QVERIFY(saved["video_path"] == Json(video.toStdString()));
        QVERIFY(saved["trim_start_frame"] == Json(0));
        QVERIFY(saved["trim_end_frame"] == Json(49));
        QVERIFY(saved["current_frame"] == Json(0));
        QTRY_COMPARE_WITH_TIMEOUT(tab->shown_frame(), 0, 20000);
        // The 160 x 120 frame is shown at its own size, also after the
        // window grows.
        QCOMPARE(tab->preview()->pixmap().size(), QSize(160, 120));
        host_->resize(1280, 900);
        // Waits until the layout has really grown; checked earlier, the unchanged pixmap size
        // would prove nothing.
        QTRY_VERIFY(tab->preview()->height() > 400);
        QCOMPARE(tab->preview()->pixmap().size(), QSize(160, 120));
    }

    // After a load that fails the old video is gone: no preview, and neither
    // Trim nor Export writes anything from it while the field names another.
    void a_failed_load_leaves_nothing_to_cut_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("line");
        QTest::newRow("missing file") << "gone.mp4"
                                      << "Select a valid video.";
        QTest::newRow("text file") << "notes.txt"
                                   << "Could not load notes.txt: ";
        QTest::newRow("sound only") << "song.m4a"
                                    << "Could not load song.m4a: The file has no video stream.";
    }
    void a_failed_load_leaves_nothing_to_cut()
    {
        QFETCH(QString, name);
        QFETCH(QString, line);
        const fs::path bad = root() / name.toStdString();
        if (name == "notes.txt") {
            test::write_text(bad, "not a video at all");
        } else if (name == "song.m4a") {
            // Makes a valid media file with sound alone, so the load gets as far as looking for a
            // video stream. The gone.mp4 row creates nothing.
            run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", bad}));
        }
        const QString promo = clip("promo.mp4", 2);
        // A good video is loaded first, so that there is a picture, a range and a file name that
        // could wrongly be left over.
        TrimClipTab* tab = open_with(promo);
        QTRY_COMPARE_WITH_TIMEOUT(tab->shown_frame(), 0, 20000);
        QVERIFY(tab->trim_button()->isEnabled());
        QVERIFY(tab->export_button()->isEnabled());

        tab->video_picker()->setText(QString::fromStdString(bad.string()));
        tab->load_video();
        // Compares the beginning alone, because the row for notes.txt leaves out the reason that
        // follows the colon.
        QVERIFY2(tab->frame_line()->text().startsWith(line), qPrintable(tab->frame_line()->text()));
        QVERIFY(!tab->info());
        QVERIFY(!tab->trim_button()->isEnabled());
        QVERIFY(!tab->export_button()->isEnabled());
        QVERIFY(tab->preview()->pixmap().isNull());
        QCOMPARE(tab->preview()->text(), QString("No preview"));
        QCOMPARE(tab->timeline()->maximum(), 1);
        screenshot("trim_clip_failed_load_" + name.section('.', -1) + ".png");
        // Neither the buttons nor the operations cut the old video.
        QTest::mouseClick(tab->trim_button(), Qt::LeftButton);
        QTest::mouseClick(tab->export_button(), Qt::LeftButton);
        tab->do_trim_clip();
        tab->do_export_frame();
        QVERIFY(!tab->job_running());
        QVERIFY(!fs::exists(root() / "promo_trimmed.mp4"));
        QVERIFY(!fs::exists(root() / "promo_export_frame.jpg"));
        // A frame of the old video still on its way is not shown.
        QTest::qWait(100);
        QVERIFY(tab->preview()->pixmap().isNull());

        // A video that loads brings them back.
        tab->video_picker()->setText(promo);
        tab->load_video();
        QVERIFY(tab->info());
        QVERIFY(tab->trim_button()->isEnabled());
        QVERIFY(tab->export_button()->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(tab->shown_frame(), 0, 20000);
    }

    // A Stop that comes after the run has finished (its end not yet
    // delivered) shows the finished file as any finished run does.
    void a_stop_after_the_run_finished_keeps_the_whole_file_data()
    {
        QTest::addColumn<bool>("trim");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("report");
        QTest::newRow("trim") << true << "clip_trimmed.mp4"
                              << "Trim complete: ";
        QTest::newRow("export") << false << "clip_export_frame.jpg"
                                << "Frame export complete: ";
    }
    void a_stop_after_the_run_finished_keeps_the_whole_file()
    {
        QFETCH(bool, trim);
        QFETCH(QString, file);
        QFETCH(QString, report);
        TrimClipTab* tab = open_with(clip("clip.mp4", 2));
        QPushButton* button = trim ? tab->trim_button() : tab->export_button();
        button->click();
        QVERIFY(tab->job_running());
        // The run ends on its thread; no event is handled here, so its end
        // is still waiting to be delivered when Stop is clicked.
        QVERIFY(wait_for_running_jobs(std::chrono::seconds(20)));
        QCOMPARE(button->text().trimmed(), QString("Stop"));
        button->click();
        // The wait runs the event loop, which delivers the end of the run after the stop request.
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), 5000);
        const fs::path written = root() / file.toStdString();
        QVERIFY(fs::is_regular_file(written));
        QVERIFY(fs::file_size(written) > 0);
        QCOMPARE(tab->frame_line()->text(), report + QString::fromStdString(written.string()));
        auto* result = tab->findChild<ResultLine*>();
        // Asks whether the line would be visible if the tab were shown, so no window has to be on
        // screen.
        QVERIFY(result->isVisibleTo(tab));
        QCOMPARE(result->text_label()->text(), "Saved " + file + " in " + QString::fromStdString(root().string()));
        QCOMPARE(result->open_url(), QUrl::fromLocalFile(QString::fromStdString(written.string())));
        QVERIFY(button->text().trimmed() != "Stop");
    }

    void a_single_frame_video_gets_the_timeline_0_to_1()
    {
        const fs::path still = root() / "one.mp4";
        run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-frames:v",
                                 1, "-pix_fmt", "yuv420p", still}));
        TrimClipTab* tab = open_with(QString::fromStdString(still.string()));
        QVERIFY(tab->info());
        QCOMPARE(tab->timeline()->minimum(), 0);
        // The one frame has number 0, but the slider needs two different ends, so its maximum
        // stays 1.
        QCOMPARE(tab->timeline()->maximum(), 1);
    }

    void a_saved_video_loads_at_construction_and_typing_loads_once_resting()
    {
        const QString video = clip("clip.mp4", 1);
        ensure_resource_dirs();
        test::write_text(layout().SETTINGS_PATH,
                         R"({"trim_clip": {"video_path": ")" + video.toStdString() + R"(", "current_frame": 7}})");
        TrimClipTab* tab = open_tab();
        QVERIFY(tab->info());
        // The stored frame 7 is not brought back: loading starts at frame 0.
        QCOMPARE(tab->timeline()->current_value(), 0);

        const QString other = clip("other.mp4", 2);
        tab->video_picker()->edit->clear();
        // Typed key by key to go through the delayed load. The old maximum of 24, from the
        // one-second clip, must still stand right after the last key.
        QTest::keyClicks(tab->video_picker()->edit, other);
        QCOMPARE(tab->timeline()->maximum(), 24);  // not yet
        QTRY_COMPARE_WITH_TIMEOUT(tab->timeline()->maximum(), 49, 3000);
        QCOMPARE(tab->frame_line()->text(), QString("Loaded other.mp4: 160x120, 25.000 fps"));
        tab->video_picker()->setText(video);
        QTest::keyClick(tab->video_picker()->edit, Qt::Key_Return);
        QCOMPARE(tab->timeline()->maximum(), 24);  // Enter loads at once
    }

    void leaving_the_field_keeps_the_chosen_range_unless_the_path_changed()
    {
        const QString video = clip("clip.mp4", 2);
        TrimClipTab* tab = open_with(video);
        tab->timeline()->setValues(10, 20);
        // Sent by hand, as when the field loses the focus. The path is the one already loaded, so
        // nothing is loaded again and the range stays at 10 to 20.
        emit tab->video_picker()->edit->editingFinished();
        QCOMPARE(tab->timeline()->start_value(), 10);
        QCOMPARE(tab->timeline()->end_value(), 20);
        // Pressing Enter asks for a load, so it happens.
        QTest::keyClick(tab->video_picker()->edit, Qt::Key_Return);
        QCOMPARE(tab->timeline()->end_value(), 49);
        tab->timeline()->setValues(10, 20);
        tab->video_picker()->setText(clip("other.mp4", 1));
        // The same signal with a different path does load: one second gives 25 frames, so the end
        // becomes 24.
        emit tab->video_picker()->edit->editingFinished();
        QCOMPARE(tab->timeline()->end_value(), 24);
    }

    void the_range_survives_a_cut_that_takes_the_focus_from_the_field()
    {
        TrimClipTab* tab = open_with(clip("clip.mp4", 2));
        host_->activateWindow();
        // A field gets real keyboard focus only in an active window, and without it the loss of
        // focus under test would not take place.
        QVERIFY(QTest::qWaitForWindowActive(host_.get()));
        tab->video_picker()->edit->setFocus();
        QTRY_VERIFY(tab->video_picker()->edit->hasFocus());
        tab->timeline()->setValues(30, 40);
        // Starting the cut takes the focus away and so ends the editing of the field. A reload at
        // that point would reset the range to 0 to 49.
        QTest::mouseClick(tab->trim_button(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), 20000);
        QVERIFY(tab->frame_line()->text().startsWith("Trim complete: "));
        QCOMPARE(tab->timeline()->start_value(), 30);
        QCOMPARE(tab->timeline()->end_value(), 40);
    }

    void the_frame_buttons_and_keys_move_the_current_frame_only()
    {
        TrimClipTab* tab = open_with(clip("clip.mp4", 2));
        tab->timeline()->setValues(10, 20);
        QTest::mouseClick(tab->last_button(), Qt::LeftButton);
        QCOMPARE(tab->timeline()->current_value(), 49);
        QCOMPARE(tab->timeline()->end_value(), 20);
        // The current frame may pass the end of the range here, unlike after setValues. Times are
        // the frame divided by 25, so frame 49 is 1.960 s.
        QCOMPARE(tab->frame_line()->text(),
                 QString("Trim start: 10/49 (00:00.400) | Trim end: 20/49 (00:00.800) | Current: 49/49 (00:01.960)"));
        QCOMPARE(tab->export_button()->text(), QString("  Export frame 49"));
        // Forward on the last frame stays there, and so does back on the first one a few lines
        // below.
        QTest::mouseClick(tab->forward_button(), Qt::LeftButton);
        QCOMPARE(tab->timeline()->current_value(), 49);
        QTest::mouseClick(tab->first_button(), Qt::LeftButton);
        QTest::mouseClick(tab->back_button(), Qt::LeftButton);
        QCOMPARE(tab->timeline()->current_value(), 0);
        QTest::mouseClick(tab->forward_button(), Qt::LeftButton);
        QTest::keyClick(tab, Qt::Key_Right);
        QTest::keyClick(tab, Qt::Key_Right);
        QTest::keyClick(tab, Qt::Key_Left);
        // One forward click and two Right keys reach frame 3, and Left goes back to 2.
        QCOMPARE(tab->timeline()->current_value(), 2);
        // A clicked frame button keeps the focus; the arrows still step.
        tab->forward_button()->setFocus();
        QTest::keyClick(tab->forward_button(), Qt::Key_Right);
        QTest::keyClick(tab->forward_button(), Qt::Key_Left);
        QTest::keyClick(tab->forward_button(), Qt::Key_Left);
        // From 2 the keys give 3, 2 and 1. The focused button must pass the arrows on, where Qt
        // would otherwise use them to move the focus between buttons.
        QCOMPARE(tab->timeline()->current_value(), 1);
        QTest::keyClick(tab->forward_button(), Qt::Key_Right);
        QCOMPARE(tab->timeline()->current_value(), 2);
        QCOMPARE(tab->timeline()->start_value(), 10);
        // Steps show their frame without waiting for the pointer to rest.
        QTRY_COMPARE_WITH_TIMEOUT(tab->shown_frame(), 2, 20000);
        // The frame is awaited first in the host's settings and then in the file, as it need not
        // be stored at the moment of the step.
        QTRY_COMPARE_WITH_TIMEOUT(host_->settings().get_int("trim_clip", "current_frame", -1), 2, 2000);
        QTRY_VERIFY(section()["current_frame"] == Json(2));
    }

    void trimming_runs_as_a_job_and_tells_the_real_start()
    {
        TrimClipTab* tab = open_with(clip("clip.mp4", 4));
        // Key frames are at 0, 30, 60 and 90, so a cut asked for at 50 has to begin at 30, and the
        // report says so.
        tab->timeline()->setValues(50, 90);
        QTest::mouseClick(tab->trim_button(), Qt::LeftButton);
        QVERIFY(tab->job_running());
        QCOMPARE(tab->trim_button()->text().trimmed(), QString("Stop"));
        QVERIFY(!tab->forward_button()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), 20000);
        const QString first = QString::fromStdString((root() / "clip_trimmed.mp4").string());
        QCOMPARE(tab->frame_line()->text(),
                 "Trim complete: " + first + " (starts at frame 30, the keyframe before your start)");
        QCOMPARE(tab->trim_button()->text().trimmed(), QString("Trim clip"));
        QVERIFY(tab->forward_button()->isEnabled());
        // Checked before the second run, which would add its own pair of calls.
        QCOMPARE(host_->calls(), QStringList({"busy on", "busy off"}));

        // Frame 60 is a key frame, so the cut starts where asked and the note is left out. The
        // first file still exists, hence the name with (1).
        tab->timeline()->setValues(60, 90);
        QTest::mouseClick(tab->trim_button(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), 20000);
        QCOMPARE(tab->frame_line()->text(),
                 "Trim complete: " + QString::fromStdString((root() / "clip_trimmed (1).mp4").string()));
    }

    void exporting_writes_the_next_free_name()
    {
        TrimClipTab* tab = open_with(clip("clip.mp4", 2));
        tab->timeline()->setCurrentValue(12);
        // Exports the same frame twice; the second run has to find the first name taken and leave
        // that file alone.
        for (const char* name : {"clip_export_frame.jpg", "clip_export_frame (1).jpg"}) {
            QTest::mouseClick(tab->export_button(), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), 20000);
            QCOMPARE(tab->frame_line()->text(),
                     "Frame export complete: " + QString::fromStdString((root() / name).string()));
            QVERIFY(fs::is_regular_file(root() / name));
        }
        QCOMPARE(tab->export_button()->text(), QString("  Export frame 12"));
    }

    void failures_and_stops_show_in_the_frame_line_and_leave_no_file_data()
    {
        QTest::addColumn<bool>("trim");
        QTest::addColumn<QString>("ending");
        QTest::addColumn<bool>("stop");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("left_out");
        QTest::newRow("failed trim") << true << "exit 1" << false << "Failed: Command failed with exit code 1."
                                     << "clip_trimmed.mp4";
        // With exec, the shell becomes the sleep process, so stopping the command ends the sleep
        // itself and leaves no child running for the rest of the 30 seconds.
        QTest::newRow("stopped trim") << true << "exec sleep 30" << true << "Trim stopped; no file was written."
                                      << "clip_trimmed.mp4";
        QTest::newRow("failed export") << false << "exit 1" << false << "Failed: Command failed with exit code 1."
                                       << "clip_export_frame.jpg";
        QTest::newRow("stopped export") << false << "exec sleep 30" << true << "Export stopped; no file was written."
                                        << "clip_export_frame.jpg";
    }
    void failures_and_stops_show_in_the_frame_line_and_leave_no_file()
    {
        QFETCH(bool, trim);
        QFETCH(QString, ending);
        QFETCH(bool, stop);
        QFETCH(QString, line);
        QFETCH(QString, left_out);
        TrimClipTab* tab = open_with(clip("clip.mp4", 2));
        // Put in place after the clip is made and loaded, because later ffmpeg runs get the script
        // instead of the real program.
        stand_in_ffmpeg(ending.toStdString());
        QPushButton* button = trim ? tab->trim_button() : tab->export_button();
        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(tab->job_running());
        if (stop) {
            // Stop is clicked once the output has been started, otherwise the check for a removed
            // file could pass with none ever written.
            QTRY_VERIFY_WITH_TIMEOUT(fs::exists(root() / left_out.toStdString()), 10000);
            QTest::mouseClick(button, Qt::LeftButton);
            // Compared directly after the click, before the event loop can deliver the end of the
            // run and replace the text.
            QCOMPARE(tab->frame_line()->text(), QString("Stop requested."));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), 20000);
        QCOMPARE(tab->frame_line()->text(), line);
        QVERIFY(!fs::exists(root() / left_out.toStdString()));
        QCOMPARE(tab->trim_button()->text().trimmed(), QString("Trim clip"));
    }

    void organizer_videos_load_at_once()
    {
        TrimClipTab* tab = open_tab();
        // Nothing to cut before a video loads.
        QVERIFY(!tab->trim_button()->isEnabled());
        QVERIFY(!tab->export_button()->isEnabled());
        // A path that does not exist leaves the tab without a video and raises no error here, and
        // the next call still loads normally.
        tab->load_organizer_video(host_->path("missing.mp4"));
        QVERIFY(!tab->info());
        const QString video = clip("clip.mp4", 1);
        tab->load_organizer_video(video);
        QVERIFY(tab->info());
        QCOMPARE(tab->video_picker()->text(), video);
    }

    // A video dropped anywhere on the tab goes into the field and loads as
    // a typed path does; a folder is not a video.
    void a_dropped_video_loads()
    {
        TrimClipTab* tab = open_tab();
        host_->resize(1280, 900);
        const QString video = clip("dropped clip.mp4", 2);
        // The folder is refused at the drop itself, so the field stays empty.
        QVERIFY(!test::drop_path(tab->preview(), host_->root()));
        QCOMPARE(tab->video_picker()->text(), QString());
        QVERIFY(test::drop_path(tab->preview(), video));
        QCOMPARE(tab->video_picker()->text(), video);
        // The drop fills the field at once, but the load may follow later, so it is awaited.
        QTRY_VERIFY_WITH_TIMEOUT(tab->info().has_value(), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(tab->shown_frame(), 0, 20000);
        screenshot("trim_clip_dropped_video.png");
        // While a cut runs the field is locked, and so is the drop.
        tab->video_picker()->edit->setEnabled(false);
        QVERIFY(!test::drop_path(tab->frame_line(), clip("other.mp4", 1)));
        QCOMPARE(tab->video_picker()->text(), video);
    }
};

}  // namespace qmr

// As the class is defined in this .cpp, its moc output is included right after.
QMR_UI_TEST_MAIN(qmr::TrimClipTabTest)
#include "trim_clip_tab_test.moc"
