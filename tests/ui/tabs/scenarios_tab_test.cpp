/*
 * Drives the Scenarios tab as a user does, with clicks and keys on its real widgets, and checks
 * the result on screen, in the scenario files and in the settings file. Every test works on the
 * host that init() makes and cleanup() drops, and opens its tab through open_tab(), which waits
 * for the background searches. Edits reach the disk through an autosave, so the tests flush it
 * before they read a file back. The tests that render point the settings at a StandIn server first
 * and then read the log, the run folders and the recorded renders. Two of them also open an Encode
 * Merge tab beside it and follow the joined videos there.
 */
#include <algorithm>
#include <filesystem>
#include <memory>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringList>
#include <QTest>
#include <QTextCursor>
#include <QTextEdit>

#include "core/config/json_io.h"
#include "core/config/paths.h"
#include "core/config/resources.h"
#include "core/config/settings.h"
#include "core/scenarios/scenario.h"
#include "engines/jobs/jobs.h"
#include "engines/scenarios/scenario_runner.h"
#include "standin.h"
#include "tab_test_host.h"
#include "temp_root.h"
#include "ui/tabs/encode_merge/encode_merge_tab.h"
#include "ui/tabs/scenarios/image_thumb.h"
#include "ui/tabs/scenarios/scenario_event_widget.h"
#include "ui/tabs/scenarios/scenarios_tab.h"
#include "ui/tabs/scenarios/thumbnail_loader.h"
#include "ui/widgets/job_panel.h"
#include "ui/widgets/result_line.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/widgets.h"
#include "ui_test_main.h"

// Lets a QTest data table hold a DraftChoice. The macro has to stand outside the namespace, and
// before the first addColumn or QFETCH that names the type.
Q_DECLARE_METATYPE(qmr::DraftChoice)

namespace qmr {

namespace fs = std::filesystem;

namespace {

// An upper limit for a single wait, not an expected duration: a QTRY wait ends as soon as its
// condition holds.
constexpr int RUN_TIMEOUT_MS = 60000;

// Read from the source tree, whose asset folder the build passes in as QMR_SOURCE_ASSETS.
fs::path shipped_workflow() { return fs::path(QMR_SOURCE_ASSETS) / "comfyui" / "workflows" / "qmr w22 i2v.json"; }

QString text_of(const fs::path& path) { return QString::fromStdString(path.string()); }

}  // namespace

class ScenariosTabTest : public QObject {
    Q_OBJECT

private:
    // Rebuilt for every test function and for every row of a data table, since QTest runs init()
    // and cleanup() around each of them.
    std::unique_ptr<test::TabTestHost> host_;

    fs::path root() const { return fs::path(host_->root().toStdString()); }
    fs::path comfy() const { return root() / "ComfyUI"; }
    fs::path draft() const { return scenario_draft_path(); }

    // The shipped workflow where a built program has it.
    void install_workflow()
    {
        // Call this before open_tab(), which waits for the search of the workflow folders; a file
        // copied in later would have missed that search.
        const fs::path folder = ResourceLocator().comfyui_workflows_dir();
        fs::create_directories(folder);
        // Without overwrite_existing, copy_file() fails when the file is already there.
        fs::copy_file(shipped_workflow(), folder / "qmr w22 i2v.json", fs::copy_options::overwrite_existing);
    }
    // Writes a picture of one plain colour and creates its folder when needed. QImage picks the
    // format from the suffix, so "A.jpg" becomes a real JPEG.
    fs::path image(const std::string& folder, const std::string& name, int width = 64, int height = 48)
    {
        const fs::path path = root() / folder / name;
        fs::create_directories(path.parent_path());
        QImage picture(width, height, QImage::Format_RGB32);
        picture.fill(QColor(40, 90, 200));
        picture.save(text_of(path));
        return path;
    }
    // Opens the tab and waits until both the workflow search and the list of saved scenarios are
    // done, so that a test can read the picker and the workflow lists at once.
    ScenariosTab* open_tab()
    {
        auto* tab = host_->open<ScenariosTab>();
        // qWaitFor() rather than a QTRY macro, because those macros return without a value and
        // this function has to return the tab. qFail() records the failure but does not leave the
        // function.
        if (!QTest::qWaitFor([tab] { return tab->workflows_ready() && !tab->saved_scenarios_pending(); }, 20000)) {
            QTest::qFail("the workflow folders were not searched within 20 s", __FILE__, __LINE__);
        }
        return tab;
    }
    // A small chain (the picture and its continuation) that hands its join to
    // the real Encode Merge tab, set to merge small and fast.
    ScenariosTab* open_chain_with_encode_after(const fs::path& picture, EncodeMergeTab*& encode_merge)
    {
        // These are written before the Encode Merge tab is built on the same settings.
        host_->settings().set("encode_merge", "width", 96);
        host_->settings().set("encode_merge", "height", 64);
        host_->settings().set("encode_merge", "fps", 12);
        host_->settings().set("encode_merge", "title", "Joined run");
        encode_merge = new EncodeMergeTab(host_->settings());
        // The id given here is the one that appears in the host's calls as "activate
        // encode_merge".
        host_->add_other_tab("encode_merge", encode_merge);
        ScenariosTab* tab = open_tab();
        tab->width_field()->setText("64");
        tab->height_field()->setText("48");
        tab->frames_field()->setText("5");
        add_events(tab, {picture});
        // A head and one dependent are the shortest chain that gives a join; a single event joins
        // nothing.
        QTest::mouseClick(tab->event_panels()[0]->add_dependent_button(), Qt::LeftButton);
        tab->encode_after_switch()->setChecked(true);
        return tab;
    }
    // Waits until the saved-scenario picker shows the folder as it is now.
    static void listed(ScenariosTab* tab) { QTRY_VERIFY(!tab->saved_scenarios_pending()); }
    // Closes the tab and opens it again on the same root, as a restart does.
    ScenariosTab* reopen(ScenariosTab* tab)
    {
        // The old tab has to be gone before the new one reads the same files. Every pointer into
        // it, the panels and labels included, is dead afterwards, so callers go on with the
        // returned tab.
        delete tab;
        return open_tab();
    }
    // Adds one event for each image and waits for the panels, which appear later than the call.
    // The images have to exist: a missing file is ignored, and the wait would then run out.
    void add_events(ScenariosTab* tab, const std::vector<fs::path>& images)
    {
        // Counted before anything is added, so the helper also works on a tab that already has
        // events.
        const std::size_t wanted = tab->event_panels().size() + images.size();
        for (const fs::path& path : images) {
            tab->load_organizer_image(text_of(path));
        }
        QTRY_COMPARE(tab->event_panels().size(), wanted);
    }
    // The events as "<image stem>" or "<image stem of the source>+" for a
    // dependent one, in list order.
    static QStringList shape(const std::vector<ScenarioEvent>& events)
    {
        QStringList items;
        // Holds the stem of the latest event with its own image. An image a, two dependents and an
        // image c read as "a", "a+", "a+", "c", because a dependent does not change it.
        QString last;
        for (const ScenarioEvent& event : events) {
            if (event.use_previous_last_frame) {
                items << last + "+";
            } else {
                last = QString::fromStdString(fs::path(event.image_path).stem().string());
                items << last;
            }
        }
        return items;
    }
    // Flushes the waiting autosave before reading. The path has to be the file that is open in the
    // tab, the draft or a saved one, since that is where the flush writes.
    ScenarioProject on_disk(ScenariosTab* tab, const fs::path& path)
    {
        tab->flush_autosave();
        return load_scenario(path);
    }
    // Reads the settings file itself and not the store in memory, so a check on it shows what a
    // restart would find.
    Json scenarios_settings() { return parse_json_text(test::read_text(layout().SETTINGS_PATH))["scenarios"]; }
    // Sets the server's address together with the ComfyUI folder it was started on. The tests call
    // it before they open the tab.
    void use_server(const test::StandIn& server)
    {
        host_->settings().set("settings", "comfyui_api_url", server.url());
        host_->settings().set("settings", "comfyui_root", comfy().string());
    }
    QString log_text(ScenariosTab* tab) { return tab->log_panel()->toPlainText(); }
    // Clicks a button of a panel once the rebuilt list has laid it out, as a
    // user sees it before clicking.
    static void click(QPushButton* button)
    {
        // A panel that was only just built has no height yet, and mouseClick() aims at the middle
        // of the widget, so the click has to wait for the layout.
        QTRY_VERIFY(button->height() > 0);
        QTest::mouseClick(button, Qt::LeftButton);
    }

private slots:
    void init()
    {
        // The host comes before the directories, and both before any test opens a tab.
        host_ = std::make_unique<test::TabTestHost>();
        ensure_resource_dirs();
    }
    void cleanup()
    {
        // The host goes first, then the wait lets a job that is still ending finish, so that it
        // cannot write files while the next test runs.
        host_.reset();
        QVERIFY(wait_for_running_jobs(std::chrono::seconds(20)));
    }

    void first_start_keeps_a_draft_that_reopens()
    {
        ScenariosTab* tab = open_tab();
        QCOMPARE(tab->width_field()->text(), QString("1080"));
        QCOMPARE(tab->height_field()->text(), QString("768"));
        QCOMPARE(tab->frames_field()->text(), QString("101"));
        QCOMPARE(tab->name_field()->text(), QString("Untitled Scenario"));
        QCOMPARE(tab->folders_label()->text(), QString("No image folders loaded."));
        QCOMPARE(tab->notice()->text(), QString("Scenario builder is in construction and doesn't work."));
        QCOMPARE(tab->notice()->objectName(), QString("ScenarioTesterNotice"));
        // The picker stands on its first row, which names no scenario, so there is nothing to
        // load.
        QVERIFY(!tab->load_button()->isEnabled());
        QVERIFY(!fs::exists(draft()));  // filling the controls writes nothing

        // Selecting all first makes the typed text replace "Untitled Scenario" instead of adding
        // to it.
        tab->name_field()->selectAll();
        QTest::keyClicks(tab->name_field(), "Dusk");
        QVERIFY((on_disk(tab, draft()).name) == ("Dusk"));
        QVERIFY((scenarios_settings()["last_scenario_path"]) == (draft().string()));
        // An empty current_path marks a draft, even though the settings name the draft file as the
        // last scenario.
        QVERIFY(tab->project().current_path.empty());

        tab = reopen(tab);
        QCOMPARE(tab->name_field()->text(), QString("Dusk"));
        QVERIFY(tab->project().current_path.empty());  // still a draft, not a saved scenario
        QCOMPARE(tab->scenario_picker()->count(), 1);  // the draft is never offered
        // Text that is no number is not refused: the width becomes 0 in the file as well as in the
        // open project.
        tab->width_field()->setText("abc");
        QVERIFY((on_disk(tab, draft()).width) == (0));
        QVERIFY((tab->project().width) == (0));
    }

    void saving_names_the_file_and_later_edits_rewrite_it()
    {
        ScenariosTab* tab = open_tab();
        tab->name_field()->setText("Night walk");
        tab->flush_autosave();
        QVERIFY(fs::exists(draft()));
        QTest::mouseClick(tab->save_button(), Qt::LeftButton);
        // The file name comes from the scenario name at the time of saving, with the space turned
        // into an underscore.
        const fs::path saved = layout().SCENARIOS_DIR / "Night_walk.json";
        QVERIFY(fs::exists(saved));
        QVERIFY(!fs::exists(draft()));
        QCOMPARE(tab->status_line()->text(), QString("Saved scenario: Night_walk.json"));
        // The picker is filled again in the background after a save, so reading it before this
        // wait could show the old list.
        listed(tab);
        QCOMPARE(tab->scenario_picker()->currentText(), QString("Night walk"));
        QCOMPARE(tab->scenario_picker()->currentData().toString(), text_of(saved));
        QVERIFY(tab->load_button()->isEnabled());
        QVERIFY((scenarios_settings()["last_scenario_path"]) == (saved.string()));

        // A new name is stored inside the same file.
        tab->name_field()->setText("Night walk, longer");
        QVERIFY(on_disk(tab, saved).name == "Night walk, longer");
        QVERIFY(!fs::exists(draft()));
        // One entry in the folder proves that the new name did not create a second file beside the
        // first.
        QCOMPARE(int(std::distance(fs::directory_iterator(layout().SCENARIOS_DIR), fs::directory_iterator())), 1);

        // "Save Scenario As" makes a second file that becomes the open one.
        const fs::path copy = root() / "elsewhere" / "copy.json";
        fs::create_directories(copy.parent_path());
        QString asked_start;
        // The callback takes the place of the file dialog and records the folder it was asked to
        // start in. It captures locals by reference, so it may be called only while this test
        // function runs.
        tab->set_dialogs({.choose_save_path = [&](QWidget*, const QString& start) {
            asked_start = start;
            return text_of(copy);
        }});
        QTest::mouseClick(tab->save_as_button(), Qt::LeftButton);
        QCOMPARE(asked_start, text_of(layout().SCENARIOS_DIR));
        QVERIFY(fs::exists(copy));
        QVERIFY((tab->project().current_path) == (copy.string()));
        tab->frames_field()->setText("33");
        QVERIFY((on_disk(tab, copy).frame_count) == (33));
        // The 33 went to the copy alone: the first file keeps its 101 frames, because autosave
        // follows the file that is open now.
        QVERIFY((load_scenario(saved).frame_count) == (101));
    }

    void loading_applies_the_default_size_data()
    {
        QTest::addColumn<int>("stored_width");
        QTest::addColumn<int>("stored_height");
        QTest::addColumn<QString>("shown");
        // The rows cover two rules. The stored sizes 1536 x 1536 and 1080 x 1536 are replaced as a
        // whole by 1080 x 768.
        QTest::newRow("square 1536") << 1536 << 1536 << "1080 x 768";
        QTest::newRow("1080 x 1536") << 1080 << 1536 << "1080 x 768";
        QTest::newRow("unset") << 0 << 0 << "1080 x 768";
        // A dimension stored as 0 is filled in by itself: the width becomes 1080 and the height of
        // 500 stays.
        QTest::newRow("height only") << 0 << 500 << "1080 x 500";
        QTest::newRow("portrait kept") << 768 << 1080 << "768 x 1080";
    }
    void loading_applies_the_default_size()
    {
        QFETCH(int, stored_width);
        QFETCH(int, stored_height);
        QFETCH(QString, shown);
        ScenarioProject stored;
        stored.name = "Stored";
        stored.width = stored_width;
        stored.height = stored_height;
        stored.frame_count = 49;
        // Saved before the tab opens, so that the picker already lists it.
        const fs::path file = save_scenario(stored, layout().SCENARIOS_DIR / "stored.json");
        ScenariosTab* tab = open_tab();
        // The name alone makes the draft hold work, which is what brings up the question when
        // another scenario is loaded.
        tab->name_field()->setText("Unsaved work");
        QStringList asked;
        tab->set_dialogs({.ask_replace_draft = [&asked](QWidget*, const QString& question) {
            asked << question;
            return DraftChoice::Discard;
        }});
        // Found by its full path, not by the name shown. For a file that is not listed findData()
        // gives -1, which selects no row at all.
        tab->scenario_picker()->setCurrentIndex(tab->scenario_picker()->findData(text_of(file)));
        QVERIFY(tab->load_button()->isEnabled());
        QTest::mouseClick(tab->load_button(), Qt::LeftButton);
        // Comparing the whole list checks the wording and also that the question came exactly
        // once.
        QCOMPARE(asked, QStringList{replace_draft_question("Unsaved work")});
        QCOMPARE(tab->width_field()->text() + " x " + tab->height_field()->text(), shown);
        QCOMPARE(tab->frames_field()->text(), QString("49"));
        QCOMPARE(tab->name_field()->text(), QString("Stored"));
        QCOMPARE(tab->status_line()->text(), QString("Loaded scenario: stored.json"));
        QVERIFY(!fs::exists(draft()));
        QVERIFY((scenarios_settings()["last_scenario_path"]) == (file.string()));
    }

    void replacing_an_unsaved_scenario_asks_first_data()
    {
        QTest::addColumn<bool>("by_load");
        QTest::addColumn<DraftChoice>("answer");
        // Each of the two ways to replace a draft, loading and starting anew, is tried with each
        // of the three answers.
        QTest::newRow("load, save") << true << DraftChoice::Save;
        QTest::newRow("load, discard") << true << DraftChoice::Discard;
        QTest::newRow("load, cancel") << true << DraftChoice::Cancel;
        QTest::newRow("new, save") << false << DraftChoice::Save;
        QTest::newRow("new, discard") << false << DraftChoice::Discard;
        QTest::newRow("new, cancel") << false << DraftChoice::Cancel;
    }
    void replacing_an_unsaved_scenario_asks_first()
    {
        QFETCH(bool, by_load);
        QFETCH(DraftChoice, answer);
        std::vector<fs::path> images;
        for (const char* name : {"a.png", "b.png", "c.png", "d.png", "e.png"}) {
            images.push_back(image("pics", name));
        }
        ScenarioProject other;
        other.name = "Other";
        const fs::path other_file = save_scenario(other, layout().SCENARIOS_DIR / "Other.json");
        ScenariosTab* tab = open_tab();
        add_events(tab, images);
        tab->name_field()->setText("Five shots");
        // The draft is written out now, so that the checks on its file start from all five events.
        tab->flush_autosave();
        int asked = 0;
        tab->set_dialogs({.ask_replace_draft = [&](QWidget*, const QString& question) {
            ++asked;
            // QCOMPARE leaves its function with a plain return, which does not compile in a
            // callback that returns a DraftChoice. Wrapped in a void lambda called on the spot, it
            // still records a failure, and the callback goes on to give its answer.
            [&] { QCOMPARE(question, replace_draft_question("Five shots")); }();
            // The draft is still whole while the user decides.
            [&] { QCOMPARE(on_disk(tab, draft()).events.size(), 5u); }();
            return answer;
        }});
        if (by_load) {
            tab->scenario_picker()->setCurrentIndex(tab->scenario_picker()->findData(text_of(other_file)));
            QTest::mouseClick(tab->load_button(), Qt::LeftButton);
        } else {
            QTest::mouseClick(tab->new_button(), Qt::LeftButton);
        }
        QCOMPARE(asked, 1);
        const fs::path saved = layout().SCENARIOS_DIR / "Five_shots.json";
        // Cancel has to leave everything as it was: the name, the panels, the draft file and the
        // last path, with no saved file made. The checks further down suppose a replaced scenario,
        // hence the early return.
        if (answer == DraftChoice::Cancel) {
            QCOMPARE(tab->name_field()->text(), QString("Five shots"));
            QCOMPARE(tab->event_panels().size(), 5u);
            QCOMPARE(on_disk(tab, draft()).events.size(), 5u);
            QVERIFY((scenarios_settings()["last_scenario_path"]) == (draft().string()));
            QVERIFY(!fs::exists(saved));
            return;
        }
        QCOMPARE(tab->name_field()->text(), QString(by_load ? "Other" : "Untitled Scenario"));
        QVERIFY(tab->event_panels().empty());
        QVERIFY(!fs::exists(draft()));
        // A single comparison covers both answers: the file has to exist after Save and must not
        // exist after Discard.
        QCOMPARE(fs::exists(saved), answer == DraftChoice::Save);
        if (answer == DraftChoice::Save) {
            QCOMPARE(load_scenario(saved).events.size(), 5u);
        }

        // An empty draft, or a scenario with its own file, is replaced without a word.
        asked = 0;
        // By now the tab holds either the loaded scenario, which has its own file, or a new and
        // empty draft. Neither may bring up the question again.
        QTest::mouseClick(tab->new_button(), Qt::LeftButton);
        QCOMPARE(tab->status_line()->text(), QString("New scenario started."));
        QCOMPARE(asked, 0);
    }

    void a_file_that_cannot_load_leaves_the_open_scenario()
    {
        test::write_text(layout().SCENARIOS_DIR / "broken.json", "{ not json");
        ScenariosTab* tab = open_tab();
        tab->name_field()->setText("Mine");
        // Row 0 is the placeholder, so the only file in the folder is row 1. Its text cannot be
        // parsed for a name, which leaves the file name to show.
        QCOMPARE(tab->scenario_picker()->itemText(1), QString("broken"));  // shown by its file name
        tab->scenario_picker()->setCurrentIndex(1);
        QTest::mouseClick(tab->load_button(), Qt::LeftButton);
        // Only the beginning is compared, as the rest of the message is the reason for the
        // failure.
        QVERIFY(tab->status_line()->text().startsWith("Could not load scenario: "));
        QCOMPARE(tab->name_field()->text(), QString("Mine"));
        QVERIFY((on_disk(tab, draft()).name) == ("Mine"));
    }

    void thumbnails_list_the_folders_and_add_events()
    {
        install_workflow();
        // Twice as wide as high, so that the preview size checked below shows whether the
        // proportions are kept.
        image("one", "b.png", 800, 400);
        image("one", "A.jpg");
        // Not a picture, so it must not turn up among the thumbnails.
        image("one", "notes.txt");
        image("two", "c.png");
        ScenariosTab* tab = open_tab();
        QString picked = text_of(root() / "one");
        // `picked` is captured by reference: each click gets the value it holds at that moment,
        // and an empty one counts as a cancelled dialog.
        tab->set_dialogs({.choose_image_folder = [&picked](QWidget*) { return picked; }});
        QTest::mouseClick(tab->add_folder_button(), Qt::LeftButton);
        picked = text_of(root() / "two");
        QTest::mouseClick(tab->add_folder_button(), Qt::LeftButton);
        QTest::mouseClick(tab->add_folder_button(), Qt::LeftButton);  // the same folder again
        picked.clear();
        QTest::mouseClick(tab->add_folder_button(), Qt::LeftButton);  // cancelled
        // Four clicks leave two folders: the repeated one is listed once and the cancelled dialog
        // adds nothing.
        QCOMPARE(tab->folders_label()->text(), text_of(root() / "one") + "\n" + text_of(root() / "two"));
        QStringList names;
        for (ImageThumb* thumb : tab->thumbs()) {
            names << thumb->name_label()->text();
        }
        // The pictures of the first folder come before those of the second, and are sorted by name
        // inside it.
        QCOMPARE(names, QStringList({"A.jpg", "b.png", "c.png"}));
        QVERIFY((on_disk(tab, draft()).image_folders.size()) == (2u));

        // Pictures arrive from the loader, fitted inside 200 x 200.
        ImageThumb* wide = tab->thumbs()[1];
        QTRY_VERIFY(!wide->preview()->pixmap().isNull());
        // 800 x 400 has to shrink by four to fit a width of 200, which gives 200 x 100.
        QVERIFY((wide->preview()->pixmap().size()) == (QSize(200, 100)));

        QTest::mouseClick(wide, Qt::LeftButton);
        QCOMPARE(tab->status_line()->text(), QString("Selected image: b.png"));
        // A single click only selects and reports the image; it takes the double click to add an
        // event.
        QTest::mouseDClick(wide, Qt::LeftButton);
        QTRY_COMPARE(tab->event_panels().size(), 1u);
        const ScenarioEvent& added = tab->project().events[0];
        QVERIFY((added.image_path) == ((root() / "one" / "b.png").string()));
        // The new event already has a workflow, here the one installed at the start, without
        // anyone choosing it.
        QVERIFY((added.workflow_path) == ((ResourceLocator().comfyui_workflows_dir() / "qmr w22 i2v.json").string()));
        QVERIFY((on_disk(tab, draft()).events.size()) == (1u));
        ScenarioEventWidget* panel = tab->event_panels()[0];
        QTRY_VERIFY(!panel->thumbnail()->pixmap().isNull());
        QCOMPARE(panel->workflow_list()->currentText(), QString("qmr w22 i2v"));

        // The Organizer's images land here; a missing file is ignored.
        tab->load_organizer_image(text_of(root() / "two" / "gone.png"));
        tab->load_organizer_image(text_of(root() / "two" / "c.png"));
        QTRY_COMPARE(tab->event_panels().size(), 2u);
        // The count was right a moment ago; the short wait gives a late panel for the missing file
        // the chance to appear before it is checked again.
        QTest::qWait(20);
        QVERIFY((tab->event_panels().size()) == (2u));

        // New starts over: no folders, no events, no draft; saved files stay.
        tab->set_dialogs({.ask_replace_draft = [](QWidget*, const QString&) { return DraftChoice::Discard; }});
        QTest::mouseClick(tab->new_button(), Qt::LeftButton);
        QVERIFY(tab->thumbs().empty());
        QVERIFY(tab->event_panels().empty());
        QCOMPARE(tab->status_line()->text(), QString("New scenario started."));
        QVERIFY(!fs::exists(draft()));
        // The path is stored as empty, so the next start begins anew and does not look for the
        // draft that was just removed.
        QVERIFY((scenarios_settings()["last_scenario_path"]) == (""));
    }

    void dropping_the_image_list_keeps_the_panels_pictures()
    {
        // Large pictures, so that the queue is still full when it is dropped.
        std::vector<fs::path> pictures;
        for (int i = 0; i < 10; ++i) {
            pictures.push_back(image("big", "p" + std::to_string(i) + ".png", 3000, 3000));
        }
        // The loader is tested by itself, with plain objects in place of the widgets that ask for
        // pictures.
        ThumbnailLoader loader(QSize(200, 200));
        QObject list;
        QObject panels;
        // These have `list` as their parent as well as a unique_ptr. That works because the vector
        // is declared after `list` and so is destroyed first, and each object leaves its parent as
        // it goes.
        std::vector<std::unique_ptr<QObject>> thumbs;
        int list_pictures = 0;
        for (const fs::path& path : pictures) {
            thumbs.push_back(std::make_unique<QObject>(&list));
            // Each request names the object it is for. Being a child of `list` is what lets
            // drop_pending() find it later.
            loader.request(text_of(path), thumbs.back().get(), [&list_pictures](const QImage&) { ++list_pictures; });
        }
        // One panel shows a picture the list waits for too, one its own.
        QObject* same = new QObject(&panels);
        QObject* own = new QObject(&panels);
        QImage same_picture;
        QImage own_picture;
        // Picture 8 is now wanted twice, by a thumbnail and by a panel. Dropping the list may take
        // away only the thumbnail's claim on it.
        loader.request(text_of(pictures[8]), same, [&same_picture](const QImage& picture) { same_picture = picture; });
        const fs::path extra = image("other", "q.png", 3000, 3000);
        loader.request(text_of(extra), own, [&own_picture](const QImage& picture) { own_picture = picture; });

        loader.drop_pending(&list);  // a folder was added: the list is built anew
        // Waiting for the loader to be idle first makes the checks below final, since no picture
        // can arrive after them.
        QTRY_VERIFY_WITH_TIMEOUT(loader.idle(), 20000);
        QCOMPARE(same_picture.size(), QSize(200, 200));
        QCOMPARE(own_picture.size(), QSize(200, 200));
        // Fewer than ten, rather than none, because pictures that were decoded before the drop, or
        // were being decoded during it, may still have been delivered.
        QVERIFY(list_pictures < 10);  // the list's own waiting pictures did go
    }

    void adding_a_folder_while_pictures_decode_keeps_the_panels_pictures()
    {
        std::vector<fs::path> pictures;
        for (int i = 0; i < 10; ++i) {
            pictures.push_back(image("big", "p" + std::to_string(i) + ".png", 3000, 3000));
        }
        image("more", "q.png");
        ScenariosTab* tab = open_tab();
        // Loaded first, so that its ten pictures are in the queue ahead of those the panels ask
        // for.
        tab->load_organizer_folder(text_of(root() / "big"));
        add_events(tab, {pictures[8], pictures[9]});  // waiting behind the list's own
        tab->load_organizer_folder(text_of(root() / "more"));
        // Ten from the first folder and one from the second: adding a folder builds the list anew
        // with all of them.
        QCOMPARE(tab->thumbs().size(), 11u);
        for (ScenarioEventWidget* panel : tab->event_panels()) {
            // Had the rebuilt list dropped the panels' requests along with its own, these previews
            // would stay empty until the wait runs out.
            QTRY_VERIFY_WITH_TIMEOUT(!panel->thumbnail()->pixmap().isNull(), 20000);
        }
        for (ImageThumb* thumb : tab->thumbs()) {
            QTRY_VERIFY_WITH_TIMEOUT(!thumb->preview()->pixmap().isNull(), 20000);
        }
    }

    void a_picture_that_cannot_be_read_shows_no_image()
    {
        const fs::path good = image("pics", "good.png");
        const fs::path broken = root() / "pics" / "broken.png";
        // The suffix makes it look like a picture, so it is accepted as an event image and fails
        // only when it is decoded.
        test::write_text(broken, "not a picture at all");
        ScenariosTab* tab = open_tab();
        // The broken one goes first, to show that its failure does not hold up the picture behind
        // it.
        add_events(tab, {broken, good});
        QTRY_COMPARE(tab->event_panels()[0]->thumbnail()->text(), QString("No image"));
        QTRY_VERIFY(!tab->event_panels()[1]->thumbnail()->pixmap().isNull());
        // A picture that failed has to leave the queue too, or the loader would never become idle.
        QVERIFY(tab->thumbnail_loader()->idle());
    }

    void groups_move_duplicate_and_remove_together()
    {
        const fs::path a = image("pics", "a.png");
        const fs::path c = image("pics", "c.png");
        ScenariosTab* tab = open_tab();
        add_events(tab, {a, c});
        // Kept now, because the events change places below and a copy with the same image joins
        // them; only the id still tells this one apart.
        const std::string a_id = tab->project().events[0].id;
        QTest::mouseClick(tab->event_panels()[0]->add_dependent_button(), Qt::LeftButton);
        QCOMPARE(tab->status_line()->text(),
                 QString("Added previous-last-frame item below the selected scenario item."));
        QCOMPARE(shape(tab->project().events), QStringList({"a", "a+", "c"}));
        // The numbers are positions in the whole list. The dependent takes up number 2 without
        // showing a label, so c is Event 3.
        QCOMPARE(tab->event_labels(), QStringList({"Event 1", "Event 3"}));

        // The dependent panel: the dark box, locked arrows, only its delete button.
        ScenarioEventWidget* dependent = tab->event_panels()[1];
        QCOMPARE(dependent->thumbnail()->text(), QString("Use previous\nlast frame"));
        QVERIFY(dependent->thumbnail()->styleSheet().contains("#05070d"));
        QVERIFY(!dependent->up_button()->isEnabled());
        QVERIFY(!dependent->down_button()->isEnabled());
        // A dependent has no workflow list and no duplicate button at all: the accessors give
        // null, and code that walks over the panels has to allow for that.
        QVERIFY(dependent->workflow_list() == nullptr);
        QVERIFY(dependent->duplicate_button() == nullptr);
        QCOMPARE(dependent->remove_button()->text().trimmed(), QString("Delete This Scenario Item"));

        QTest::mouseClick(tab->event_panels()[0]->up_button(), Qt::LeftButton);
        QCOMPARE(tab->status_line()->text(), QString("Cannot move this scenario item further in that direction."));
        // The third panel is c. One step up carries it past the whole group above it, since it
        // must not land between a and its dependent.
        QTest::mouseClick(tab->event_panels()[2]->up_button(), Qt::LeftButton);
        QCOMPARE(tab->status_line()->text(), QString("Scenario item order updated."));
        QCOMPARE(shape(tab->project().events), QStringList({"c", "a", "a+"}));
        QCOMPARE(shape(on_disk(tab, draft()).events), QStringList({"c", "a", "a+"}));
        // The move rebuilds the panels, so the button that was clicked is gone. The focus goes to
        // the same button of the moved event at its new place.
        QTRY_VERIFY(host_->focusWidget() == tab->event_panels()[0]->up_button());

        click(tab->event_panels()[1]->duplicate_button());
        QCOMPARE(tab->status_line()->text(), QString("Scenario item duplicated below its source scene."));
        // The copy of a lands below a's dependent, not between the two, and comes without a
        // dependent of its own.
        QCOMPARE(shape(tab->project().events), QStringList({"c", "a", "a+", "a"}));
        QVERIFY(tab->project().events[3].id != a_id);

        // Two dependents; removing the first re-links the second to a.
        QTest::mouseClick(tab->event_panels()[1]->add_dependent_button(), Qt::LeftButton);
        QCOMPARE(shape(tab->project().events), QStringList({"c", "a", "a+", "a+", "a"}));
        click(tab->event_panels()[2]->remove_button());
        // The list reads the same whichever of the two dependents went, so it is the link checked
        // next that shows the remaining one now hangs on a.
        QCOMPARE(shape(tab->project().events), QStringList({"c", "a", "a+", "a"}));
        QVERIFY((tab->project().events[2].source_event_id) == (a_id));

        // Removing a takes its dependent with it.
        click(tab->event_panels()[1]->remove_button());
        // The a that is left is the duplicate. It has its own id, so removing the original does
        // not touch it.
        QCOMPARE(shape(tab->project().events), QStringList({"c", "a"}));
        const ScenarioProject saved = on_disk(tab, draft());
        QCOMPARE(shape(saved.events), QStringList({"c", "a"}));
        // One entry for each event with its own image, in the order of the list; the c that was
        // added second now comes first.
        QVERIFY((saved.selected_source_images) == (std::vector<std::string>({c.string(), a.string()})));
    }

    void the_event_panel_edits_its_event()
    {
        install_workflow();
        const fs::path a = image("pics", "a.png");
        ScenariosTab* tab = open_tab();
        add_events(tab, {a});
        ScenarioEventWidget* panel = tab->event_panels()[0];
        QCOMPARE(panel->workflow_list()->itemText(0), QString("Select compatible workflow"));
        QVERIFY(panel->default_prompt_button()->isEnabled());

        // The spaces stay in the editor while the stored prompt is trimmed. Trimming the editor as
        // well would take away each space as it is typed.
        QTest::keyClicks(panel->positive_editor(), "  a cat  ");
        QCOMPARE(panel->positive_editor()->toPlainText(), QString("  a cat  "));  // the editor keeps it
        QVERIFY((on_disk(tab, draft()).events[0].positive_prompt) == ("a cat"));

        QTest::mouseClick(panel->default_prompt_button(), Qt::LeftButton);
        const std::vector<WorkflowInfo>& found = tab->workflows();
        // Only one workflow is installed, so the defaults the button filled in have to be those of
        // element 0.
        QVERIFY((found.size()) == (1u));
        QVERIFY((panel->positive_editor()->toPlainText().toStdString()) == (found[0].positive_prompt));
        // The button fills in both prompts, not just the positive one that is checked on screen.
        QVERIFY((on_disk(tab, draft()).events[0].negative_prompt) == (found[0].negative_prompt));

        // A workflow that is not a compatible one is shown as unchosen and
        // goes with the next edit; the run then names it.
        ScenarioProject stored = tab->project();
        // `stored` is a copy, so the open project does not change. The path points outside the
        // folders that are searched, and so matches none of the workflows found.
        stored.events[0].workflow_path = (root() / "elsewhere.json").string();
        stored.events[0].image_path = (root() / "pics" / "gone.png").string();
        const fs::path file = save_scenario(stored, layout().SCENARIOS_DIR / "odd.json");
        tab->name_field()->setText("x");  // lands in the draft first
        tab->flush_autosave();
        // Set after the flush, because writing the draft makes the draft the last scenario again.
        host_->settings().set("scenarios", "last_scenario_path", file.string());
        tab = reopen(tab);
        panel = tab->event_panels()[0];
        QCOMPARE(panel->workflow_list()->currentIndex(), 0);
        QCOMPARE(panel->thumbnail()->text(), QString("No image"));
        tab->frames_field()->setText("5");
        // Changing the frame count writes the whole project, and the workflow goes out as the list
        // shows it, which is unchosen.
        QVERIFY((on_disk(tab, file).events[0].workflow_path) == (""));
    }

    void a_dependent_follows_the_event_above_and_shows_it()
    {
        install_workflow();
        const fs::path a = image("pics", "a.png");
        ScenariosTab* tab = open_tab();
        add_events(tab, {a});
        QTest::mouseClick(tab->event_panels()[0]->add_dependent_button(), Qt::LeftButton);
        // The first continuation is removed and a second one added, so what follows also covers a
        // head that has lost a dependent before.
        click(tab->event_panels()[1]->remove_button());
        QTest::mouseClick(tab->event_panels()[0]->add_dependent_button(), Qt::LeftButton);
        QCOMPARE(tab->event_panels().size(), 2u);
        QLabel* uses = tab->event_panels()[1]->uses_label();
        QVERIFY(uses != nullptr);
        // A prompt left empty is shown as "workflow default", not as an empty text.
        QCOMPARE(uses->text(), QString("Workflow: qmr w22 i2v (follows the event above)\n"
                                       "Positive prompt: workflow default (follows the event above)\n"
                                       "Negative prompt: workflow default (follows the event above)"));

        // Typed into the head after the continuation was added.
        QTest::keyClicks(tab->event_panels()[0]->positive_editor(), "first light");
        // section() with 1 and 1 picks out the second line. The label pointer is still good here,
        // because typing in the head updates the label and does not rebuild the panels.
        QCOMPARE(uses->text().section('\n', 1, 1), QString("Positive prompt: first light (follows the event above)"));
        ScenarioProject saved = on_disk(tab, draft());
        QVERIFY((saved.events[1].positive_prompt) == ("first light"));
        QVERIFY(saved.events[1].follows == FOLLOWS_EVERYTHING);

        // A workflow the head drops is dropped by its continuation too, and
        // it goes on following after a restart.
        tab->event_panels()[0]->workflow_list()->setCurrentIndex(0);
        // Row 0 is the entry that chooses nothing.
        QCOMPARE(uses->text().section('\n', 0, 0), QString("Workflow: none (follows the event above)"));
        tab = reopen(tab);
        // The label is fetched anew, since `uses` pointed into the tab that reopen() deleted.
        QCOMPARE(tab->event_panels()[1]->uses_label()->text().section('\n', 1, 1),
                 QString("Positive prompt: first light (follows the event above)"));
        // In a newly filled editor the cursor stands at the start, where the typed text would land
        // in front of the prompt.
        tab->event_panels()[0]->positive_editor()->moveCursor(QTextCursor::End);
        QTest::keyClicks(tab->event_panels()[0]->positive_editor(), ", later");
        // The dependent picked up an edit made after the restart, so the link itself was stored
        // and not just the copied text.
        QVERIFY((on_disk(tab, draft()).events[1].positive_prompt) == ("first light, later"));
    }

    void the_smallest_window_shows_every_control_whole()
    {
        install_workflow();
        const fs::path a = image("pics", "a.png");
        const fs::path b = image("pics", "b.png");
        // With the theme's font and padding, as the window shows it.
        auto& application = static_cast<QApplication&>(*QCoreApplication::instance());
        apply_theme(application);
        // The theme belongs to the whole application and would reach the tests after this one. A
        // destructor undoes it on every way out, including the early return of a failed QVERIFY.
        struct Unthemed {
            QApplication& application;
            ~Unthemed()
            {
                application.setStyleSheet(QString());
                application.setPalette(QPalette());
            }
        } unthemed{application};
        ScenariosTab* tab = open_tab();
        add_events(tab, {a, b});
        QTest::mouseClick(tab->event_panels()[0]->add_dependent_button(), Qt::LeftButton);
        // The tab's share of the 1280 x 900 window, less the tab bar and status line.
        host_->resize(1270, 800);
        // Lets the event loop deliver the resize and lay out the widgets before they are measured.
        QTest::qWait(50);
        // The tab asks for no more width than that (the host would grow to give it).
        QVERIFY2(host_->width() == 1270 && tab->minimumSizeHint().width() <= tab->width(),
                 qPrintable(QString::number(tab->minimumSizeHint().width()) + " > " + QString::number(tab->width())));

        // The name field is left out of the width check below and has this minimum instead.
        QVERIFY2(tab->name_field()->width() >= 280, qPrintable(QString::number(tab->name_field()->width())));
        const std::vector<QWidget*> toolbar = {
            tab->new_button(),          tab->name_field(),  tab->save_button(),   tab->save_as_button(),
            tab->scenario_picker(),     tab->load_button(), tab->delete_button(), tab->refresh_workflows_button(),
            tab->encode_after_switch(), tab->run_button()};
        std::vector<QRect> placed;
        for (QWidget* widget : toolbar) {
            // Mapped into the tab's coordinates, because the widgets may have different parents
            // and could not be compared otherwise.
            const QRect at(widget->mapTo(tab, QPoint(0, 0)), widget->size());
            // Not clipped: as wide as its text asks, inside the tab.
            QVERIFY2(widget->width() >= widget->sizeHint().width() || widget == tab->name_field() ||
                         widget == tab->scenario_picker(),
                     qPrintable(widget->objectName() + " " + QString::number(widget->width()) + " < " +
                                QString::number(widget->sizeHint().width())));
            QVERIFY(tab->rect().contains(at));
            // Each widget is compared with those placed before it, which covers every pair once:
            // 45 pairs for the ten widgets.
            for (const QRect& other : placed) {
                QVERIFY(!other.intersects(at));  // nothing overlaps
            }
            placed.push_back(at);
        }

        // The event panels fit the width: "Remove" is reached without sideways scrolling.
        QScrollArea* events = tab->events_area();
        // A scroll bar whose maximum is 0 has nowhere to go, so the panels are no wider than the
        // view.
        QCOMPARE(events->horizontalScrollBar()->maximum(), 0);
        for (ScenarioEventWidget* panel : tab->event_panels()) {
            QPushButton* remove = panel->remove_button();
            const QRect at(remove->mapTo(events->viewport(), QPoint(0, 0)), remove->size());
            // QRect::right() is the last pixel inside the rectangle, not the one after it: in a
            // view 600 wide, a button may end at 599 at most.
            QVERIFY2(at.right() < events->viewport()->width(),
                     qPrintable(QString::number(at.right()) + " >= " + QString::number(events->viewport()->width())));
            QVERIFY(remove->width() >= remove->sizeHint().width());
        }
    }

    void without_workflows_the_list_says_where_to_set_them()
    {
        const fs::path a = image("pics", "a.png");
        ScenariosTab* tab = open_tab();
        // No workflow is installed in this test, so the search that open_tab() waits for ends with
        // nothing found.
        QCOMPARE(tab->status_line()->text(),
                 QString("No compatible workflows found. Configure your ComfyUI root folder in Settings."));
        QVERIFY(log_text(tab).contains("Compatible workflows found: 0"));
        add_events(tab, {a});
        ScenarioEventWidget* panel = tab->event_panels()[0];
        // The hint is the only row, so there is nothing to choose.
        QCOMPARE(panel->workflow_list()->count(), 1);
        QCOMPARE(panel->workflow_list()->currentText(), QString("Configure ComfyUI workflows in Settings"));
        QVERIFY(!panel->default_prompt_button()->isEnabled());

        // Running reports the missing workflow by its event.
        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), 20000);
        QCOMPARE(tab->status_line()->text(), QString("Failed: Event 1: workflow file not found."));
        QVERIFY(log_text(tab).contains("ERROR: Event 1: workflow file not found."));
        QCOMPARE(tab->run_button()->text().trimmed(), QString("Run Scenario"));
        // The busy lock is given back after a failure as well, otherwise the other tabs would stay
        // locked.
        QCOMPARE(host_->calls(), QStringList({"busy on", "busy off"}));
        // Running saved the unsaved scenario to its own file first.
        QVERIFY(fs::exists(layout().SCENARIOS_DIR / "Untitled_Scenario.json"));
    }

    void deleting_the_open_scenarios_file_turns_it_into_a_draft()
    {
        const fs::path a = image("pics", "a.png");
        ScenarioProject other;
        other.name = "Other";
        const fs::path other_file = save_scenario(other, layout().SCENARIOS_DIR / "Other.json");
        ScenariosTab* tab = open_tab();
        add_events(tab, {a});
        tab->name_field()->setText("Keep me");
        QTest::mouseClick(tab->save_button(), Qt::LeftButton);
        const fs::path saved = layout().SCENARIOS_DIR / "Keep_me.json";
        listed(tab);
        // Saving has already selected the new file in the picker, so the delete button now acts on
        // the scenario that is open.
        QCOMPARE(tab->scenario_picker()->currentData().toString(), text_of(saved));

        QStringList asked;
        bool answer = false;
        // `answer` is captured by reference, so the same callback says no to the first click and
        // yes to the second.
        tab->set_dialogs({.confirm_delete = [&](QWidget*, const QString& question) {
            asked << question;
            return answer;
        }});
        QTest::mouseClick(tab->delete_button(), Qt::LeftButton);  // "No"
        QVERIFY(fs::exists(saved));
        answer = true;
        QTest::mouseClick(tab->delete_button(), Qt::LeftButton);
        // The question uses the name stored in the scenario, "Keep me"; the status line below uses
        // the file name without its suffix, "Keep_me".
        QCOMPARE(asked, QStringList({"Delete saved scenario 'Keep me'?", "Delete saved scenario 'Keep me'?"}));
        QVERIFY(!fs::exists(saved));
        QCOMPARE(tab->status_line()->text(), QString("Deleted scenario: Keep_me"));
        QVERIFY(tab->project().current_path.empty());
        // The deleted file takes no work with it: the event and the name are in the draft again,
        // and the settings point there.
        const ScenarioProject kept = on_disk(tab, draft());
        QVERIFY((kept.name) == ("Keep me"));
        QVERIFY((kept.events.size()) == (1u));
        QVERIFY((scenarios_settings()["last_scenario_path"]) == (draft().string()));
        listed(tab);
        QCOMPARE(tab->scenario_picker()->currentIndex(), 0);
        QVERIFY(!tab->delete_button()->isEnabled());

        // Deleting another scenario leaves the open one alone.
        tab->scenario_picker()->setCurrentIndex(tab->scenario_picker()->findData(text_of(other_file)));
        // `answer` is still true, so this click deletes without another step.
        QTest::mouseClick(tab->delete_button(), Qt::LeftButton);
        QVERIFY(!fs::exists(other_file));
        QVERIFY((scenarios_settings()["last_scenario_path"]) == (draft().string()));
        listed(tab);
        // Only the placeholder row is left; the draft that is open is not listed.
        QCOMPARE(tab->scenario_picker()->count(), 1);
    }

    void a_run_renders_a_snapshot_while_editing_goes_on()
    {
        install_workflow();
        const fs::path a = image("pics", "a.png");
        // A second for each render leaves time to edit the prompt while the run is going on.
        test::StandIn server(comfy(), {"--render-seconds", "1"});
        use_server(server);
        ScenariosTab* tab = open_tab();
        tab->width_field()->setText("64");
        tab->height_field()->setText("48");
        tab->frames_field()->setText("5");
        add_events(tab, {a});
        QTest::mouseClick(tab->event_panels()[0]->add_dependent_button(), Qt::LeftButton);
        QTest::keyClicks(tab->event_panels()[0]->positive_editor(), "first light");
        tab->name_field()->setText("Night walk");

        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        // Checked right after the click, without a wait: the job counts as running and the tab is
        // locked before the click returns.
        QVERIFY(tab->job_running());
        QCOMPARE(tab->run_button()->text().trimmed(), QString("Stop"));
        QCOMPARE(tab->status_line()->text(), QString("Starting scenario..."));
        QVERIFY(host_->busy());
        QVERIFY(!tab->name_field()->isEnabled());
        const fs::path saved = layout().SCENARIOS_DIR / "Night_walk.json";
        // Starting a run first saves an unsaved scenario to a file of its own, so later edits go
        // there and no longer to the draft.
        QVERIFY(fs::exists(saved));

        // The prompt editors stay live and their edits are kept, for the next run.
        QPlainTextEdit* editor = tab->event_panels()[0]->positive_editor();
        QVERIFY(editor->isEnabled());
        editor->selectAll();
        QTest::keyClicks(editor, "late edit");
        // Autosave works on during the run, and this edit must not reach the renders that are
        // checked below.
        QVERIFY((on_disk(tab, saved).events[0].positive_prompt) == ("late edit"));

        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), RUN_TIMEOUT_MS);
        QCOMPARE(tab->status_line()->text(), QString("Scenario complete"));
        QCOMPARE(tab->progress_bar()->value(), 100);
        QVERIFY(!host_->busy());
        const QString log = log_text(tab);
        const qsizetype at = log.indexOf("Scenario complete: ");
        QVERIFY2(at >= 0, qPrintable(log));
        // "Scenario complete: " is 19 characters long, so this takes the metadata path from there
        // to the end of its line.
        const QString metadata = log.mid(at + 19).section('\n', 0, 0);
        QVERIFY(fs::exists(metadata.toStdString()));
        auto* result = tab->findChild<ResultLine*>();
        QVERIFY(result->isVisibleTo(tab));
        QCOMPARE(result->open_url(), QUrl::fromLocalFile(metadata));
        const std::vector<std::string> renders = test::standin_renders(comfy());
        // One render for the head and one for its continuation.
        QVERIFY((renders.size()) == (2u));
        // The prompt as it stood at the start, not "late edit": the run works on the project it
        // was given when it began.
        QVERIFY((Json::parse(renders[0])["positive"]) == ("first light"));
        // The continuation, added before the prompt was typed, follows it.
        QVERIFY((Json::parse(renders[1])["positive"]) == ("first light"));
        QVERIFY((Json::parse(renders[0])["width"]) == (64));
        QVERIFY((Json::parse(renders[0])["length"]) == (5));
        // The switch for encoding afterwards was left off, so the finished run hands nothing on.
        QVERIFY(!host_->calls().contains("activate encode_merge"));
    }

    void stop_ends_the_run_with_a_cancellation()
    {
        install_workflow();
        const fs::path a = image("pics", "a.png");
        // Thirty seconds for a render, so that Stop is certain to come in the middle of one.
        test::StandIn server(comfy(), {"--render-seconds", "30"});
        use_server(server);
        ScenariosTab* tab = open_tab();
        add_events(tab, {a});
        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        // Waiting for this line makes sure that the server already has a prompt to cancel.
        QTRY_VERIFY_WITH_TIMEOUT(log_text(tab).contains("Submitted ComfyUI prompt: "), RUN_TIMEOUT_MS);
        // The same button starts and stops; during a run it reads "Stop".
        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        QVERIFY(log_text(tab).contains("Stop requested."));
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), RUN_TIMEOUT_MS);
        QCOMPARE(tab->status_line()->text(), QString("Stopped; no metadata was written for this run."));
        QVERIFY(log_text(tab).endsWith("Stopped; no metadata was written for this run."));
        // A stop that was asked for is reported as such and not as an error.
        QVERIFY(!log_text(tab).contains("ERROR"));
        QCOMPARE(tab->progress_bar()->value(), 0);
        QCOMPARE(tab->run_button()->text().trimmed(), QString("Run Scenario"));
        // Folders of the run may stay behind, but no record of it at any depth, since that file
        // stands for a finished run.
        for (const auto& entry : fs::recursive_directory_iterator(layout().SCENARIO_RUNS_DIR)) {
            QVERIFY(entry.path().filename() != "metadata.json");
        }
    }

    void a_stop_that_comes_after_the_work_is_done_keeps_the_run()
    {
        install_workflow();
        const fs::path a = image("pics", "a.png");
        test::StandIn server(comfy(), {"--render-seconds", "0"});
        use_server(server);
        EncodeMergeTab* encode_merge = nullptr;
        ScenariosTab* tab = open_chain_with_encode_after(a, encode_merge);
        // Stop is pressed once the run has written its record: its lines
        // reach the window before its end does.
        bool stopped = false;
        // The check runs inside the log's own update, which is how the stop gets in between the
        // last lines and the end of the job.
        connect(tab->log_panel(), &QTextEdit::textChanged, tab, [&] {
            if (!stopped && log_text(tab).contains("Scenario metadata saved: ")) {
                // Set before the click, because the click adds "Stop requested." to the same log
                // and so comes back into this lambda.
                stopped = true;
                QVERIFY(tab->job_running());
                tab->run_button()->click();
            }
        });
        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), RUN_TIMEOUT_MS);
        QVERIFY(stopped);
        QVERIFY(log_text(tab).contains("Stop requested."));
        // The record was already written when the stop came, so the run counts as complete and not
        // as cancelled.
        QCOMPARE(tab->status_line()->text(), QString("Scenario complete"));
        QVERIFY2(!log_text(tab).contains("ERROR: "), qPrintable(log_text(tab)));
        QCOMPARE(tab->progress_bar()->value(), 100);
        // Finished, so it hands its joins to Encode Merge.
        QVERIFY(host_->calls().contains("activate encode_merge"));
        // Encode Merge now has a job of its own, which should end before the test drops the host.
        QTRY_VERIFY_WITH_TIMEOUT(!encode_merge->job_running(), RUN_TIMEOUT_MS);
    }

    void closing_the_window_during_a_run_stops_it()
    {
        install_workflow();
        const fs::path a = image("pics", "a.png");
        test::StandIn server(comfy(), {"--render-seconds", "30"});
        use_server(server);
        ScenariosTab* tab = open_tab();
        add_events(tab, {a});
        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(log_text(tab).contains("Submitted ComfyUI prompt: "), RUN_TIMEOUT_MS);
        // Typed without a flush, so it is up to closing the tab to write it out.
        QTest::keyClicks(tab->event_panels()[0]->positive_editor(), "typed before closing");
        delete tab;
        // Deleting the tab asks the job to stop, but the run folder can be judged only once the
        // job has really ended.
        QVERIFY(wait_for_running_jobs(std::chrono::seconds(20)));
        for (const auto& entry : fs::recursive_directory_iterator(layout().SCENARIO_RUNS_DIR)) {
            QVERIFY2(entry.is_directory(), entry.path().c_str());  // no metadata, whole or in part
        }
        // What was typed last is on disk.
        QVERIFY(load_scenario(layout().SCENARIOS_DIR / "Untitled_Scenario.json").events[0].positive_prompt ==
                "typed before closing");
    }

    void run_encode_after_hands_the_joined_folder_on()
    {
        install_workflow();
        const fs::path a = image("pics", "a.png");
        test::StandIn server(comfy(), {"--render-seconds", "0"});
        use_server(server);
        EncodeMergeTab* encode_merge = nullptr;
        ScenariosTab* tab = open_chain_with_encode_after(a, encode_merge);
        // The switch is stored twice: in this scenario, and in the settings as the default for new
        // ones.
        QVERIFY((on_disk(tab, draft()).run_encode_after) == (true));
        QVERIFY((scenarios_settings()["run_encode_after_default"]) == (true));

        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), RUN_TIMEOUT_MS);
        QCOMPARE(tab->status_line()->text(), QString("Scenario complete"));
        // This run's own folder, holding only its joined chain.
        const QString log = log_text(tab);
        const qsizetype at = log.indexOf("Scenario complete: ");
        QVERIFY2(at >= 0, qPrintable(log));
        // The metadata file lies directly in the run's folder, so its parent gives the name that
        // the folder of joined videos shares.
        const fs::path run_folder = fs::path(log.mid(at + 19).section('\n', 0, 0).toStdString()).parent_path();
        const fs::path own = layout().OUTPUT_DIR / "scenarios" / "joined" / run_folder.filename();
        const QString joined = text_of(own);
        // The hand-over also writes the folder into Encode Merge's settings, not just into its
        // field.
        QCOMPARE(QString::fromStdString(host_->settings().get_string("encode_merge", "source_folder", "")), joined);
        // (Encode Merge may already have made its folder of encoded clips there.)
        QCOMPARE(int(std::count_if(fs::directory_iterator(own), fs::directory_iterator(),
                                   [](const fs::directory_entry& entry) { return entry.is_regular_file(); })),
                 1);
        // The tab has been brought to the front, not only filled in.
        QVERIFY(encode_merge->isVisible());
        // Encode Merge took the joined folder and merged it.
        QCOMPARE(encode_merge->source_picker()->text(), joined);
        QTRY_VERIFY_WITH_TIMEOUT(!encode_merge->job_running(), RUN_TIMEOUT_MS);
        QVERIFY2(encode_merge->status_line()->text().startsWith("Complete: "),
                 qPrintable(encode_merge->status_line()->text() + "\n" + encode_merge->log_panel()->toPlainText()));
        // Only the first three calls are compared, as the merge adds its own after them. The
        // scenario gives up the busy lock before it hands over, so Encode Merge can take it.
        QCOMPARE(host_->calls().mid(0, 3), QStringList({"busy on", "busy off", "activate encode_merge"}));
    }

    void run_encode_after_skips_a_run_that_joined_nothing()
    {
        install_workflow();
        const fs::path a = image("pics", "a.png");
        test::StandIn server(comfy(), {"--render-seconds", "0"});
        use_server(server);
        // An earlier run's joins, where Encode Merge was last pointed.
        const fs::path earlier = layout().OUTPUT_DIR / "scenarios" / "joined";
        fs::create_directories(earlier);
        // Placed so that a merge started by mistake would find a file here, in the folder its
        // settings already name.
        test::write_text(earlier / "Earlier_chain_1_joined.mp4", "an earlier run's video");
        host_->settings().set("encode_merge", "source_folder", earlier.string());
        auto* encode_merge = new EncodeMergeTab(host_->settings());
        host_->add_other_tab("encode_merge", encode_merge);
        ScenariosTab* tab = open_tab();
        tab->width_field()->setText("64");
        tab->height_field()->setText("48");
        tab->frames_field()->setText("5");
        add_events(tab, {a});  // one event: nothing to join
        tab->encode_after_switch()->setChecked(true);

        QTest::mouseClick(tab->run_button(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_running(), RUN_TIMEOUT_MS);
        QCOMPARE(tab->status_line()->text(), QString("Scenario complete"));
        QVERIFY2(log_text(tab).contains("Run encode tab after scenario skipped: this run joined no videos."),
                 qPrintable(log_text(tab)));
        // There is no "activate encode_merge" among the calls, so the user stays on this tab.
        QCOMPARE(host_->calls(), QStringList({"busy on", "busy off"}));
        QVERIFY(!encode_merge->job_running());
        // The setting still names the older folder: a run without joins must not point Encode
        // Merge anywhere else.
        QCOMPARE(host_->settings().get_string("encode_merge", "source_folder", ""), earlier.string());
    }
};

}  // namespace qmr

// The .moc file included below holds the generated code for a Q_OBJECT class that is declared in a
// .cpp file; without it the program does not link.
QMR_UI_TEST_MAIN(qmr::ScenariosTabTest)
#include "scenarios_tab_test.moc"
