#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "core/logs/debug.h"
#include "core/logs/logging_setup.h"
#include "engines/jobs/jobs.h"
#include "temp_root.h"
#include "ui/shell/main_window.h"
#include "ui/shell/splash.h"
#include "ui/shell/tab_button.h"
#include "ui/shell/tab_host.h"
#include "ui/tabs/cropper/cropper_tab.h"
#include "ui/tabs/image_effect/image_effect_tab.h"
#include "ui/tabs/organizer/organizer_tab.h"
#include "ui/widgets/job_panel.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/widgets.h"
#include "ui_test_main.h"

namespace qmr {

namespace fs = std::filesystem;

// A stand-in tool tab that records what the window asks of it.
class StandInTab : public QWidget,
                   public OrganizerFolderReceiver,
                   public OrganizerImageReceiver,
                   public OrganizerVideoReceiver,
                   public OrganizerFolderFieldReceiver {
public:
    // Builds one widget of each kind the busy-lock test looks at. Putting them in a layout
    // installed on the tab makes the tab their parent, so they are deleted with it.
    StandInTab()
    {
        auto* column = new QVBoxLayout(this);
        // The member pointers are assigned inside the braces, which are evaluated in full before
        // the first pass of the loop, so the members are set by the time the constructor ends.
        for (QWidget* widget : std::initializer_list<QWidget*>{enabled_box = new QCheckBox("on"),
                               disabled_box = new QCheckBox("off"), line = new QLineEdit, combo = new QComboBox,
                               slider = new QSlider, notes = new QTextEdit, stop = new QPushButton("Stop")}) {
            column->addWidget(widget);
        }
        // Only an editable combo box has a line edit inside it; the busy-lock test dereferences
        // lineEdit().
        combo->setEditable(true);
        // Starts disabled so that a test can tell restoring the earlier state from simply enabling
        // everything.
        disabled_box->setEnabled(false);
        // Starts disabled too, so finding it enabled during a busy lock proves that the lock
        // switched it on.
        stop->setEnabled(false);
    }
    // Each receiver method writes its own prefix before the path, so one list shows both which
    // interface was used and what was passed. A routed image, for example, becomes
    // "image:/p/a.png".
    void load_organizer_folder(const QString& folder) override { calls << "folder:" + folder; }
    void load_organizer_image(const QString& path) override { calls << "image:" + path; }
    void load_organizer_video(const QString& path) override { calls << "video:" + path; }
    void load_organizer_folder_field(const QString& folder) override { calls << "field:" + folder; }

    // Calls in the order they arrived; a tab that was never routed to keeps an empty list.
    QStringList calls;
    QCheckBox* enabled_box;
    QCheckBox* disabled_box;
    QLineEdit* line;
    QComboBox* combo;
    QSlider* slider;
    QTextEdit* notes;
    QPushButton* stop;
};

// A tool tab whose job runs until it is stopped and then takes a moment to
// clean up, as an ffmpeg run does.
class JobTab : public QWidget {
public:
    JobTab()
    {
        auto* column = new QVBoxLayout(this);
        panel = new JobPanel({.run_label = "Process"}, this);
        column->addWidget(panel);
    }
    void start()
    {
        // The job body runs against a JobContext and ends only by throwing, so a test that starts
        // it must also stop it, directly or by closing the window.
        panel->start("wait_for_stop", [](const JobContext& context) {
            // Waits in slices of 10 ms until wait_for reports the cancel, which keeps the job
            // going for as long as the test needs without spinning.
            while (!context.cancel.wait_for(std::chrono::milliseconds(10))) {
            }
            // This pause keeps the job alive for at least 100 ms after the stop request. The
            // closing test relies on it to see the window still visible while it waits.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // A stopped job leaves by exception, and the panel is expected to show that as
            // "Stopped" and not as a failure.
            throw std::runtime_error("Process cancelled.");
        });
    }
    JobPanel* panel;
};

// Members hold what must outlast the window of a test: each window is a local of its test
// function, so it is destroyed before init() or make_window() replaces the directory, the logging
// or the settings store.
class MainWindowTest : public QObject {
    Q_OBJECT

private:
    // Replacing the pointer in init() deletes the previous temporary directory along with its
    // contents.
    std::unique_ptr<QTemporaryDir> dir_;
    fs::path resources_;
    LoggingSetup logging_;
    std::unique_ptr<SettingsStore> settings_;
    // Borrowed pointers, filled in by the tab factories and keyed by tab id. They are good only
    // while the window that holds the tabs exists, and are cleared before another window is built.
    std::map<QString, StandInTab*> stand_ins_;

    std::map<QString, JobTab*> job_tabs_;

    // Every tab a stand-in; those named in `with_jobs` carry a job panel.
    std::unique_ptr<MainWindow> make_window(const QStringList& with_jobs = {})
    {
        // A new store for each window. A test that needs stored values writes settings.json before
        // calling make_window(), and afterwards reads settings_ to see what the window changed.
        settings_ = std::make_unique<SettingsStore>();
        TabOverrides overrides;
        stand_ins_.clear();
        job_tabs_.clear();
        for (const TabSpec& spec : tab_specs()) {
            const QString id = spec.tab_id;
            if (with_jobs.contains(id)) {
                // The id is captured by value because the factory is kept in the map and called
                // after this loop pass is over. The factory records the tab at the moment it is
                // created.
                overrides[id] = [this, id](SettingsStore&) -> QWidget* {
                    auto* tab = new JobTab;
                    job_tabs_[id] = tab;
                    return tab;
                };
                continue;
            }
            overrides[id] = [this, id](SettingsStore&) -> QWidget* {
                auto* tab = new StandInTab;
                stand_ins_[id] = tab;
                return tab;
            };
        }
        return std::make_unique<MainWindow>(*settings_, logging_.logger, overrides);
    }
    // Searches the run log, as opposed to the debug log. The flush comes first so that lines still
    // held by the logger are on disk when the file is read.
    bool run_log_has(const std::string& text)
    {
        logging_.logger.flush();
        return test::read_text(logging_.run_log_path).find(text) != std::string::npos;
    }
    // A small PNG standing in for a 25 px icon file.
    void make_icon(const QString& name)
    {
        fs::create_directories(layout().ASSETS_DIR / "icons" / "25px");
        QImage image(25, 25, QImage::Format_ARGB32);
        image.fill(Qt::green);
        // QVERIFY returns from this helper only, so a failed save marks the test as failed while
        // the caller carries on.
        QVERIFY(image.save(icon_path(name)));
    }
    // The raw file text, unparsed, so a test can also prove that the file was not rewritten at
    // all.
    std::string settings_text() { return test::read_text(resources_ / "config" / "settings.json"); }
    int debug_log_count(const std::string& text)
    {
        logging_.logger.flush();
        const std::string log = test::read_text(logging_.debug_log_path);
        int count = 0;
        // The search resumes one character after each hit, so matches that overlap would be
        // counted separately; the log phrases used here do not overlap themselves.
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

private slots:
    // QtTest calls this before each test function, and again for each data row. The order matters:
    // the variable must be set before the layout is reloaded, and the layout must be reloaded
    // before its paths are read and logging is configured.
    void init()
    {
        dir_ = std::make_unique<QTemporaryDir>();
        qputenv("QMR_APP_ROOT", dir_->path().toUtf8());
        // Clears what an earlier test may have left in the process environment; with the variable
        // set, the window makes no splash.
        qunsetenv("QMR_LAUNCHED_BY");
        reload_layout_for_tests();
        resources_ = layout().RESOURCES_DIR;
        logging_ = configure_logging();
    }

    void tab_bar_follows_development_mode_data()
    {
        QTest::addColumn<bool>("marker");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("first");
        QTest::newRow("normal") << false << 10 << "encode_merge";
        // Development mode adds one tab and puts it in front: 10 + 1 = 11, with scenarios first.
        QTest::newRow("development") << true << 11 << "scenarios";
    }
    void tab_bar_follows_development_mode()
    {
        QFETCH(bool, marker);
        QFETCH(int, count);
        QFETCH(QString, first);
        ensure_resource_dirs();
        if (marker) {
            // Only development rows get the marker file, and it is written before the window is
            // built.
            test::write_text(layout().DEV_MODE_MARKER_PATH, "");
        }
        auto window = make_window();
        QCOMPARE(window->visible_tabs().size(), count);
        QCOMPARE(window->visible_tabs().front(), first);
        QCOMPARE(window->windowTitle(), QString("Quillmore BETA"));
        // Outside development mode the hidden tab has no page either, so get_tab gives null for
        // it.
        QCOMPARE(window->get_tab("scenarios") != nullptr, marker);
        QCOMPARE(window->tab_button("settings")->objectName(), QString("TopTabButton"));
        QCOMPARE(window->tab_button("settings")->toolTip(),
                 QString("Manage shared Quillmore settings and import brand logo/watermark PNG overlays."));
    }

    void opens_on_settings_and_keeps_the_stored_tab_until_a_click()
    {
        ensure_resource_dirs();
        // The stored tab differs from both the opening tab and the one clicked later, so the three
        // cannot be confused.
        test::write_text(resources_ / "config" / "settings.json", R"({"active_tab": "trim_clip"})");
        auto window = make_window();
        QCOMPARE(window->current_tab(), QString("settings"));
        QCOMPARE(window->tab_button("settings")->property("activeTab").toBool(), true);
        QCOMPARE(window->tab_button("trim_clip")->property("activeTab").toBool(), false);
        // Compares the whole file, spacing included: opening on settings must not overwrite the
        // tab the user had stored.
        QCOMPARE(settings_text(), std::string(R"({"active_tab": "trim_clip"})"));
        QTest::mouseClick(window->tab_button("cropper"), Qt::LeftButton);
        QCOMPARE(window->current_tab(), QString("cropper"));
        QVERIFY(settings_text().find(R"("active_tab": "cropper")") != std::string::npos);
        // A count of exactly one shows that a single click activates the tab once, and that the
        // earlier opening did not log this tab.
        QCOMPARE(debug_log_count("Activated tab: cropper"), 1);
    }

    void activating_a_hidden_tab_clears_every_button_and_keeps_the_page()
    {
        auto window = make_window();
        // No marker exists here, so scenarios has no button and no page. The request is still
        // stored as the active tab, yet the settings page stays in view and no button is marked.
        window->activate_tab("scenarios");
        QCOMPARE(window->current_tab(), QString("settings"));
        for (const QString& id : window->visible_tabs()) {
            QCOMPARE(window->tab_button(id)->property("activeTab").toBool(), false);
        }
        QVERIFY(settings_->get("active_tab") == Json("scenarios"));
    }

    // The width is pasted into the JSON as it stands, so "\"1400\"" is a JSON string while "1500"
    // is a number.
    void window_size_comes_from_settings_data()
    {
        QTest::addColumn<QString>("width");
        QTest::addColumn<int>("expected");
        QTest::newRow("integer") << "1500" << 1500;
        QTest::newRow("text") << "\"1400\"" << 1400;
        // The fraction is cut off, not rounded: 1500.7 gives 1500, where rounding would give 1501.
        QTest::newRow("fraction") << "1500.7" << 1500;
        // Text that is no number falls back to 1280, the same result as null and as a width below
        // the minimum.
        QTest::newRow("words") << "\"wide\"" << 1280;
        QTest::newRow("below minimum") << "1000" << 1280;
        QTest::newRow("null") << "null" << 1280;
    }
    void window_size_comes_from_settings()
    {
        QFETCH(QString, width);
        QFETCH(int, expected);
        ensure_resource_dirs();
        test::write_text(resources_ / "config" / "settings.json",
                         "{\"window\": {\"width\": " + width.toStdString() + ", \"height\": 950}}");
        auto window = make_window();
        QCOMPARE(window->width(), expected);
        // The height is valid in each row, so a bad width must not drag the height back to its
        // default.
        QCOMPARE(window->height(), 950);
        QCOMPARE(window->minimumSize(), QSize(1280, 900));
    }

    void a_burst_of_resizes_is_saved_once()
    {
        auto window = make_window();
        window->show();
        QTest::qWait(400);  // the resize of the first show settles and saves
        // Saves made up to this point are subtracted below, so only the burst is counted.
        const int before = debug_log_count("Saved window state");
        // Each resize is handled before the next, with no pause between them:
        // a slow, busy machine must not split the burst.
        for (int i = 0; i < 10; ++i) {
            // Widths run from 1300 to 1300 + 10 * 9 = 1390, so the one saved size must be the last
            // of the burst, 1390x910.
            window->resize(1300 + 10 * i, 910);
            QCoreApplication::processEvents();
        }
        // Leaves time for the delayed save to fire, and for a second one to show up if the burst
        // had been split.
        QTest::qWait(450);
        QCOMPARE(debug_log_count("Saved window state") - before, 1);
        QCOMPARE(debug_log_count("Saved window state: 1390x910 maximized=False"), 1);
        const Json saved = parse_json_text(settings_text());
        // Comparing the dumped text checks the order of the keys as well as their values, and that
        // no other key is present.
        QCOMPARE(saved["window"].dump(), std::string(R"({"width":1390,"height":910,"maximized":false})"));
    }

    void closing_saves_the_window_state()
    {
        auto window = make_window();
        window->show();
        // No event loop runs between this resize and the close, so the new size cannot have been
        // saved by the delayed save; closing has to write it.
        window->resize(1333, 944);
        window->close();
        QVERIFY(parse_json_text(settings_text())["window"]["width"] == Json(1333));
        // The file is read without a flush by the test, so the closing line must already be
        // written when close() returns.
        QVERIFY(test::read_text(logging_.run_log_path).find("[INFO] Quillmore closed.") != std::string::npos);
    }

    // Closing while a job runs asks first; "Keep working" leaves the job and
    // the window as they were, "Stop and close" stops every running job and
    // closes once they have ended.
    void closing_during_a_job_asks_first_data()
    {
        QTest::addColumn<QStringList>("running");
        QTest::addColumn<bool>("stop_and_close");
        QTest::addColumn<int>("questions");
        QTest::addColumn<bool>("closes");
        // With no job running the answer is never asked for, so the value of stop_and_close has no
        // effect in this row.
        QTest::newRow("nothing running") << QStringList{} << true << 0 << true;
        QTest::newRow("keep working") << QStringList{"encode_brand"} << false << 1 << false;
        QTest::newRow("stop and close") << QStringList{"encode_brand"} << true << 1 << true;
        // Two running jobs still lead to one question, and its answer applies to both.
        QTest::newRow("two jobs, stop and close") << QStringList{"encode_brand", "interpolate"} << true << 1 << true;
    }
    void closing_during_a_job_asks_first()
    {
        QFETCH(QStringList, running);
        QFETCH(bool, stop_and_close);
        QFETCH(int, questions);
        QFETCH(bool, closes);
        auto window = make_window({"encode_brand", "interpolate"});
        int asked = 0;
        // Replaces the question to the user, so no dialog blocks the test. Returning true means
        // "Stop and close", false means "Keep working".
        window->set_close_question([&](QWidget* parent) {
            ++asked;
            // QCOMPARE contains a bare return, which would not compile in a lambda that returns
            // bool, so it sits in an inner lambda that returns nothing.
            [&] { QCOMPARE(parent, window.get()); }();
            return stop_and_close;
        });
        window->show();
        for (const QString& id : running) {
            job_tabs_[id]->start();
        }
        window->close();
        // The question is asked inside close(), so the count is already final here.
        QCOMPARE(asked, questions);
        if (!running.isEmpty() && stop_and_close) {
            // The window waits for the stopped jobs; a second close asks nothing more.
            QVERIFY(window->isVisible());
            // The repeated close must neither ask again nor shut the window early; the jobs are
            // still in their 100 ms of cleanup.
            window->close();
            QCOMPARE(asked, questions);
        }
        for (const QString& id : running) {
            // Checks each job separately: after "Stop and close" each one must be stopping, after
            // "Keep working" none may be.
            QCOMPARE(job_tabs_[id]->panel->stopping(), stop_and_close);
        }
        if (closes) {
            // Keeps handling events while it waits, which the finishing jobs need in order to
            // report back to the window.
            QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 5000);
            QVERIFY(window->running_job_panels().empty());
            for (const QString& id : running) {
                QCOMPARE(job_tabs_[id]->panel->status_line()->text(), QString("Stopped"));
            }
            QVERIFY(run_log_has("Quillmore closed."));
        } else {
            // Gives a close that was wrongly put off a chance to happen before the window is
            // checked.
            QTest::qWait(100);
            QVERIFY(window->isVisible());
            QCOMPARE(window->running_job_panels().size(), std::size_t(running.size()));
            QVERIFY(run_log_has("Close cancelled: a job is still running."));
            QVERIFY(!run_log_has("Quillmore closed."));
            // The jobs would otherwise run on past the test, since they end only when stopped. The
            // wait below makes sure they are gone before the window is destroyed.
            for (const QString& id : running) {
                job_tabs_[id]->panel->request_stop();
            }
            QTRY_VERIFY_WITH_TIMEOUT(window->running_job_panels().empty(), 5000);
        }
    }

    // The job ended while the question was open: "Stop and close" closes at
    // once, with nothing left to wait for.
    void a_job_that_ends_during_the_question_lets_the_window_close()
    {
        auto window = make_window({"encode_brand"});
        // Plays a user who answers late: it stops the job, handles events until the panel is no
        // longer running, and then answers "Stop and close". If the job did not end within 5000
        // ms, the result is false and the window would stay open.
        window->set_close_question([&](QWidget*) {
            job_tabs_["encode_brand"]->panel->request_stop();
            return QTest::qWaitFor([&] { return !job_tabs_["encode_brand"]->panel->running(); }, 5000);
        });
        window->show();
        job_tabs_["encode_brand"]->start();
        window->close();
        // Checked straight after close() with no waiting, because there is no job left whose end
        // could close the window later.
        QVERIFY(!window->isVisible());
        QVERIFY(!window->closing_after_stop());
        QVERIFY(run_log_has("Quillmore closed."));
    }

    void busy_lock_freezes_inputs_and_restores_them()
    {
        auto window = make_window();
        // The lock acts on the page being shown, so encode_brand has to be the current tab first.
        window->activate_tab("encode_brand", false);
        StandInTab* tab = stand_ins_["encode_brand"];
        // The second argument is the one control that must stay usable during the lock, so a
        // running job can be stopped.
        window->set_app_busy(true, tab->stop);
        for (const QString& id : window->visible_tabs()) {
            QVERIFY(!window->tab_button(id)->isEnabled());
        }
        QVERIFY(!tab->enabled_box->isEnabled());
        QVERIFY(!tab->line->isEnabled());
        QVERIFY(!tab->combo->isEnabled());
        // The editor inside the combo box is a child widget, and Qt reports a child as disabled
        // when its parent is.
        QVERIFY(!tab->combo->lineEdit()->isEnabled());
        QVERIFY(!tab->slider->isEnabled());
        // The text area is left enabled on purpose by the lock, unlike the single-line field
        // above.
        QVERIFY(tab->notes->isEnabled());
        QVERIFY(tab->stop->isEnabled());
        // Other pages are left alone.
        QVERIFY(stand_ins_["cropper"]->line->isEnabled());

        window->set_app_busy(true, tab->stop);  // a second lock releases the first, then locks again
        QVERIFY(!tab->enabled_box->isEnabled());
        window->set_app_busy(false);
        for (const QString& id : window->visible_tabs()) {
            QVERIFY(window->tab_button(id)->isEnabled());
        }
        // The state brought back is the one from before the first lock. Had the second lock
        // recorded the already frozen controls, they would stay disabled here.
        QVERIFY(tab->enabled_box->isEnabled());
        // Disabled before the lock, so still disabled after it.
        QVERIFY(!tab->disabled_box->isEnabled());
        QVERIFY(tab->line->isEnabled());
        QVERIFY(tab->combo->isEnabled());
        QVERIFY(tab->slider->isEnabled());
        // The stop button is not put back to its initial disabled state; it remains enabled after
        // the unlock.
        QVERIFY(tab->stop->isEnabled());
        window->set_app_busy(false);  // an unlock without a lock only logs
        // The test made two calls with true and two with false, and each kind leaves two lines.
        QCOMPARE(debug_log_count("App busy lock enabled."), 2);
        QCOMPARE(debug_log_count("App busy lock disabled."), 2);
    }

    void tabs_reach_the_host_through_their_window()
    {
        auto window = make_window();
        // Both sides must have the same pointer type for QCOMPARE, and the cast also adjusts the
        // address to the TabHost part of the window.
        QCOMPARE(tab_host(stand_ins_["cropper"]), static_cast<TabHost*>(window.get()));
        QWidget loose;
        // A widget that is in no main window has no host, and the lookup answers null instead of
        // failing.
        QCOMPARE(tab_host(&loose), static_cast<TabHost*>(nullptr));
    }

    void organizer_routing_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("shown");
        // The merge tab works on folders, so a file is reduced to the folder that holds it:
        // /clips/a.mp4 becomes /clips.
        QTest::newRow("merge takes the folder of a video") << "encode_merge"
                                                           << "video"
                                                           << "/clips/a.mp4"
                                                           << "folder:/clips"
                                                           << "encode_merge";
        QTest::newRow("merge takes a folder") << "encode_merge"
                                              << "folder"
                                              << "/clips"
                                              << "folder:/clips"
                                              << "encode_merge";
        QTest::newRow("speed up") << "duplicate_speed_up"
                                  << "file"
                                  << "/c/x.txt"
                                  << "folder:/c"
                                  << "duplicate_speed_up";
        QTest::newRow("cropper image") << "cropper"
                                       << "image"
                                       << "/p/a.png"
                                       << "image:/p/a.png"
                                       << "cropper";
        // A file that is not an image is not loaded; only its folder goes into the tab's folder
        // field.
        QTest::newRow("cropper other file") << "cropper"
                                            << "file"
                                            << "/p/notes.txt"
                                            << "field:/p"
                                            << "cropper";
        QTest::newRow("effect folder") << "image_effect"
                                       << "folder"
                                       << "/p"
                                       << "field:/p"
                                       << "image_effect";
        QTest::newRow("effect image") << "image_effect"
                                      << "image"
                                      << "/p/a.png"
                                      << "image:/p/a.png"
                                      << "image_effect";
        QTest::newRow("trim video") << "trim_clip"
                                    << "video"
                                    << "/v/a.mp4"
                                    << "video:/v/a.mp4"
                                    << "trim_clip";
        QTest::newRow("brand video") << "encode_brand"
                                     << "video"
                                     << "/v/a.mp4"
                                     << "video:/v/a.mp4"
                                     << "encode_brand";
        QTest::newRow("interpolate video") << "interpolate"
                                           << "video"
                                           << "/v/a.mp4"
                                           << "video:/v/a.mp4"
                                           << "interpolate";
        // A refused selection also leaves the view alone: the window opened on settings and stays
        // there.
        QTest::newRow("trim refuses an image") << "trim_clip"
                                               << "image"
                                               << "/p/a.png"
                                               << ""
                                               << "settings";
        // Without the marker file scenarios is not available, so a selection sent to it is dropped
        // just like one for an unknown id.
        QTest::newRow("scenarios hidden") << "scenarios"
                                          << "image"
                                          << "/p/a.png"
                                          << ""
                                          << "settings";
        QTest::newRow("unknown action") << "nowhere"
                                        << "image"
                                        << "/p/a.png"
                                        << ""
                                        << "settings";
    }
    void organizer_routing()
    {
        QFETCH(QString, action);
        QFETCH(QString, kind);
        QFETCH(QString, path);
        QFETCH(QString, call);
        QFETCH(QString, shown);
        auto window = make_window();
        window->send_organizer_selection(action, path, kind);
        QCOMPARE(window->current_tab(), shown);
        QStringList all_calls;
        for (const auto& [id, tab] : stand_ins_) {
            all_calls << tab->calls;
        }
        QCOMPARE(all_calls, call.isEmpty() ? QStringList() : QStringList{call});
        if (!call.isEmpty()) {
            // A selection that was accepted also becomes the stored active tab.
            QVERIFY(settings_->get("active_tab") == Json(action.toStdString()));
        }
    }

    void tooltip_bar_repeats_the_tooltip_under_the_pointer()
    {
        auto window = make_window();
        QCOMPARE(window->tooltip_bar()->text(), QString("Tooltip: Hover over a control to see what it does."));
        StandInTab* tab = stand_ins_["settings"];
        // The surrounding spaces check that the bar trims the text before showing it.
        tab->line->setToolTip("  Pick a folder  ");
        QEvent enter(QEvent::Enter);
        // Delivered directly and handled before the call returns, so the test depends on neither
        // the real pointer nor the event loop.
        QApplication::sendEvent(tab->line, &enter);
        QCOMPARE(window->tooltip_bar()->text(), QString("Tooltip: Pick a folder"));
        QApplication::sendEvent(tab->slider, &enter);  // no tooltip: unchanged
        QCOMPARE(window->tooltip_bar()->text(), QString("Tooltip: Pick a folder"));
        // Created after the window was built, so the bar does not follow it and keeps the earlier
        // text although this button has a tooltip.
        auto* later = new QPushButton("later", tab);
        later->setToolTip("Made after the window");
        QApplication::sendEvent(later, &enter);
        QCOMPARE(window->tooltip_bar()->text(), QString("Tooltip: Pick a folder"));
        QApplication::sendEvent(window->tab_button("organizer"), &enter);
        QVERIFY(window->tooltip_bar()->text().startsWith("Tooltip: Browse source folders"));
    }

    // A tab shown without the pointer on its button (a file sent from the
    // Organizer, a hand-off between tabs) must not keep the text of a control
    // on the tab the user left: the bar names the tab now shown.
    void tooltip_bar_follows_the_tab_shown()
    {
        auto window = make_window();
        StandInTab* settings = stand_ins_["settings"];
        settings->line->setToolTip("Pick a folder");
        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(settings->line, &enter);
        QCOMPARE(window->tooltip_bar()->text(), QString("Tooltip: Pick a folder"));

        // The id is already the current one, so nothing changes on screen and the hovered text is
        // still valid.
        window->activate_tab("settings");  // the same page: unchanged
        QCOMPARE(window->tooltip_bar()->text(), QString("Tooltip: Pick a folder"));
        window->activate_tab("no_such_tab");  // no page shown: unchanged
        QCOMPARE(window->tooltip_bar()->text(), QString("Tooltip: Pick a folder"));

        window->send_organizer_selection("cropper", "/p/a.png", "image");
        QCOMPARE(window->current_tab(), QString("cropper"));
        // Compared with the button's own tooltip, so the bar must take its text from the tab now
        // shown.
        QCOMPARE(window->tooltip_bar()->text(), "Tooltip: " + window->tab_button("cropper")->toolTip());
        QVERIFY(window->tooltip_bar()->text().startsWith("Tooltip: Crop images from a folder"));

        // click() sends no Enter event, so the new text can only come from the change of tab.
        window->tab_button("interpolate")->click();
        QVERIFY(window->tooltip_bar()->text().startsWith("Tooltip: Retiming tool"));
    }

    void splash_shows_for_two_seconds()
    {
        auto window = make_window();
        window->show();
        QVERIFY(window->splash() != nullptr);
        QVERIFY(window->splash()->isVisible());
        // The overlay must cover the whole client area of the window.
        QCOMPARE(window->splash()->geometry(), window->rect());
        QVERIFY(!window->splash()->has_picture());  // no picture in a bare root: the name is drawn
        // The limit leaves a second of slack over the 2000 ms that the log line names.
        QTRY_VERIFY_WITH_TIMEOUT(!window->splash()->isVisible(), 3000);
        QCOMPARE(debug_log_count("Splash overlay shown for 2000 ms."), 1);
        QCOMPARE(debug_log_count("Splash overlay hidden."), 1);
    }

    void native_launcher_suppresses_the_splash()
    {
        // Set before the window is built, as the window decides on the splash while it is being
        // constructed. init() clears the variable before the next test.
        qputenv("QMR_LAUNCHED_BY", "launcher");
        auto window = make_window();
        QVERIFY(window->splash() == nullptr);
        QCOMPARE(debug_log_count("Native launcher splash active; in-app splash overlay disabled."), 1);
    }

    void splash_picture_covers_the_window_data()
    {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<QSize>("area");
        QTest::addColumn<QRect>("expected");
        // The larger of the two scales wins so that no gap is left: 1280/1500 is about 0.853 and
        // 900/1000 is 0.9, giving 1350x900. The 70 surplus pixels are split evenly, so x is -35.
        QTest::newRow("wide picture") << QSize(1500, 1000) << QSize(1280, 900) << QRect(-35, 0, 1350, 900);
        // Here the width decides: 1280/1000 = 1.28 gives 1280x1920, and the surplus height of 1020
        // is split into 510 above and 510 below.
        QTest::newRow("tall picture") << QSize(1000, 1500) << QSize(1280, 900) << QRect(0, -510, 1280, 1920);
        QTest::newRow("same shape") << QSize(640, 450) << QSize(1280, 900) << QRect(0, 0, 1280, 900);
    }
    void splash_picture_covers_the_window()
    {
        QFETCH(QSize, picture);
        QFETCH(QSize, area);
        QFETCH(QRect, expected);
        QCOMPARE(splash_cover_rect(picture, area), expected);
    }

    void tab_buttons_keep_their_words_readable()
    {
        auto window = make_window();
        window->show();
        window->resize(1280, 900);
        QTest::qWait(50);
        for (const QString& id : window->visible_tabs()) {
            // Depends on the window's tab buttons really being TabButton objects, as a static_cast
            // does not check.
            auto* button = static_cast<TabButton*>(window->tab_button(id));
            const QString shown = button->text().trimmed();
            // A shortened text must still be the beginning of the label. The ellipsis is cut off
            // before comparing, so "Encode M…" is checked as "Encode M".
            QVERIFY2(button->label().startsWith(shown.chopped(shown.endsWith(QChar(0x2026)) ? 1 : 0)),
                     qPrintable(shown));
            QVERIFY(button->fontMetrics().horizontalAdvance(button->text()) <= button->width());
        }
    }

    // With the theme's font, the default window shows every icon and every
    // whole label.
    void tab_bar_fits_icons_and_whole_labels_at_the_default_size()
    {
        for (const TabSpec& spec : tab_specs()) {
            // The icon files have to exist before the window is built; the temporary root starts
            // without any.
            make_icon(spec.icon);
        }
        auto& application = static_cast<QApplication&>(*QCoreApplication::instance());
        // The theme changes the font and with it the measured label widths, so it is applied
        // before the buttons are made.
        apply_theme(application);
        auto window = make_window();
        window->resize(1280, 900);
        window->show();
        QTest::qWait(50);
        for (const QString& id : window->visible_tabs()) {
            auto* button = static_cast<TabButton*>(window->tab_button(id));
            QVERIFY2(button->shows_icon(), qPrintable(id));
            QCOMPARE(button->text(), button->label());
            QVERIFY2(button->width() >= button->width_with_icon(), qPrintable(id));
            QVERIFY(button->geometry().right() < window->width());
        }
        // The application object is shared by the whole test run, so the style sheet and palette
        // are reset for the tests that follow.
        application.setStyleSheet(QString());
        application.setPalette(QPalette());
    }

    void tab_bar_falls_back_only_when_too_narrow_data()
    {
        QTest::addColumn<int>("shortfall");
        QTest::addColumn<bool>("below_full");
        QTest::addColumn<int>("fit");
        // Each row sits on the exact edge of a fallback step: the bar gets the full width or the
        // words-only width, less the shortfall. One missing pixel must be enough to move to the
        // next step.
        QTest::newRow("room for everything") << 0 << true << int(TabBarFit::Full);
        QTest::newRow("one pixel short of the icons") << 1 << true << int(TabBarFit::WordsOnly);
        QTest::newRow("room for the words") << 0 << false << int(TabBarFit::WordsOnly);
        QTest::newRow("one pixel short of the words") << 1 << false << int(TabBarFit::Shortened);
    }
    void tab_bar_falls_back_only_when_too_narrow()
    {
        QFETCH(int, shortfall);
        QFETCH(bool, below_full);
        QFETCH(int, fit);
        make_icon("merge");
        QWidget bar;
        auto* row = new QHBoxLayout(&bar);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        std::vector<TabButton*> buttons;
        for (const char* label : {"Encode Merge", "Duplicate Speed Up", "3D OpenPose Kit"}) {
            buttons.push_back(new TabButton(label, QIcon(icon_path("merge")), &bar));
            // Equal stretch lets the layout share out leftover width; the buttons are children of
            // the bar and are deleted with it.
            row->addWidget(buttons.back(), 1);
        }
        // Three buttons have two gaps of 6 pixels between them, which matches the row's spacing
        // and its zero margins. Changing the spacing or the number of buttons means changing these
        // sums.
        int full = 2 * 6;
        int words = 2 * 6;
        for (TabButton* button : buttons) {
            full += button->width_with_icon();
            words += button->width_without_icon();
        }
        const int width = (below_full ? full : words) - shortfall;
        // Called before the bar is shown, because it also sets how the buttons draw themselves,
        // and the checks below look at that after layout.
        QCOMPARE(int(fit_tab_buttons(buttons, width, 6)), fit);
        bar.resize(width, 40);
        bar.show();
        QTest::qWait(20);
        for (TabButton* button : buttons) {
            QCOMPARE(button->shows_icon(), fit == int(TabBarFit::Full));
            if (fit != int(TabBarFit::Shortened)) {
                QCOMPARE(button->text(), button->label());
            }
            // Holds for each outcome: whatever text a button shows must fit into the width the
            // layout gave it.
            QVERIFY(button->fontMetrics().horizontalAdvance(button->text()) <= button->width());
        }
        if (fit == int(TabBarFit::Shortened)) {
            // The middle button has the longest label, 18 characters against 12 and 15, so it is
            // the one expected to be cut.
            QVERIFY(buttons[1]->text().endsWith(QChar(0x2026)));
        }
    }

    void a_failing_handler_is_recorded_and_the_loop_goes_on()
    {
        // Must be installed before the throw, and is given the log folder where the crash file is
        // looked for below.
        install_exception_logging(logging_.logger, layout().LOG_DIR);
        // The exception is thrown from within the event loop. The test gets past the wait only if
        // it is caught there.
        QTimer::singleShot(0, [] { throw std::runtime_error("handler went wrong"); });
        QTest::qWait(50);
        bool still_running = false;
        // A second timer proves that events are still delivered after the failure.
        QTimer::singleShot(0, [&still_running] { still_running = true; });
        QTRY_VERIFY(still_running);
        const std::string crash = test::read_text(layout().LOG_DIR / "latest-crash.log");
        // rfind with position 0 can match only at the start, so this is a starts-with check: more
        // text may follow the message.
        QVERIFY(crash.rfind("Unhandled exception from main thread\n\nstd::runtime_error: handler went wrong", 0) == 0);
    }

    // A tab whose constructor throws gets a page with its message; the
    // window opens and every other tab works.
    void a_tab_that_fails_to_build_shows_why_in_its_place_data()
    {
        // The kind selects what the factory throws: 0 a filesystem error, 1 a runtime error, 2 a
        // plain int.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        // Most of this text is the what() of the standard library's filesystem_error, whose
        // wording depends on the library and platform.
        QTest::newRow("listing refused")
            << 0
            << "Image Effect could not start: filesystem error: directory iterator cannot open directory: Permission "
               "denied";
        QTest::newRow("other failure") << 1 << "Image Effect could not start: the presets file is broken";
        QTest::newRow("not an exception class") << 2 << "Image Effect could not start: Unknown error";
    }
    void a_tab_that_fails_to_build_shows_why_in_its_place()
    {
        QFETCH(int, kind);
        QFETCH(QString, message);
        // Built by hand instead of through make_window(), because one of the factories has to
        // throw.
        settings_ = std::make_unique<SettingsStore>();
        TabOverrides overrides;
        stand_ins_.clear();
        for (const TabSpec& spec : tab_specs()) {
            const QString id = spec.tab_id;
            // The kind is captured by value along with the id, so the factory holds its own copy
            // of both.
            overrides[id] = [this, id, kind](SettingsStore&) -> QWidget* {
                if (id == "image_effect") {
                    if (kind == 0) {
                        throw fs::filesystem_error("directory iterator cannot open directory",
                                                   std::make_error_code(std::errc::permission_denied));
                    }
                    if (kind == 1) {
                        throw std::runtime_error("the presets file is broken");
                    }
                    // An int has no what(), so a handler for std::exception would miss it; the
                    // window has to catch everything and use a general message.
                    throw 42;
                }
                auto* tab = new StandInTab;
                stand_ins_[id] = tab;
                return tab;
            };
        }
        MainWindow window(*settings_, logging_.logger, overrides);
        // The failed tab keeps its place in the bar, so the count is the same as in a normal
        // window.
        QCOMPARE(window.visible_tabs().size(), 10);
        QWidget* page = window.get_tab("image_effect");
        QVERIFY(page);
        QCOMPARE(page->objectName(), QString("TabFailedPage"));
        auto* said = page->findChild<QLabel*>("TabFailure");
        QVERIFY(said);
        QCOMPARE(said->text(), message);
        window.activate_tab("image_effect", false);
        QCOMPARE(window.current_tab(), QString("image_effect"));
        // Nothing is routed into the page; the other tabs take their routes.
        window.activate_tab("settings", false);
        // The view was moved back to settings first, so a current tab that is still settings shows
        // that the selection was refused.
        window.send_organizer_selection("image_effect", "/pics/a.png", "image");
        QCOMPARE(window.current_tab(), QString("settings"));
        window.send_organizer_selection("cropper", "/pics/a.png", "image");
        QCOMPARE(window.current_tab(), QString("cropper"));
        // at() throws for a missing id, where the index operator would insert a null pointer and
        // dereference it.
        QCOMPARE(stand_ins_.at("cropper")->calls, QStringList({"image:/pics/a.png"}));
        QVERIFY(debug_log_count("Tab image_effect could not be built: ") >= 1);
    }

    // The real tabs, each with a saved folder that is now a file: the window
    // opens and each tab says so in its status line.
    void the_window_starts_when_saved_folders_cannot_be_read()
    {
        // The path exists but is a plain file, so trying to list it as a folder has to fail.
        const fs::path renders = fs::path(dir_->path().toStdString()) / "renders";
        test::write_text(renders, "a file where the folder was");
        const QString shown = QString::fromStdString(renders.string());
        qputenv("QMR_LAUNCHED_BY", "test");  // no splash over the pages
        settings_ = std::make_unique<SettingsStore>();
        // The three saved paths are set before the window is built, so the tabs find them while
        // being constructed.
        settings_->set("image_effect", "folder_path", renders.string());
        settings_->set("cropper", "folder_path", renders.string());
        settings_->set("organizer", "last_folder", renders.string());
        // No overrides are passed here, so the window builds its real tabs.
        MainWindow window(*settings_, logging_.logger);
        qunsetenv("QMR_LAUNCHED_BY");
        // qobject_cast gives null if a page of another class is there, such as the one shown for a
        // tab that failed to build. The check below therefore covers that case before the pointers
        // are used.
        auto* effects = qobject_cast<ImageEffectTab*>(window.get_tab("image_effect"));
        auto* cropper = qobject_cast<CropperTab*>(window.get_tab("cropper"));
        auto* organizer = qobject_cast<OrganizerTab*>(window.get_tab("organizer"));
        QVERIFY(effects && cropper && organizer);
        QCOMPARE(effects->status_line()->text(), "Not a folder: " + shown);
        QCOMPARE(cropper->status_line()->text(), "Not a folder: " + shown);
        QCOMPARE(organizer->location_label()->text(), "Not a folder: " + shown);
        // Pictures are saved only when this variable names a folder; a normal run never shows the
        // window here.
        const QString shots = qEnvironmentVariable("QMR_SCREENSHOT_DIR");
        if (!shots.isEmpty()) {
            window.resize(1280, 900);
            window.show();
            for (const char* id : {"image_effect", "cropper", "organizer"}) {
                window.activate_tab(id, false);
                // Lets the page be laid out and painted before it is grabbed.
                QTest::qWait(200);
                window.grab().save(QDir(shots).filePath(QString("window_unreadable_folder_%1.png").arg(id)));
            }
        }
    }
};

}  // namespace qmr

// The generated moc source is included after the class because Q_OBJECT is used in a .cpp file,
// and that code needs the full class definition.
QMR_UI_TEST_MAIN(qmr::MainWindowTest)
#include "main_window_test.moc"
