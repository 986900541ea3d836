/*
 * Drives an OrganizerTab inside a test host and checks what it shows, enables, saves and sends on.
 * Tests that need files or stored settings lay most of them down first under a temporary root,
 * because the tab takes up its roots, last folder and splitter widths when it opens. Listing,
 * picture loading and thumbnail making finish later than the calls that start them, so the tests
 * wait on signals or poll with the QTRY macros, which keep the event loop turning. Real ffmpeg and
 * ffprobe runs supply the clips and their kinds; shell scripts in their place slow them down or
 * count them where timing matters.
 */
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QSplitter>
#include <QStringList>
#include <QTest>
#include <QTreeWidget>

#include "core/base/platform.h"
#include "core/config/paths.h"
#include "core/config/settings.h"
#include "engines/jobs/jobs.h"
#include "engines/media/process.h"
#include "engines/organizer/organizer.h"
#include "tab_test_host.h"
#include "temp_root.h"
#include "ui/tabs/organizer/organizer_tab.h"
#include "ui_test_main.h"

namespace qmr {

namespace fs = std::filesystem;

// Qt Test runs each private slot as a test, with init() before it and cleanup() after it; a slot
// whose name ends in _data supplies the rows for the test of the same name. The helpers sit in the
// plain private section so that they are not run as tests.
class OrganizerTabTest : public QObject {
    Q_OBJECT

private:
    // Replaced by init() and dropped by cleanup(), so settings, recorded calls and the tab do not
    // carry over from one test to the next. The tab pointers the tests hold are plain borrowed
    // ones and must not be used after the reset.
    std::unique_ptr<test::TabTestHost> host_;

    OrganizerTab* open_tab() { return host_->open<OrganizerTab>(); }
    fs::path root() const { return fs::path(host_->root().toStdString()); }
    static QString text(const fs::path& path) { return QString::fromStdString(path.string()); }
    // Missing parents are made too and a folder that exists is accepted, so
    // "renders/day/batch/take" followed by "renders/day/second" works in one test.
    fs::path folder(const std::string& name)
    {
        fs::create_directories(root() / name);
        return root() / name;
    }
    // Makes ten frames per second of a 64 by 48 test pattern. Both sides are even, which yuv420p
    // needs, and the 4:3 shape is what the thumbnail heights are worked out from further down.
    static void clip(const fs::path& path, double seconds = 1.0)
    {
        run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", seconds,
                                 "-pix_fmt", "yuv420p", path}));
    }
    // The file format follows from the suffix of the path. A failing QVERIFY marks the test as
    // failed but returns from this helper alone, so the calling test still runs on; the same holds
    // for the waits in the two helpers below.
    static void picture(const fs::path& path, int width = 60, int height = 40)
    {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(Qt::darkMagenta);
        QVERIFY(image.save(text(path)));
    }
    // Shows a folder and waits until every kind is known.
    static void show_and_wait(OrganizerTab* tab, const fs::path& folder)
    {
        // The spy is attached before the folder is shown, or a listing that ends quickly could be
        // missed. The count starts at zero for each call, so earlier listings of the same tab do
        // not matter.
        QSignalSpy listed(tab, &OrganizerTab::folder_listed);
        tab->show_folder(text(folder));
        QTRY_COMPARE_WITH_TIMEOUT(listed.count(), 1, 20000);
    }
    // Both halves of the condition are needed: the queue is already empty while the last job runs,
    // and between two jobs there is a moment when none runs although a video still waits.
    static void wait_for_thumbnails(OrganizerTab* tab)
    {
        QTRY_VERIFY_WITH_TIMEOUT(!tab->thumbnail_running() && tab->thumbnail_queue().empty(), 30000);
    }
    // A stand-in ffmpeg that takes its time over thumbnails (the runs with
    // "-ss"); put in place after the test's clips are made.
    void slow_thumbnails()
    {
        // The script sleeps two seconds for each "-ss" among its arguments and then replaces
        // itself with the ffmpeg found on PATH. BIN_DIR must therefore not come first on that
        // PATH, or the script would start itself again. Clips made earlier are not slowed, as
        // their arguments hold no "-ss".
        const fs::path path = layout().BIN_DIR / "ffmpeg";
        test::write_text(path,
                         "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = \"-ss\" ] && sleep 2; done\nexec ffmpeg \"$@\"\n");
        // A file written as text is not executable; without this step the script could not be
        // started.
        fs::permissions(path, fs::perms::owner_all);
    }
    // A stand-in ffprobe that counts its runs.
    fs::path counting_ffprobe()
    {
        // Each run appends one line to the counter file before the real ffprobe takes over the
        // process, so the caller gets its normal output and exit code. The counter's path stands
        // in single quotes in the script, so it may hold spaces but no single quote.
        const fs::path path = layout().BIN_DIR / "ffprobe";
        const fs::path counter = root() / "ffprobe-runs";
        test::write_text(path, "#!/bin/sh\necho run >> '" + counter.string() + "'\nexec ffprobe \"$@\"\n");
        fs::permissions(path, fs::perms::owner_all);
        return counter;
    }
    // Counts line ends, one for each run: "run\nrun\n" gives 2.
    long probes_counted() const
    {
        const std::string runs = test::read_text(root() / "ffprobe-runs");
        return std::count(runs.begin(), runs.end(), '\n');
    }
    // The names come in the order of SEND_ACTIONS, not in the order buttons were enabled, so the
    // lists that tests compare with must keep that order too.
    static QStringList enabled_actions(OrganizerTab* tab)
    {
        QStringList enabled;
        for (const SendAction& action : SEND_ACTIONS) {
            if (tab->send_button(action.action)->isEnabled()) {
                enabled << action.action;
            }
        }
        return enabled;
    }
    static QStringList top_level(OrganizerTab* tab)
    {
        QStringList names;
        for (int i = 0; i < tab->folder_tree()->topLevelItemCount(); ++i) {
            names << tab->folder_tree()->topLevelItem(i)->text(0);
        }
        return names;
    }
    // Looks at the roots alone, not at folders below them, and returns the first with that name,
    // or null. Tests that go on to use the item's own members check it for null first.
    static QTreeWidgetItem* root_item(OrganizerTab* tab, const QString& name)
    {
        for (int i = 0; i < tab->folder_tree()->topLevelItemCount(); ++i) {
            if (tab->folder_tree()->topLevelItem(i)->text(0) == name) {
                return tab->folder_tree()->topLevelItem(i);
            }
        }
        return nullptr;
    }
    // Stand-ins for the tabs the send buttons hand on to, so that the window
    // has each one; all but those named.
    void add_receiving_tabs(const QStringList& missing = {})
    {
        for (const SendAction& action : SEND_ACTIONS) {
            if (!missing.contains(action.action)) {
                host_->add_other_tab(action.action, new QWidget);
            }
        }
    }
    static QStringList visible_actions(OrganizerTab* tab)
    {
        QStringList visible;
        for (const SendAction& action : SEND_ACTIONS) {
            // isHidden() tells whether the button itself was hidden; isVisible() would also be
            // false whenever a widget above it is not on screen, and so would say nothing about
            // the button.
            if (!tab->send_button(action.action)->isHidden()) {
                visible << action.action;
            }
        }
        return visible;
    }
    // The mixed folder: a picture, a video and a text, shown.
    fs::path mixed_folder()
    {
        // The names sort as A.png, b.mp4, notes.txt, and tests count on that order: index 0 is the
        // picture and index 1 the video.
        const fs::path mixed = folder("mixed");
        picture(mixed / "A.png");
        clip(mixed / "b.mp4");
        test::write_text(mixed / "notes.txt", "text");
        return mixed;
    }

private slots:
    void init() { host_ = std::make_unique<test::TabTestHost>(); }
    void cleanup()
    {
        // The host goes first, which ends the tab; then up to ten seconds are given to jobs still
        // winding down. Stopping a job sets a flag that it has to notice, so without the wait one
        // could run on into the next test.
        host_.reset();
        wait_for_running_jobs(std::chrono::seconds(10));
    }

    void a_first_start_shows_nothing_and_sends_nothing()
    {
        OrganizerTab* tab = open_tab();
        QCOMPARE(tab->location_label()->text(), QString("Select a folder to browse its files."));
        QCOMPARE(tab->preview_label()->text(), QString("Select an image, video, or file."));
        QCOMPARE(tab->file_grid()->count(), 0);
        QCOMPARE(tab->folder_tree()->topLevelItemCount(), 0);
        QVERIFY(enabled_actions(tab).isEmpty());
        QVERIFY(!tab->remove_button()->isEnabled());
        QStringList texts;
        for (const SendAction& action : SEND_ACTIONS) {
            texts << tab->send_button(action.action)->text().trimmed();
        }
        QCOMPARE(texts, QStringList({"Encode Merge", "Duplicate Speed Up", "Cropper", "Image Effect", "Trim Clip",
                                     "Encode Brand", "Interpolate", "Add to Scenario"}));
        // Called directly because a click on a disabled button does nothing: send_to() itself has
        // to refuse when there is no selection.
        tab->send_to("encode_merge");
        QVERIFY(host_->calls().isEmpty());
    }

    void the_comfyui_output_comes_first_and_roots_are_kept_once()
    {
        const fs::path comfy = folder("ComfyUI");
        fs::create_directories(comfy / "output");
        const fs::path renders = folder("Renders");
        const fs::path stills = folder("stills");
        // Five entries come down to three roots. The output folder under comfyui_root leads,
        // Renders is stored twice in different spellings ("Renders/../Renders/" is the same
        // folder), and the stored output folder at the end falls together with the first one.
        host_->settings().set("settings", "comfyui_root", comfy.string());
        host_->settings().set("organizer", "source_roots",
                              Json::array({renders.string(), (renders / ".." / "Renders").string() + "/",
                                           stills.string(), (comfy / "output").string()}));
        OrganizerTab* tab = open_tab();
        QCOMPARE(top_level(tab), QStringList({"output", "Renders", "stills"}));

        // The output folder cannot be removed even though it is also among the stored roots, since
        // it is there because of the comfyui_root setting.
        tab->on_folder_selected(root_item(tab, "output"));
        QVERIFY(!tab->remove_button()->isEnabled());
        tab->on_folder_selected(root_item(tab, "Renders"));
        QVERIFY(tab->remove_button()->isEnabled());

        // The same folder again, written otherwise: still one root, and it
        // opens.
        tab->add_source_root(text(root() / "Stills" / ".." / "stills"));
        QCOMPARE(top_level(tab), QStringList({"output", "Renders", "stills"}));
        QCOMPARE(tab->folder_tree()->currentItem(), root_item(tab, "stills"));
        QVERIFY(tab->remove_button()->isEnabled());

        tab->folder_tree()->setCurrentItem(root_item(tab, "stills"));
        tab->remove_source_folder();
        QCOMPARE(top_level(tab), QStringList({"output", "Renders"}));
        // Read back from the file, to see that the removal was written and not just held in
        // memory. The second spelling of Renders is gone from the list, while the output folder
        // keeps its stored place after Renders although the tree shows it first.
        const Json saved = parse_json_text(test::read_text(layout().SETTINGS_PATH))["organizer"]["source_roots"];
        QVERIFY(saved == Json::array({renders.string(), (comfy / "output").string()}));
    }

    // Another letter case is another folder where the file system tells
    // case apart, and the same one where it does not.
    void roots_in_another_letter_case_follow_the_file_system()
    {
        const fs::path renders = folder("Renders");
        if (!platform::IS_WINDOWS) {
            folder("renders");
        }
        host_->settings().set("organizer", "source_roots", Json::array({renders.string()}));
        OrganizerTab* tab = open_tab();
        tab->add_source_root(text(root() / "renders"));
        QCOMPARE(top_level(tab), platform::IS_WINDOWS ? QStringList({"Renders"}) : QStringList({"Renders", "renders"}));
    }

    void adding_a_root_opens_it()
    {
        const fs::path added = folder("added");
        fs::create_directories(added / "inner");
        test::write_text(added / "notes.txt", "x");
        OrganizerTab* tab = open_tab();
        tab->add_source_root(text(added));
        QTreeWidgetItem* item = root_item(tab, "added");
        QVERIFY(item);
        QCOMPARE(tab->folder_tree()->currentItem(), item);
        QVERIFY(item->isExpanded());
        // The sub-folder arrives after the expansion, hence the polling. It goes into the tree and
        // not into the grid, whose one cell below is notes.txt.
        QTRY_COMPARE(item->childCount(), 1);
        QCOMPARE(tab->location_label()->text(), text(added));
        QCOMPARE(tab->selected()->kind, std::string("folder"));
        QTRY_COMPARE(tab->cell_count(), 1);
        // Asked a second time on purpose: the arrival of the file list must not take the selection
        // away from the folder.
        QCOMPARE(tab->selected()->kind, std::string("folder"));
        QVERIFY(tab->remove_button()->isEnabled());
    }

    void a_button_whose_tab_is_missing_is_hidden()
    {
        const fs::path mixed = mixed_folder();
        add_receiving_tabs({"scenarios"});
        OrganizerTab* tab = open_tab();
        show_and_wait(tab, mixed);
        tab->select_file(0);  // the picture
        QVERIFY(!visible_actions(tab).contains("scenarios"));
        QCOMPARE(visible_actions(tab).size(), 7);
        QVERIFY(tab->send_button("cropper")->isEnabled());
    }

    // A picture cut short is no picture: listed as a file, with the reason
    // where its details are, and no picture tool takes it.
    void a_cut_picture_is_a_file_with_its_reason()
    {
        const fs::path cut = folder("cut");
        picture(cut / "whole.png", 200, 120);
        // A varied pattern compresses badly, so the file is mostly pixel data. Cut to three
        // quarters, it keeps the header with its width and height but loses part of the pixels; a
        // plain colour would leave very little data to cut.
        QImage noisy(64, 64, QImage::Format_RGB32);
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 64; ++x) {
                noisy.setPixel(x, y, qRgb(x * 4, (x * y) % 256, (x ^ y) * 4 % 256));
            }
        }
        QVERIFY(noisy.save(text(cut / "cut.png")));
        fs::resize_file(cut / "cut.png", fs::file_size(cut / "cut.png") * 3 / 4);
        add_receiving_tabs();
        OrganizerTab* tab = open_tab();
        show_and_wait(tab, cut);
        // Sorted by name, cut.png is index 0 and whole.png index 1. The cut one gets the kind and,
        // below, the same two buttons as a text file.
        QCOMPARE(tab->files()[0].kind, std::string("file"));
        QCOMPARE(tab->files()[1].kind, std::string("image"));
        QVERIFY(tab->cell_picture(text(cut / "cut.png"))->isHidden());
        tab->select_file(0);
        QCOMPARE(enabled_actions(tab), QStringList({"encode_merge", "duplicate_speed_up"}));
        QVERIFY(tab->details_label()->text().contains("cut short"));
        tab->select_file(1);
        QVERIFY(tab->details_label()->text().contains(QString("200 \u00D7 120 pixels")));
    }

    void sub_folders_are_listed_once_on_expansion()
    {
        const fs::path top = folder("top");
        // Made out of order, so that the sorted result cannot come from the order of creation. The
        // hidden folder counts as a child; file.txt does not, which gives three.
        for (const char* name : {"b", "A", ".hidden"}) {
            fs::create_directories(top / name);
        }
        test::write_text(top / "file.txt", "x");
        host_->settings().set("organizer", "source_roots", Json::array({top.string()}));
        OrganizerTab* tab = open_tab();
        QTreeWidgetItem* item = root_item(tab, "top");
        QVERIFY(item);
        QCOMPARE(item->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
        item->setExpanded(true);
        QTRY_COMPARE(item->childCount(), 3);
        QStringList children;
        for (int i = 0; i < item->childCount(); ++i) {
            children << item->child(i)->text(0);
            // These folders are empty, yet each shows an expansion mark: what lies below a folder
            // is looked up when it is expanded, not before.
            QCOMPARE(item->child(i)->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
        }
        QCOMPARE(children, QStringList({".hidden", "A", "b"}));
        QCOMPARE(item->child(1)->data(0, Qt::UserRole).toString(), text(top / "A"));
        // A folder added after the first expansion must not appear when the item is closed and
        // opened again, because the children were already listed. There is no signal to wait for
        // when nothing should happen, so a fixed pause gives a second listing time to show itself.
        fs::create_directories(top / "c");
        item->setExpanded(false);
        item->setExpanded(true);
        QTest::qWait(200);
        QCOMPARE(item->childCount(), 3);
    }

    void send_buttons_follow_the_selection_data()
    {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("enabled");
        // An empty first column stands for the folder itself, with no file chosen. The buttons in
        // each row are in the order of SEND_ACTIONS, because they are compared with
        // enabled_actions() as a whole list.
        QTest::newRow("folder") << ""
                                << "folder"
                                << QStringList{"encode_merge", "duplicate_speed_up", "cropper", "image_effect"};
        QTest::newRow("image") << "A.png"
                               << "image"
                               << QStringList{"encode_merge", "duplicate_speed_up", "cropper", "image_effect",
                                              "scenarios"};
        QTest::newRow("video") << "b.mp4"
                               << "video"
                               << QStringList{"encode_merge", "duplicate_speed_up", "trim_clip", "encode_brand",
                                              "interpolate"};
        QTest::newRow("file") << "notes.txt"
                              << "file" << QStringList{"encode_merge", "duplicate_speed_up"};
    }
    void send_buttons_follow_the_selection()
    {
        QFETCH(QString, chosen);
        QFETCH(QString, kind);
        QFETCH(QStringList, enabled);
        const fs::path mixed = mixed_folder();
        host_->settings().set("organizer", "source_roots", Json::array({mixed.string()}));
        add_receiving_tabs();
        OrganizerTab* tab = open_tab();
        QSignalSpy listed(tab, &OrganizerTab::folder_listed);
        tab->on_folder_selected(root_item(tab, "mixed"));
        QTRY_COMPARE_WITH_TIMEOUT(listed.count(), 1, 20000);
        QString path = text(mixed);
        if (!chosen.isEmpty()) {
            path = text(mixed / chosen.toStdString());
            // cell_picture() gives the picture label inside a cell, so its parent is the cell's
            // frame, which is what the grid holds. For a missing widget indexOf() returns -1,
            // which the next check catches.
            const int index = tab->file_grid()->indexOf(tab->cell_picture(path)->parentWidget());
            QVERIFY(index >= 0);
            // A press anywhere on the cell selects it.
            QTest::mousePress(tab->cell_picture(path)->parentWidget()->findChildren<QLabel*>().last(), Qt::LeftButton);
            QVERIFY(tab->selected().has_value());
            QCOMPARE(QString::fromStdString(tab->selected()->path.string()), path);
            // The first three lines are name, kind with a capital, and folder: for A.png "A.png",
            // "Image" and the path of the mixed folder. The fourth, checked next, is the size.
            QCOMPARE(tab->details_label()->text().section('\n', 0, 2),
                     chosen + "\n" + kind.left(1).toUpper() + kind.mid(1) + "\n" + text(mixed));
            QCOMPARE(tab->details_label()->text().section('\n', 3, 3),
                     "Size: " + size_text(fs::file_size(path.toStdString())));
            // The pressed cell is marked, and only that one.
            QVERIFY(!tab->cell_picture(path)->parentWidget()->styleSheet().isEmpty());
            for (int i = 0; i < tab->cell_count(); ++i) {
                // Compares two truth values: the style is empty exactly when the cell is not the
                // pressed one. It thus catches an unmarked pressed cell as well as a mark on
                // another.
                QCOMPARE(tab->cell_frame(i)->styleSheet().isEmpty(),
                         tab->cell_frame(i) != tab->cell_picture(path)->parentWidget());
            }
        } else {
            QCOMPARE(tab->preview_label()->text(),
                     QString("Folder selected. Choose a file or send this folder to a folder-based tool."));
            QCOMPARE(tab->details_label()->text(), path);
        }
        QCOMPARE(enabled_actions(tab), enabled);
        for (const QString& action : enabled) {
            QTest::mouseClick(tab->send_button(action), Qt::LeftButton);
        }
        QStringList expected;
        for (const QString& action : enabled) {
            // One recorded call for each click, in click order, made of source, action, kind and
            // path, for instance "organizer cropper image" followed by the path of A.png. For the
            // folder row the path is the folder's own.
            expected << "organizer " + action + " " + kind + " " + path;
        }
        QCOMPARE(host_->calls(), expected);
    }

    void the_grid_fills_three_columns_row_by_row()
    {
        const fs::path seven = folder("seven");
        for (int i = 0; i < 7; ++i) {
            test::write_text(seven / ("f" + std::to_string(i) + ".txt"), "x");
        }
        OrganizerTab* tab = open_tab();
        // Even a file pane pulled narrow holds three cells side by side.
        tab->splitter()->setSizes({700, 100, 480});
        show_and_wait(tab, seven);
        QCOMPARE(tab->cell_count(), 7);
        // The content must be no wider than the visible area, or the third column would need
        // sideways scrolling. The layout settles in later events, so the first check polls.
        QTRY_VERIFY(tab->file_area()->widget()->width() <= tab->file_area()->viewport()->width());
        QVERIFY(tab->cell_frame(2)->geometry().right() <= tab->file_area()->viewport()->width());
        QList<QPoint> places;
        for (int i = 0; i < 7; ++i) {
            int row = 0, column = 0, rows = 0, columns = 0;
            tab->file_grid()->getItemPosition(tab->file_grid()->indexOf(tab->cell_frame(i)), &row, &column, &rows,
                                              &columns);
            // Stored as column, then row, so file i lies at (i % 3, i / 3): f5 at (2, 1) and f6
            // alone in the third row at (0, 2).
            places << QPoint(column, row);
            // Other files show their name only.
            QVERIFY(tab->cell_frame(i)->findChildren<QLabel*>().first()->isHidden());
        }
        QCOMPARE(places, QList<QPoint>({{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}, {0, 2}}));
        QCOMPARE(tab->location_label()->text(), text(seven));
        QCOMPARE(QString::fromStdString(host_->settings().get_string("organizer", "last_folder", "")), text(seven));

        show_and_wait(tab, folder("empty"));
        // The one grid item here is the notice, not a file cell. A tab that has shown no folder
        // yet has no item at all.
        QCOMPARE(tab->file_grid()->count(), 1);
        QCOMPARE(qobject_cast<QLabel*>(tab->file_grid()->itemAt(0)->widget())->text(),
                 QString("No files in this folder."));
        QCOMPARE(tab->preview_label()->text(), QString("No preview"));
    }

    void a_large_folder_is_built_in_batches()
    {
        const fs::path many = folder("many");
        picture(many / "p1000.png", 8, 8);
        // The numbers run from p1000 to p1699, all with four digits, so sorting by name is sorting
        // by number and index 699 is the last file. Copying one picture is quicker than encoding
        // 700.
        for (int i = 1; i < 700; ++i) {
            fs::copy_file(many / "p1000.png", many / ("p" + std::to_string(1000 + i) + ".png"));
        }
        OrganizerTab* tab = open_tab();
        // The names come from the listing's thread, the first cells with
        // them, the rest in batches.
        int cells_with_names = -1;
        // Both start with values that would fail the checks below, so the test cannot pass if the
        // signal does not come.
        bool last_built_with_names = true;
        // The state is taken inside the signal, since by the time a polling check looks the
        // remaining cells may be built. At that moment cell_count() already gives 700, from the
        // names, while cell_frame(699) is still null.
        connect(tab, &OrganizerTab::names_shown, this, [&](const QString&) {
            cells_with_names = tab->cell_count();
            last_built_with_names = tab->cell_frame(699) != nullptr;
        });
        tab->show_folder(text(many));
        QTRY_COMPARE(cells_with_names, 700);
        QVERIFY(tab->cell_frame(0));
        QVERIFY(!last_built_with_names);
        QTRY_VERIFY(tab->cell_frame(699));
        QTRY_VERIFY_WITH_TIMEOUT(!tab->listing(), 20000);
        QCOMPARE(tab->files().size(), std::size_t(700));
    }

    void new_videos_get_thumbnails_one_at_a_time()
    {
        const fs::path videos = folder("videos");
        clip(videos / "one.mp4");
        clip(videos / "two.mp4");
        // Thumbnails start as videos become known: one that takes its time
        // is still running when the listing ends.
        slow_thumbnails();
        OrganizerTab* tab = open_tab();
        tab->set_thumbnail_workers(1);
        show_and_wait(tab, videos);
        const QString one = text(videos / "one.mp4");
        const QString two = text(videos / "two.mp4");
        QVERIFY(tab->thumbnail_running());
        // The videos become known on the listing's threads: whichever came
        // first runs, the other waits.
        QCOMPARE(tab->thumbnail_queue().size(), std::size_t(1));
        const QString second = tab->thumbnail_queue().front();
        const QString first = second == one ? two : one;
        QCOMPARE(tab->cell_picture(second)->text(), QString("Video"));
        QCOMPARE(tab->cell_picture(second)->frameShape(), QFrame::Box);
        // When the first one shows, the second has not started.
        QStringList seen;
        // Recorded while the signal is being sent. For the first video, "running=0 second=Video"
        // shows that its job is over and the other cell still has its placeholder; for the second,
        // the text is empty because a picture has taken its place.
        connect(tab, &OrganizerTab::thumbnail_finished, this, [&](const QString& video, bool shown) {
            seen << video + (shown ? " shown" : " dropped") + " running=" + (tab->thumbnail_running() ? "1" : "0") +
                        " second=" + tab->cell_picture(second)->text();
        });
        wait_for_thumbnails(tab);
        QCOMPARE(seen, QStringList({first + " shown running=0 second=Video", second + " shown running=0 second="}));
        for (const QString& video : {one, two}) {
            QLabel* cell = tab->cell_picture(video);
            QCOMPARE(cell->frameShape(), QFrame::NoFrame);
            QCOMPARE(cell->pixmap().width(), 150);
            // A 64 by 48 clip brought to a width of 150 is 150 * 48 / 64 = 112.5 high, so rounding
            // either way is accepted.
            QVERIFY(cell->pixmap().height() >= 112 && cell->pixmap().height() <= 113);
            QCOMPARE(cached_thumbnail(video.toStdString()).has_value(), true);
        }
        // Selected, a video shows its thumbnail fitted into the preview.
        tab->select_file(0);
        QVERIFY(!tab->preview_label()->pixmap().isNull());
    }

    // Unless told otherwise, as many at once as the machine has cores.
    void thumbnails_are_made_several_at_a_time()
    {
        const fs::path videos = folder("several");
        for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
            clip(videos / name);
        }
        slow_thumbnails();
        OrganizerTab* tab = open_tab();
        // Set to a fixed number so that the result does not hang on the cores of the machine. With
        // each job held up by the slow ffmpeg, all three are still running when the listing ends
        // and none is left in the queue.
        tab->set_thumbnail_workers(3);
        show_and_wait(tab, videos);
        QCOMPARE(tab->thumbnails_running(), 3);
        QVERIFY(tab->thumbnail_queue().empty());
        QSignalSpy finished(tab, &OrganizerTab::thumbnail_finished);
        wait_for_thumbnails(tab);
        QCOMPARE(finished.count(), 3);
        for (const QVariantList& done : finished) {
            QVERIFY(done[1].toBool());
        }
        for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
            QVERIFY(cached_thumbnail(videos / name).has_value());
        }
        // One index member for each, none lost to another's write.
        QCOMPARE(read_index().size(), std::size_t(3));
    }

    void switching_folders_drops_the_old_thumbnail()
    {
        const fs::path first = folder("first");
        const fs::path second = folder("second");
        clip(first / "clip.mp4");
        clip(second / "clip.mp4");
        slow_thumbnails();
        OrganizerTab* tab = open_tab();
        QSignalSpy finished(tab, &OrganizerTab::thumbnail_finished);
        show_and_wait(tab, first);
        QVERIFY(tab->thumbnail_running());
        // Mid-thumbnail: the job is stopped and its folder's thumbnail never
        // shows; the new folder's thumbnails follow.
        show_and_wait(tab, second);
        // Queued behind the stopped job, or started once it ended.
        QVERIFY(tab->thumbnail_queue() == std::deque<QString>({text(second / "clip.mp4")}) ||
                (tab->thumbnail_queue().empty() && tab->thumbnail_running()));
        wait_for_thumbnails(tab);
        // Both videos report once: the one that was stopped with false, and nothing of it in the
        // cache, the one of the new folder with true. A stopped thumbnail is thus still announced,
        // so whoever waits for the signal is not left hanging.
        QCOMPARE(finished.count(), 2);
        QCOMPARE(finished[0], QVariantList({text(first / "clip.mp4"), false}));
        QCOMPARE(finished[1], QVariantList({text(second / "clip.mp4"), true}));
        QVERIFY(!cached_thumbnail(first / "clip.mp4").has_value());
        QVERIFY(!tab->cell_picture(text(second / "clip.mp4"))->pixmap().isNull());

        // A result that is on its way when the folder changes is dropped too.
        show_and_wait(tab, first);
        const TabJob* job = tab->thumbnail_job();
        QVERIFY(job);
        // Waiting without the event loop lets the job end while the news of it stays undelivered.
        // The folder is then changed before that news can be handled, which a QTRY wait would make
        // impossible to arrange.
        while (job->running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no events: the finish stays queued
        }
        tab->show_folder(text(second));
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 3, 10000);
        QCOMPARE(finished[2], QVariantList({text(first / "clip.mp4"), false}));
        // Unlike the job stopped earlier, this one had run to its end, so its thumbnail is in the
        // cache although it was not shown. The signal count stays at three because the second
        // folder's clip already has a cached thumbnail and needs no job.
        QVERIFY(cached_thumbnail(first / "clip.mp4").has_value());
        QVERIFY(tab->cell_picture(text(first / "clip.mp4")) == nullptr);
    }

    void a_video_without_thumbnail_keeps_its_placeholder()
    {
        const fs::path sounds = folder("sounds");
        // A sound has no picture to take a thumbnail from, so its job has to report false. It is
        // still handled as a video: the cell says "Video" and the same buttons are enabled as for
        // a clip.
        run_process(ffmpeg_args(
            {"-y", "-v", "error", "-f", "lavfi", "-i", "sine=sample_rate=8000", "-t", 1.0, sounds / "tone.m4a"}));
        OrganizerTab* tab = open_tab();
        QSignalSpy finished(tab, &OrganizerTab::thumbnail_finished);
        show_and_wait(tab, sounds);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
        QCOMPARE(finished[0][1].toBool(), false);
        const QString tone = text(sounds / "tone.m4a");
        QCOMPARE(tab->cell_picture(tone)->text(), QString("Video"));
        tab->select_file(0);
        QCOMPARE(tab->preview_label()->text(), QString("Video thumbnail is being prepared\u2026"));
        QCOMPARE(enabled_actions(tab),
                 QStringList({"encode_merge", "duplicate_speed_up", "trim_clip", "encode_brand", "interpolate"}));
    }

    void showing_again_probes_nothing_and_removes_stale_thumbnails()
    {
        const fs::path videos = folder("again");
        clip(videos / "a.mp4");
        clip(videos / "b.mp4");
        test::write_text(videos / "notes.txt", "text");
        counting_ffprobe();
        OrganizerTab* tab = open_tab();
        show_and_wait(tab, videos);
        wait_for_thumbnails(tab);
        const long probes = probes_counted();
        QCOMPARE(probes, 2L);  // the clips; the text is known by its bytes
        const fs::path old_b = *cached_thumbnail(videos / "b.mp4");

        // Unchanged: kinds and thumbnails at once, without a probe or a job.
        QSignalSpy pictured(tab, &OrganizerTab::picture_shown);
        // refresh() lists the same folder again. With nothing changed, both pictures come from the
        // cache, so picture_shown is sent twice while the probe count stays at 2.
        tab->refresh();
        QCOMPARE(tab->thumbnail_queue().size(), std::size_t(0));
        QTRY_VERIFY_WITH_TIMEOUT(!tab->listing(), 10000);
        QVERIFY(!tab->thumbnail_running());
        QCOMPARE(probes_counted(), probes);
        QTRY_COMPARE(pictured.count(), 2);

        // Touched: its old thumbnail goes, a new one is made.
        fs::last_write_time(videos / "b.mp4", fs::last_write_time(videos / "b.mp4") + std::chrono::seconds(4));
        show_and_wait(tab, videos);
        QVERIFY(!fs::exists(old_b));
        QCOMPARE(tab->thumbnail_queue().size(), std::size_t(0));
        QVERIFY(tab->thumbnail_running());
        QCOMPARE(probes_counted(), probes + 1);
        wait_for_thumbnails(tab);
        QVERIFY(cached_thumbnail(videos / "b.mp4").has_value());
    }

    void images_are_pictured_at_grid_size()
    {
        const fs::path images = folder("images");
        picture(images / "big.png", 3000, 2000);
        picture(images / "tall.jpg", 300, 600);
        test::write_text(images / "broken.png", "not an image");
        OrganizerTab* tab = open_tab();
        QSignalSpy pictured(tab, &OrganizerTab::picture_shown);
        show_and_wait(tab, images);
        // Two pictures, not three: broken.png has the right suffix but no picture in it, and its
        // label stays hidden.
        QTRY_COMPARE_WITH_TIMEOUT(pictured.count(), 2, 20000);
        // Cells fit pictures into 150 by 150 and keep their shape: 3000 by 2000 shrinks by 20 to
        // 150 by 100, and 300 by 600 by 4 to 75 by 150.
        QCOMPARE(tab->cell_picture(text(images / "big.png"))->pixmap().size(), QSize(150, 100));
        QCOMPARE(tab->cell_picture(text(images / "tall.jpg"))->pixmap().size(), QSize(75, 150));
        QVERIFY(tab->cell_picture(text(images / "broken.png"))->isHidden());

        tab->select_file(0);
        QVERIFY(!tab->preview_label()->pixmap().isNull());
        const QSize shown = tab->preview_label()->pixmap().size();
        const QSize box = tab->preview_label()->size();
        // A picture larger than the preview, fitted with its shape kept, fills the box in at least
        // one direction; which one depends on the shape of the pane.
        QVERIFY(shown.width() == box.width() || shown.height() == box.height());
    }

    // A picture smaller than the preview is shown at its own size, never
    // blown up until it pixelates; a larger one is fitted down into it.
    void the_preview_never_enlarges_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("made");  // an empty size for a video
        QTest::newRow("small picture") << "small.png" << QSize(60, 40);
        QTest::newRow("small photo") << "small.jpg" << QSize(90, 120);
        QTest::newRow("large picture") << "large.png" << QSize(3000, 2000);
        QTest::newRow("video thumbnail") << "clip.mp4" << QSize();
    }
    void the_preview_never_enlarges()
    {
        QFETCH(QString, name);
        QFETCH(QSize, made);
        const fs::path shown = folder("preview");
        const fs::path file = shown / name.toStdString();
        if (made.isEmpty()) {
            clip(file);
        } else {
            picture(file, made.width(), made.height());
        }
        OrganizerTab* tab = open_tab();
        QSignalSpy pictured(tab, &OrganizerTab::picture_shown);
        show_and_wait(tab, shown);
        wait_for_thumbnails(tab);
        if (!made.isEmpty()) {
            QTRY_COMPARE_WITH_TIMEOUT(pictured.count(), 1, 20000);  // the grid's small picture
        }
        QSize natural = made;
        // For a video the natural size is that of its cached thumbnail file, not of the clip: 150
        // wide, although the clip itself is just 64.
        if (made.isEmpty()) {
            const QString thumbnail = tab->model().entry(0).thumbnail;
            QVERIFY(!thumbnail.isEmpty());
            natural = QImage(thumbnail).size();
            QCOMPARE(natural.width(), 150);
        }
        tab->select_file(0);
        const QSize box = tab->preview_label()->size();
        // Makes sure the box is large enough for the small cases, or they would be shrunk and
        // prove nothing about enlarging. The 60 by 40 picture then stays as it is, while 3000 by
        // 2000 in a box of 600 by 500 would become 600 by 400.
        QVERIFY(box.width() > 150 && box.height() > 150);
        const QSize expected = natural.width() <= box.width() && natural.height() <= box.height()
                                   ? natural
                                   : natural.scaled(box, Qt::KeepAspectRatio);
        // The sharp picture comes from a worker thread after the grid's
        // small one has stood in: both keep to the size.
        QTRY_COMPARE(tab->preview_label()->pixmap().size(), expected);
        // The size may already be right with the grid's small picture standing in, so the test
        // looks once more after the sharp one has had time to replace it.
        QTest::qWait(300);
        QCOMPARE(tab->preview_label()->pixmap().size(), expected);
    }

    void splitter_sizes_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("used");
        // Widths the panes can take: the file pane fits three cells and the
        // preview pane two send buttons side by side.
        QTest::newRow("three") << "[100, 700, 400]" << true;
        QTest::newRow("two") << "[100, 900]" << false;
        QTest::newRow("text") << "\"wide\"" << false;
        QTest::newRow("not numbers") << "[100, \"x\", 200]" << false;
    }
    void splitter_sizes()
    {
        QFETCH(QString, stored);
        QFETCH(bool, used);
        ensure_resource_dirs();
        // Written as raw text before the tab opens, so that a row can hold values of the wrong
        // type or number. Each row's text goes in unquoted, which is why the "text" row brings its
        // own quotation marks.
        test::write_text(layout().SETTINGS_PATH, "{\"organizer\": {\"splitter_sizes\": " + stored.toStdString() + "}}");
        OrganizerTab* tab = open_tab();
        const QList<int> sizes = tab->splitter()->sizes();
        // Stored widths keep their shares of the width; Qt's own division
        // never gives the first pane a twelfth.
        const double total = sizes[0] + sizes[1] + sizes[2];
        // The window need not be 1200 wide, so shares are compared, not widths: 100 of 1200 is
        // about 0.083 and 700 of 1200 about 0.583. Panes of 90, 630 and 360 would pass, as 90 /
        // 1080 and 630 / 1080 give the same shares.
        const bool shares =
            std::abs(sizes[0] / total - 100.0 / 1200) < 0.03 && std::abs(sizes[1] / total - 700.0 / 1200) < 0.03;
        QCOMPARE(shares, used);
        // Sent by hand, because setting sizes from code does not emit it. The arguments move
        // nothing; what must be saved are the widths the splitter has now, and in the rows with
        // unusable values these replace the stored ones.
        emit tab->splitter()->splitterMoved(200, 1);
        const Json saved = parse_json_text(test::read_text(layout().SETTINGS_PATH))["organizer"]["splitter_sizes"];
        QVERIFY(saved == Json::array({sizes[0], sizes[1], sizes[2]}));
    }

    void the_last_folder_is_shown_at_start()
    {
        const fs::path mixed = mixed_folder();
        host_->settings().set("organizer", "last_folder", mixed.string());
        OrganizerTab* tab = open_tab();
        QCOMPARE(tab->location_label()->text(), text(mixed));
        // The cells come with the names, before the kinds are known, so the file count gets its
        // own, longer wait before a kind is looked at.
        QTRY_COMPARE(tab->cell_count(), 3);
        QTRY_COMPARE_WITH_TIMEOUT(tab->files().size(), std::size_t(3), 20000);
        QCOMPARE(tab->files()[1].kind, std::string("video"));
    }

    // The folder shown at start is the tree's current item, the folders
    // above it opened as far as needed; one under no root selects nothing.
    void the_last_folder_is_selected_in_the_tree_data()
    {
        QTest::addColumn<QString>("shown");  // under the test's root
        QTest::addColumn<bool>("in_tree");
        QTest::addColumn<bool>("removable");
        QTest::newRow("a root") << "renders" << true << true;
        QTest::newRow("one level down") << "renders/day" << true << false;
        QTest::newRow("three levels down") << "renders/day/batch/take" << true << false;
        QTest::newRow("under no root") << "elsewhere/day" << false << false;
    }
    void the_last_folder_is_selected_in_the_tree()
    {
        QFETCH(QString, shown);
        QFETCH(bool, in_tree);
        QFETCH(bool, removable);
        const fs::path renders = folder("renders");
        // Enough folders before it that the tree has to scroll to show it.
        for (int i = 0; i < 80; ++i) {
            // Gives a100 to a179, which all sort before "day".
            folder("renders/a" + std::to_string(100 + i));
        }
        folder("renders/day/batch/take");
        folder("renders/day/second");
        folder("elsewhere/day");
        const fs::path last = root() / shown.toStdString();
        picture(last / "a.png");
        host_->settings().set("organizer", "source_roots", Json::array({renders.string()}));
        host_->settings().set("organizer", "last_folder", last.string());
        OrganizerTab* tab = open_tab();
        QTreeWidget* tree = tab->folder_tree();
        if (!in_tree) {
            QTRY_COMPARE_WITH_TIMEOUT(tab->files().size(), std::size_t(1), 20000);
            // Nothing should become current here, so there is no event to wait for; the pause
            // after the listing gives a late selection time to show up.
            QTest::qWait(200);
            QCOMPARE(tree->currentItem(), nullptr);
            QCOMPARE(tab->location_label()->text(), text(last));
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(tree->currentItem(), 20000);
        QTreeWidgetItem* current = tree->currentItem();
        QCOMPARE(current->data(0, Qt::UserRole).toString(), text(last));
        QVERIFY(current->isSelected());
        // Opening the folders above is part of the selection, as an item below a closed one cannot
        // be seen. For the row with a root there is no parent and the loop does nothing.
        for (QTreeWidgetItem* above = current->parent(); above; above = above->parent()) {
            QVERIFY(above->isExpanded());
        }
        QVERIFY(tree->viewport()->rect().contains(tree->visualItemRect(current)));
        // Just the root itself can be removed; a folder below it is selected in the tree without
        // being a root of its own.
        QCOMPARE(tab->remove_button()->isEnabled(), removable);
        // The folder's files stay what the grid shows.
        QCOMPARE(tab->location_label()->text(), text(last));
        QTRY_COMPARE_WITH_TIMEOUT(tab->files().size(), std::size_t(1), 20000);
    }

    // A saved folder that cannot be read never keeps the tab from starting.
    void an_unreadable_last_folder_shows_in_the_status_line()
    {
        const fs::path gone = fs::path(host_->root().toStdString()) / "renders";
        test::write_text(gone, "a file where the folder was");
        host_->settings().set("organizer", "last_folder", gone.string());
        OrganizerTab* tab = open_tab();
        // Checked without waiting: the message has to be there as soon as the tab is open.
        QCOMPARE(tab->location_label()->text(), "Not a folder: " + text(gone));
        QCOMPARE(tab->cell_count(), 0);
    }

    // What a user's press starts never raises out of Qt's event handling: a
    // settings file that cannot be written is shown where the preview is.
    void a_failure_behind_a_button_is_shown_not_raised()
    {
        const fs::path mixed = mixed_folder();
        OrganizerTab* tab = open_tab();
        show_and_wait(tab, mixed);
        fs::remove(layout().SETTINGS_PATH);
        // A folder with something in it now stands where the settings file belongs, so a file
        // cannot be put in its place and each save fails.
        fs::create_directories(layout().SETTINGS_PATH / "in the way");
        QString expected;
        // The expected text comes from provoking the same failure directly, so the test does not
        // depend on the system's wording. The preview shows the first line alone. Should save()
        // not throw, the text stays empty and the check below stops the test.
        try {
            host_->settings().save();
        } catch (const std::exception& failure) {
            expected = QString::fromStdString(failure.what()).section('\n', 0, 0);
        }
        QVERIFY(!expected.isEmpty());
        QTest::mouseClick(tab->refresh_button(), Qt::LeftButton);
        QCOMPARE(tab->preview_label()->text(), expected);
        // Moving the splitter is a second way into a save, with its own handler that has to catch
        // the failure.
        emit tab->splitter()->splitterMoved(200, 1);
        QCOMPARE(tab->preview_label()->text(), expected);
        // The folder is shown all the same, and the tab goes on working.
        QTRY_VERIFY_WITH_TIMEOUT(!tab->listing(), 20000);
        QCOMPARE(tab->cell_count(), 3);
        // Clears the way again, so that what follows is tested with settings that can be written.
        fs::remove_all(layout().SETTINGS_PATH);
        tab->select_file(0);
        QCOMPARE(tab->selected()->path, mixed / "A.png");
    }

    void closing_stops_the_thumbnail_job()
    {
        const fs::path videos = folder("closing");
        clip(videos / "a.mp4");
        slow_thumbnails();
        OrganizerTab* tab = open_tab();
        show_and_wait(tab, videos);
        // The slow ffmpeg keeps the job busy; were it finished by now, there would be nothing for
        // close() to stop.
        QVERIFY(tab->thumbnail_running());
        tab->close();
        // close() asks the job to stop and does not have to wait for its end, so the flag is what
        // can be checked here. The wait in cleanup() takes care of the rest.
        QVERIFY(tab->thumbnail_job()->cancel_flag().is_set());
    }
};

}  // namespace qmr

// The class is named in full because this line stands outside the namespace. The .moc file has to
// be included after it since a class with Q_OBJECT declared in a .cpp file has its generated code
// nowhere else, and linking would fail without it.
QMR_UI_TEST_MAIN(qmr::OrganizerTabTest)
#include "organizer_tab_test.moc"
