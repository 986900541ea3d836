/*
 * Tests the Encode Merge tab from loading saved values, through edits and drops, to whole merge
 * runs. Edits are saved as they are made, so many tests compare what the widgets show with what
 * section() parses back from the settings file. The wiggle tests fold several values into one line
 * of text, once from the widgets and once from the file, to compare a whole state at a time. The
 * run tests make clips with ffmpeg, start the job and poll until it ends, then check the messages,
 * the result line and what is left in the clips folder.
 */
#include <filesystem>
#include <memory>

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTest>

#include "core/config/paths.h"
#include "core/config/resources.h"
#include "core/config/settings.h"
#include "drop_events.h"
#include "engines/base/qt_paths.h"
#include "engines/jobs/jobs.h"
#include "engines/media/process.h"
#include "tab_test_host.h"
#include "temp_root.h"
#include "ui/tabs/encode_merge/encode_merge_tab.h"
#include "ui/widgets/result_line.h"
#include "ui/widgets/widgets.h"
#include "ui_test_main.h"

namespace qmr {

namespace fs = std::filesystem;

class EncodeMergeTabTest : public QObject {
    Q_OBJECT

private:
    // Made anew for each test and each data row; the tab, the root folder and the record of calls
    // come from it.
    std::unique_ptr<test::TabTestHost> host_;

    // The settings text is written before the tab is opened, because the tab takes its values
    // while it is built. An empty text writes no file, so the tab starts from its defaults.
    EncodeMergeTab* open_tab(const std::string& saved = {})
    {
        if (!saved.empty()) {
            ensure_resource_dirs();
            test::write_text(layout().SETTINGS_PATH, saved);
        }
        return host_->open<EncodeMergeTab>();
    }
    fs::path root() const { return fs::path(host_->root().toStdString()); }
    // A snapshot: an edit made after the call shows only in a new call.
    Json section() { return parse_json_text(test::read_text(layout().SETTINGS_PATH))["encode_merge"]; }
    // The wiggle values as the section holds them: "cam s mode preset | custom".
    QString wiggle_state()
    {
        // The section holds two sets: the values in use, and under "custom_wiggle" the ones that
        // the Custom preset brings back. Both must have been saved already, so call this after an
        // edit.
        const Json s = section();
        const Json& c = s["custom_wiggle"];
        // dump() writes a number bare but a string with quotes, so a value saved as "10" instead
        // of 10 would fail the comparison.
        return QString::fromStdString(s["cam_motion"].dump() + " " + s["s_wiggle"].dump() + " " +
                                      s["wiggle_mode"].get<std::string>() + " " +
                                      s["wiggle_preset"].get<std::string>() + " | " + c["cam_motion"].dump() + " " +
                                      c["s_wiggle"].dump() + " " + c["wiggle_mode"].get<std::string>());
    }
    // Uses the same order as the left half of wiggle_state(): with the preset High both read "10 6
    // Flow High".
    QString shown_wiggle(EncodeMergeTab* tab)
    {
        return tab->wiggle_field()->text() + " " + tab->wiggle_seconds_field()->text() + " " +
               tab->mode_list()->currentText() + " " + tab->preset_list()->currentText();
    }
    // Takes a full path and makes its folder first, since ffmpeg would fail on a missing one. At
    // 24 frames a second, 6 seconds give 144 frames.
    void clip(const fs::path& path, double seconds, const std::string& size = "160x120")
    {
        fs::create_directories(path.parent_path());
        run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=24", "-t",
                                 seconds, "-pix_fmt", "yuv420p", path}));
    }

private slots:
    void init() { host_ = std::make_unique<test::TabTestHost>(); }
    void cleanup()
    {
        // The host is dropped before the wait, which gives jobs still running up to 10 seconds.
        host_.reset();
        wait_for_running_jobs(std::chrono::seconds(10));
    }

    void controls_show_the_saved_values_and_save_nothing()
    {
        // Two of the values cannot be shown as they stand: no kit named "Acme" exists in this
        // test, and "Sideways" is not among the intro modes.
        const std::string saved = R"({"encode_merge": {"source_folder": "/clips", "audio_path": "/m.wav",
            "width": 1280, "height": 720, "fps": 30, "cross_x": 5, "truncate": 2, "cam_motion": 3, "s_wiggle": 9,
            "wiggle_mode": "Scatter", "wiggle_preset": "Medium", "brand": "Acme", "brand_intro_mode": "Sideways",
            "title": " My title "}})";
        EncodeMergeTab* tab = open_tab(saved);
        QCOMPARE(tab->source_picker()->text(), QString("/clips"));
        QCOMPARE(tab->audio_picker()->text(), QString("/m.wav"));
        const QStringList numbers{tab->width_field()->text(),         tab->height_field()->text(),
                                  tab->fps_field()->text(),           tab->cross_x_field()->text(),
                                  tab->truncate_field()->text(),      tab->wiggle_field()->text(),
                                  tab->wiggle_seconds_field()->text()};
        QCOMPARE(numbers, QStringList({"1280", "720", "30", "5", "2", "3", "9"}));
        QCOMPARE(tab->mode_list()->currentText(), QString("Scatter"));
        QCOMPARE(tab->preset_list()->currentText(), QString("Medium"));
        QCOMPARE(tab->brand_list()->currentText(), QString("None"));  // an unknown brand shows None
        // An unknown intro mode shows this entry in its place.
        QCOMPARE(tab->intro_list()->currentText(), QString("Overlay on first"));
        QCOMPARE(tab->title_field()->text(), QString(" My title "));
        // Compared as plain text, so even the brand and the intro mode that could not be shown
        // must still stand in the file. Building the tab must not write its replacements over
        // them.
        QCOMPARE(test::read_text(layout().SETTINGS_PATH), saved);
        QCOMPARE(tab->wiggle_panel()->objectName(), QString("WigglePanel"));
        QCOMPARE(tab->run_button()->text().trimmed(), QString("Process"));
    }

    void every_edit_is_saved()
    {
        EncodeMergeTab* tab = open_tab();
        // Outer blanks and quotes around a path are dropped before saving, while the blanks inside
        // the title's text below are kept.
        tab->source_picker()->setText(" \"/my clips\" ");
        tab->title_field()->setText(" Tom's day ");
        tab->brand_list()->setCurrentText("larkmoor");
        tab->intro_list()->setCurrentText("Duplicate first");
        tab->fps_field()->setText(" +30 ");
        // Read once after the last edit, so this also proves that no later edit undid an earlier
        // one.
        const Json s = section();
        QCOMPARE(QString::fromStdString(s["source_folder"].get<std::string>()), QString("/my clips"));
        QCOMPARE(QString::fromStdString(s["title"].get<std::string>()), QString(" Tom's day "));
        QCOMPARE(QString::fromStdString(s["brand"].get<std::string>()), QString("larkmoor"));
        QCOMPARE(QString::fromStdString(s["brand_intro_mode"].get<std::string>()), QString("Duplicate first"));
        // " +30 " must be saved as the number 30; a string would not compare equal.
        QVERIFY(s["fps"] == Json(30));
    }

    void a_field_without_a_whole_number_keeps_the_saved_value()
    {
        EncodeMergeTab* tab = open_tab(R"({"encode_merge": {"width": 640}})");
        // The field keeps what was typed while the file keeps 640, so the two differ until a whole
        // number is entered.
        tab->width_field()->setText("64a");
        QCOMPARE(tab->width_field()->text(), QString("64a"));
        QVERIFY(section()["width"] == Json(640));
        // A fraction is neither rounded nor cut to 2; it is not saved at all.
        tab->width_field()->setText("2.5");
        QVERIFY(section()["width"] == Json(640));
        tab->width_field()->setText("800");
        QVERIFY(section()["width"] == Json(800));
    }

    void wiggle_presets_data()
    {
        // "saved" is the settings text, empty for none, and "action" a list of steps split at ",
        // ". "shown" is matched with shown_wiggle() and "state" with wiggle_state().
        QTest::addColumn<QString>("saved");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("state");
        // The values in use (1 10 Flow) and the custom set (2 8 Scatter) differ in each part, so
        // taking one from the wrong set would show.
        const QString custom_2_8 =
            R"({"encode_merge": {"wiggle_preset": "Low", "cam_motion": 1, "s_wiggle": 10, "wiggle_mode": "Flow",
                "custom_wiggle": {"cam_motion": 2, "s_wiggle": 8, "wiggle_mode": "Scatter"}}})";
        // High fills in 10 6 Flow, but the custom set to the right of the bar stays at 0 0 Flow.
        QTest::newRow("a named preset leaves the custom values") << ""
                                                                 << "preset High"
                                                                 << "10 6 Flow High"
                                                                 << "10 6 Flow High | 0 0 Flow";
        // High gives 10 6 Flow and the edit makes it 4 6 Flow. The whole set becomes the custom
        // one, including the 6 seconds that were not touched.
        QTest::newRow("an edit under a preset turns it into Custom") << ""
                                                                     << "preset High, wiggle 4"
                                                                     << "4 6 Flow Custom"
                                                                     << "4 6 Flow Custom | 4 6 Flow";
        // The mode counts as an edit just as a number does: 12 5 stay from the preset, and only
        // the mode changes.
        QTest::newRow("a mode change under a preset turns it into Custom") << ""
                                                                           << "preset Scatter, mode Flow"
                                                                           << "12 5 Flow Custom"
                                                                           << "12 5 Flow Custom | 12 5 Flow";
        QTest::newRow("Custom brings the stored values back") << custom_2_8 << "preset Custom"
                                                              << "2 8 Scatter Custom"
                                                              << "2 8 Scatter Custom | 2 8 Scatter";
        // With nothing saved the tab starts under Custom at 0 0 Flow, so each step writes to both
        // sets.
        QTest::newRow("edits under Custom are the custom values") << ""
                                                                  << "wiggle 7, seconds 3, mode Scatter"
                                                                  << "7 3 Scatter Custom"
                                                                  << "7 3 Scatter Custom | 7 3 Scatter";
        // Typing 7 stores 7 0 Flow as the custom set. Medium then replaces only the values in use,
        // and Custom brings 7 0 Flow back.
        QTest::newRow("a preset and back keeps the custom values") << ""
                                                                   << "wiggle 7, preset Medium, preset Custom"
                                                                   << "7 0 Flow Custom"
                                                                   << "7 0 Flow Custom | 7 0 Flow";
        // Here "custom_wiggle" is a string and not a set of values, so each part falls back to 0,
        // 0 and Flow. Choosing Custom also writes a proper set in its place.
        QTest::newRow("a broken custom set reads as zeros")
            << R"({"encode_merge": {"wiggle_preset": "High", "custom_wiggle": "broken"}})"
            << "preset Custom"
            << "0 0 Flow Custom"
            << "0 0 Flow Custom | 0 0 Flow";
    }
    void wiggle_presets()
    {
        QFETCH(QString, saved);
        QFETCH(QString, action);
        QFETCH(QString, shown);
        QFETCH(QString, state);
        EncodeMergeTab* tab = open_tab(saved.toStdString());
        for (const QString& step : action.split(", ")) {
            // Everything after the first blank: "preset High" gives "High".
            const QString value = step.section(' ', 1);
            if (step.startsWith("preset ")) {
                tab->preset_list()->setCurrentText(value);
            } else if (step.startsWith("mode ")) {
                tab->mode_list()->setCurrentText(value);
            } else if (step.startsWith("wiggle ")) {
                // The field is emptied first, or the digits would be added to the old number. They
                // arrive as key events, as from a user.
                tab->wiggle_field()->clear();
                QTest::keyClicks(tab->wiggle_field(), value);
            } else if (step.startsWith("seconds ")) {
                tab->wiggle_seconds_field()->clear();
                QTest::keyClicks(tab->wiggle_seconds_field(), value);
            }
        }
        // The widgets and the file are checked apart, since either could be right while the other
        // is stale.
        QCOMPARE(shown_wiggle(tab), shown);
        QCOMPARE(wiggle_state(), state);
    }

    void typing_under_high_saves_the_typed_value_as_custom()
    {
        EncodeMergeTab* tab = open_tab();
        tab->preset_list()->setCurrentText("High");
        tab->wiggle_field()->setFocus();
        // The cursor goes behind the "10" with nothing marked, so Backspace takes only the 0 and
        // leaves 1. With the text marked, the key would empty the field.
        tab->wiggle_field()->end(false);
        QTest::keyClick(tab->wiggle_field(), Qt::Key_Backspace);
        QCOMPARE(shown_wiggle(tab), QString("1 6 Flow Custom"));
        QCOMPARE(wiggle_state(), QString("1 6 Flow Custom | 1 6 Flow"));
    }

    void organizer_folders_load_only_when_they_exist()
    {
        EncodeMergeTab* tab = open_tab();
        // A folder that does not exist leaves the picker empty.
        tab->load_organizer_folder(host_->path("missing"));
        QCOMPARE(tab->source_picker()->text(), QString());
        tab->load_organizer_folder(host_->root());
        QCOMPARE(tab->source_picker()->text(), host_->root());
        QVERIFY(section()["source_folder"] == Json(host_->root().toStdString()));
    }

    // A folder dropped on the tab is the source; a file goes only into the
    // audio field, when dropped on it.
    void dropped_paths_fill_their_fields()
    {
        EncodeMergeTab* tab = open_tab();
        const QString music = host_->path("music.mp3");
        // The file has to exist for the drop, but its content does not matter here.
        test::write_text(path_of(music), "");
        // False means the drop was refused: the log panel takes no file.
        QVERIFY(!test::drop_path(tab->log_panel(), music));
        // Over the title too, a folder is the tab's source, never title text.
        tab->title_field()->setText("Night");
        QVERIFY(test::drop_path(tab->title_field(), host_->root()));
        QCOMPARE(tab->source_picker()->text(), host_->root());
        QCOMPARE(tab->title_field()->text(), QString("Night"));
        // Emptied so that the next check cannot pass on the folder left by the first drop.
        tab->source_picker()->setText("");
        QVERIFY(test::drop_path(tab->status_line(), host_->root()));
        QCOMPARE(tab->source_picker()->text(), host_->root());
        // Neither folder drop may reach the audio field.
        QCOMPARE(tab->audio_picker()->text(), QString());
        QVERIFY(test::drop_path(tab->audio_picker()->edit, music));
        QCOMPARE(tab->audio_picker()->text(), music);
        QVERIFY(section()["source_folder"] == Json(host_->root().toStdString()));
        QVERIFY(section()["audio_path"] == Json(music.toStdString()));
    }

    // The kits in the overlays folder follow "None" and "larkmoor"; a saved
    // kit that has gone shows "None", and a kit made meanwhile appears when
    // the tab is shown again.
    void the_brand_list_offers_the_kits_of_the_overlays_folder_data()
    {
        // "saved" is the brand in the settings file and "shown" the entry the list must settle on.
        QTest::addColumn<QString>("saved");
        QTest::addColumn<QString>("shown");
        QTest::newRow("a kit") << "Acme"
                               << "Acme";
        QTest::newRow("a kit with a watermark only") << "Zed"
                                                     << "Zed";
        QTest::newRow("the built-in kit") << "larkmoor"
                                          << "larkmoor";
        QTest::newRow("a kit that is gone") << "Gone"
                                            << "None";
    }
    void the_brand_list_offers_the_kits_of_the_overlays_folder()
    {
        QFETCH(QString, saved);
        QFETCH(QString, shown);
        ensure_resource_dirs();
        const fs::path overlays = ResourceLocator().overlays_dir();
        // Acme has two pictures but is listed once. "overlogo.png" has no name before the ending,
        // so it makes no kit.
        for (const char* name : {"Acme_overlogo.png", "Acme_watermark.png", "Zed_watermark.png", "overlogo.png"}) {
            test::write_text(overlays / name, "");
        }
        // Joined by hand without escaping, so a saved name in the rows must not hold quotes or
        // backslashes.
        const std::string settings = "{\"encode_merge\": {\"brand\": \"" + saved.toStdString() + "\"}}";
        EncodeMergeTab* tab = open_tab(settings);
        QStringList listed;
        for (int i = 0; i < tab->brand_list()->count(); ++i) {
            listed << tab->brand_list()->itemText(i);
        }
        QCOMPARE(listed, QStringList({"None", "larkmoor", "Acme", "Zed"}));
        QCOMPARE(tab->brand_list()->currentText(), shown);
        QCOMPARE(test::read_text(layout().SETTINGS_PATH), settings);  // nothing saved while the tab is built

        test::write_text(overlays / "Beta_overlogo.png", "");
        // The tab was open when Beta was added, so only hiding and showing it makes it read the
        // folder again.
        host_->hide_tab();
        host_->show_tab();
        // None, larkmoor, Acme, Beta and Zed: the new kit takes its place by name at index 3, not
        // at the end.
        QTRY_COMPARE(tab->brand_list()->count(), 5);
        QCOMPARE(tab->brand_list()->itemText(3), QString("Beta"));
        QCOMPARE(tab->brand_list()->currentText(), shown);
        // The chosen kit removed in Settings: "None" is shown and saved.
        tab->brand_list()->setCurrentText("Acme");
        // Both pictures must go, because either one alone would keep Acme in the list, as Zed's
        // watermark does.
        for (const char* name : {"Acme_overlogo.png", "Acme_watermark.png"}) {
            fs::remove(overlays / name);
        }
        host_->hide_tab();
        host_->show_tab();
        QTRY_COMPARE(tab->brand_list()->currentText(), QString("None"));
        // The fallback is saved as well, unlike when the tab is first built with a kit that is
        // gone.
        QVERIFY(section()["brand"] == Json("None"));
    }

    // The title is marked as required until it holds 3 characters, before
    // any run says so.
    void the_title_is_marked_as_required_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("unmet");
        QTest::newRow("empty") << "" << true;
        QTest::newRow("two letters") << "ab" << true;
        // Outer blanks do not count: six characters are typed, but only two remain.
        QTest::newRow("blanks around two") << "  ab  " << true;
        QTest::newRow("three letters") << "abc" << false;
        QTest::newRow("three letters beyond ASCII") << QString::fromUtf8("日本語") << false;
        // Each of these takes two UTF-16 units, so QString::size() gives 4. The rule has to count
        // characters, which makes 2 and is too few.
        QTest::newRow("two beyond the basic plane") << QString::fromUtf8("😀😀") << true;
    }
    void the_title_is_marked_as_required()
    {
        QFETCH(QString, title);
        QFETCH(bool, unmet);
        EncodeMergeTab* tab = open_tab();
        QCOMPARE(tab->title_field()->placeholderText(), QString("Required: at least 3 characters"));
        // Checked before any typing: a new tab has an empty title, so the mark must be there from
        // the start.
        QVERIFY(tab->title_field()->property("requirementUnmet").toBool());
        tab->title_field()->setText(title);
        QCOMPARE(tab->title_field()->property("requirementUnmet").toBool(), unmet);
        // The hint stays in the tool tip whether or not the title meets the rule.
        QVERIFY(tab->title_field()->toolTip().contains("at least 3 characters"));
    }

    void a_run_locks_the_window_and_reports_completion()
    {
        const fs::path clips = root() / "clips";
        clip(clips / "a.mp4", 1);
        clip(clips / "b.mp4", 1);
        // The size and rate differ from those of the clips, 160x120 at 24, so the merge cannot
        // pass them through as they are.
        EncodeMergeTab* tab = open_tab(R"({"encode_merge": {"width": 96, "height": 64, "fps": 12}})");
        tab->source_picker()->setText(QString::fromStdString(clips.string()));
        tab->title_field()->setText("Tab run");
        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        // Read straight after the click: the button, status, log and locks must all change before
        // the click handler returns.
        QCOMPARE(tab->run_button()->text().trimmed(), QString("Stop"));
        QCOMPARE(tab->status_line()->text(), QString("Processing..."));
        QVERIFY(tab->log_panel()->toPlainText().startsWith("Encode Merge started."));
        QVERIFY(!tab->title_field()->isEnabled());
        QVERIFY(!host_->tab_button()->isEnabled());
        QCOMPARE(host_->stop_button(), static_cast<QWidget*>(tab->run_button()));
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), 60000);
        // The title names the result, with the blank turned into an underscore: "Tab run" gives
        // Tab_run.mp4, beside the clips.
        const QString expected = "Complete: " + QString::fromStdString((clips / "Tab_run.mp4").string());
        // Read without a further wait, so the final status must be set by the time job_running()
        // turns false.
        QCOMPARE(tab->status_line()->text(), expected);
        QVERIFY(tab->log_panel()->toPlainText().endsWith(expected));
        QCOMPARE(tab->progress_bar()->value(), 100);
        auto* result = tab->findChild<ResultLine*>();
        QVERIFY(result->isVisibleTo(tab));
        QCOMPARE(result->text_label()->text(), "Saved Tab_run.mp4 in " + QString::fromStdString(clips.string()));
        QCOMPARE(result->open_url(), QUrl::fromLocalFile(QString::fromStdString((clips / "Tab_run.mp4").string())));
        QCOMPARE(tab->run_button()->text().trimmed(), QString("Process"));
        // One lock and one release, in that order; a second "busy on" or a missing "busy off"
        // would fail here.
        QCOMPARE(host_->calls(), QStringList({"busy on", "busy off"}));
    }

    // A scenario's joined folder starts a merge; one that comes while a merge
    // runs never stops it.
    void a_handed_folder_starts_a_run_unless_one_is_running()
    {
        const fs::path clips = root() / "joined";
        clip(clips / "a.mp4", 1);
        // This folder exists, so what turns it away below is the running merge and not a bad path.
        const fs::path other = root() / "other";
        fs::create_directories(other);
        // The title comes from the settings, because a handed folder starts the run at once and a
        // title under 3 characters would make it fail.
        EncodeMergeTab* tab =
            open_tab(R"({"encode_merge": {"width": 96, "height": 64, "fps": 12, "title": "Joined run"}})");
        const QString folder = QString::fromStdString(clips.string());
        tab->run_on_folder(folder);
        QVERIFY(tab->job_running());
        QCOMPARE(tab->source_picker()->text(), folder);
        QVERIFY(section()["source_folder"] == Json(clips.string()));
        tab->run_on_folder(QString::fromStdString(other.string()));
        // The first run goes on, and the picker below still names its folder, not the one that was
        // turned away.
        QVERIFY(tab->job_running());
        QCOMPARE(tab->source_picker()->text(), folder);
        QVERIFY(tab->log_panel()->toPlainText().contains("was not started."));
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), 60000);
        // On a failure the whole log is printed, which tells why the merge did not complete.
        QVERIFY2(tab->status_line()->text().startsWith("Complete: "), qPrintable(tab->log_panel()->toPlainText()));
    }

    void a_second_click_only_stops_and_the_run_cleans_up()
    {
        const fs::path clips = root() / "clips";
        for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
            // Three clips of 144 frames each at 640x480 keep the merge busy long enough for the
            // second click to find it running.
            clip(clips / name, 6, "640x480");
        }
        EncodeMergeTab* tab = open_tab(R"({"encode_merge": {"width": 640, "height": 480, "fps": 24}})");
        tab->source_picker()->setText(QString::fromStdString(clips.string()));
        tab->title_field()->setText("Stopped run");
        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        // The stop has to come in the middle of an encode, when files already begun must be
        // removed.
        QTRY_VERIFY_WITH_TIMEOUT(tab->log_panel()->toPlainText().contains("Encoding a.mp4"), 30000);
        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        QVERIFY(tab->log_panel()->toPlainText().contains(
            "Stop requested. Cancelling current ffmpeg step and cleaning generated files..."));
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), 30000);
        QCOMPARE(tab->status_line()->text(), QString("Stopped; the files this run had begun were removed."));
        QVERIFY(tab->log_panel()->toPlainText().endsWith("Stopped; the files this run had begun were removed."));
        // Stopping is not a failure, so the cancelled ffmpeg step must not be reported as an
        // error.
        QVERIFY(!tab->log_panel()->toPlainText().contains("ERROR"));
        QCOMPARE(tab->progress_bar()->value(), 0);
        QCOMPARE(tab->run_button()->text().trimmed(), QString("Process"));
        // The iterator does not go into subfolders, but a folder left behind counts as one entry,
        // so both leftover files and folders raise the count.
        std::size_t left = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(clips)) {
            ++left;
        }
        QCOMPARE(left, std::size_t{3});  // only the clips: no encoded folder, no result
    }

    void a_bad_title_fails_with_a_message()
    {
        EncodeMergeTab* tab = open_tab();
        // The source is a real folder, which leaves the title as the input to be refused.
        tab->source_picker()->setText(host_->root());
        tab->title_field()->setText("ab");
        tab->on_process();
        // Awaited, because the job may report its failure after on_process() has returned.
        QTRY_COMPARE_WITH_TIMEOUT(tab->status_line()->text(), QString("Failed"), 10000);
        // The message alone, without the stack text behind it.
        QVERIFY2(tab->log_panel()->toPlainText().endsWith("\nERROR: Title must be at least 3 characters."),
                 qPrintable(tab->log_panel()->toPlainText()));
        QVERIFY(!tab->log_panel()->toPlainText().contains("#0"));
        QCOMPARE(tab->progress_bar()->value(), 0);
        // The result line exists before any run has succeeded; it is only hidden, so findChild()
        // finds it here.
        QVERIFY(!tab->findChild<ResultLine*>()->isVisibleTo(tab));
    }
};

}  // namespace qmr

// The .moc include has to follow the class, because it defines the members that Q_OBJECT declares.
QMR_UI_TEST_MAIN(qmr::EncodeMergeTabTest)
#include "encode_merge_tab_test.moc"
