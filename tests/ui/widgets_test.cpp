/*
 * Checks the shared widgets and their helpers: saved-folder restore, buttons, path pickers,
 * previews, the theme and the log panel. QtTest calls init() before every test row, which gives
 * that row an empty temporary folder as the application root; the files, settings and clips a test
 * needs are then written there. Table functions ending in _data supply inputs and expected
 * results, and the test of the same name fetches them by column name. The preview tests also
 * depend on worker threads, so they wait both for the jobs to end and for the event loop to
 * deliver their results.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <QCheckBox>
#include <QDir>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "drop_events.h"
#include "engines/base/qt_paths.h"
#include "engines/jobs/jobs.h"
#include "engines/media/process.h"
#include "temp_root.h"
#include "ui/widgets/placeholder_tab.h"
#include "ui/widgets/saved_folder.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/video_preview.h"
#include "ui/widgets/widgets.h"
#include "ui_test_main.h"

namespace qmr {

namespace fs = std::filesystem;

// QtTest runs the private slots as tests, except init() and the slots ending in _data, which it
// calls for its own purposes. Helpers therefore stay in plain private sections: moved under the
// slots, one without arguments would run as a test.
class WidgetsTest : public QObject {
    Q_OBJECT

private:
    // Replaced before each row. A QTemporaryDir deletes its folder when destroyed, so no file of
    // one row can reach the next.
    std::unique_ptr<QTemporaryDir> dir_;

    // A small PNG standing in for an icon file.
    void make_icon(const QString& name)
    {
        // The path comes from the layout at the moment of the call, so this has to run after
        // init() has reloaded it. Otherwise the icon would land outside the current row's folder.
        fs::create_directories(layout().ASSETS_DIR / "icons" / "25px");
        QImage image(25, 25, QImage::Format_ARGB32);
        image.fill(Qt::green);
        QVERIFY(image.save(icon_path(name)));
    }

private slots:
    void init()
    {
        // The new folder is made before the assignment destroys the old one, so the two never
        // share a path.
        dir_ = std::make_unique<QTemporaryDir>();
        // Set before the reload below, so that the layout is rebuilt with the new root already in
        // place. In the other order it would still be built for the previous row's folder.
        qputenv("QMR_APP_ROOT", dir_->path().toUtf8());
        reload_layout_for_tests();
    }

    // The start-up restore of a tab's saved folder: what runs, and what the
    // status line then says.
    void a_saved_folder_is_restored_or_its_failure_shown_data()
    {
        // Two results are kept apart: "opened" is the value returned, "ran" tells whether the
        // callback was called at all. A callback that throws gives ran = true with opened = false.
        QTest::addColumn<QString>("kind");  // what the saved path is, or how opening it fails
        QTest::addColumn<bool>("opened");
        QTest::addColumn<bool>("ran");
        // The table is filled before init() runs for its rows, so the row's folder is not known
        // yet. The test puts the path in for "%1" later.
        QTest::addColumn<QString>("status");  // "%1": the path
        QTest::newRow("nothing saved") << "empty" << false << false << "before";
        QTest::newRow("a folder") << "folder" << true << true << "before";
        // Only an existing non-folder stops the callback. A path that is simply absent is still
        // handed over, and counts as opened when the callback returns normally.
        QTest::newRow("a missing folder is the tab's to judge") << "missing" << true << true << "before";
        QTest::newRow("a file where the folder was") << "file" << false << false << "Not a folder: %1";
        QTest::newRow("listing refused") << "refused" << false << true
                                         << "Cannot read the folder %1: Permission denied.";
        // The text of a plain std::runtime_error becomes the status as it is, with no path or
        // prefix added, unlike the filesystem error in the row above.
        QTest::newRow("the tab's own message") << "message" << false << true << "No pictures here";
        // An int is thrown here, which no handler for std::exception would catch. The status then
        // has no reason to give and ends after the path.
        QTest::newRow("not an exception class") << "other" << false << true << "Cannot read the folder %1.";
    }
    void a_saved_folder_is_restored_or_its_failure_shown()
    {
        QFETCH(QString, kind);
        QFETCH(bool, opened);
        QFETCH(bool, ran);
        QFETCH(QString, status);
        QString folder = dir_->filePath("pics");
        if (kind == "empty") {
            // An empty path stands for a tab that has never saved a folder: nothing runs and the
            // status line is left alone.
            folder.clear();
        } else if (kind == "file") {
            test::write_text(path_of(folder), "a file");
        } else if (kind != "missing") {
            // Reached by "folder", "refused", "message" and "other". The folder really exists for
            // these, so a failure can only come from what the callback throws.
            QVERIFY(QDir().mkpath(folder));
        }
        // The starting text is a marker: finding it unchanged afterwards proves that no status was
        // written.
        QLabel line("before");
        bool called = false;
        const bool result = restore_saved_folder(folder, &line, [&] {
            called = true;
            if (kind == "refused") {
                // The exception carries its own wording, but the status expected is "Permission
                // denied.", taken from the error code. The raw "directory iterator" text must not
                // reach the user.
                throw fs::filesystem_error("directory iterator cannot open directory", path_of(folder),
                                           std::make_error_code(std::errc::permission_denied));
            }
            if (kind == "message") {
                throw std::runtime_error("No pictures here");
            }
            if (kind == "other") {
                throw 7;
            }
        });
        QCOMPARE(result, opened);
        QCOMPARE(called, ran);
        // arg() is called only when there is a "%1" to fill, because Qt prints a warning for a
        // string without a place marker.
        QCOMPARE(line.text(), status.contains("%1") ? status.arg(folder) : status);
    }

    // Several rows pin which word wins when a text holds more than one. "Browse and load" gives
    // "browse" and not "play", and "Reset crop" gives "revert" although "Crop" alone gives "crop".
    // Reordering the checks in guess_icon() can break these rows without touching the simple ones.
    void icon_is_guessed_from_the_text_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("icon");
        QTest::newRow("browse wins over load") << "Browse and load"
                                               << "browse";
        QTest::newRow("load") << "Load Video"
                              << "play";
        QTest::newRow("process") << "Process Folder"
                                 << "play";
        QTest::newRow("duplicate") << "Duplicate"
                                   << "play";
        QTest::newRow("stop") << "Stop"
                              << "stop";
        QTest::newRow("reset") << "Reset crop"
                               << "revert";
        QTest::newRow("crop after reset") << "Crop"
                                          << "crop";
        QTest::newRow("trim") << "Trim from here"
                              << "trim";
        QTest::newRow("export") << "Export"
                                << "export";
        QTest::newRow("show original") << "Show Original"
                                       << "image_effect";
        QTest::newRow("arrows back") << "<<"
                                     << "previous";
        QTest::newRow("arrow next") << ">>"
                                    << "next";
        QTest::newRow("previous word") << "Previous image"
                                       << "previous";
        QTest::newRow("test") << "Render Test Image"
                              << "image_effect";
        // An arrow counts when it is the whole text, as in ">>", but not when it stands between
        // other words. The empty string means that no icon is suggested.
        QTest::newRow("arrow inside text") << "a > b"
                                           << "";
        QTest::newRow("nothing") << "OK"
                                 << "";
    }
    void icon_is_guessed_from_the_text()
    {
        QFETCH(QString, text);
        QFETCH(QString, icon);
        QCOMPARE(guess_icon(text), icon);
    }

    void buttons_get_icons_only_when_the_file_exists()
    {
        // Only this one icon exists in the fresh root, so "Stop" below has an icon name but no
        // file to load.
        make_icon("play");
        std::unique_ptr<QPushButton> load(make_button("Load Video"));
        // The two leading spaces are the gap between icon and text. They are added only together
        // with an icon, which is why "OK" and "Stop" keep their bare text.
        QCOMPARE(load->text(), QString("  Load Video"));
        QVERIFY(!load->icon().isNull());
        QCOMPARE(load->iconSize(), QSize(25, 25));
        std::unique_ptr<QPushButton> ok(make_button("OK"));
        QCOMPARE(ok->text(), QString("OK"));
        QVERIFY(ok->icon().isNull());
        std::unique_ptr<QPushButton> stop(make_button("Stop"));  // no stop icon file: plain
        QCOMPARE(stop->text(), QString("Stop"));

        // A missing icon leaves the previous one and the text alone.
        apply_button_icon(load.get(), "stop");
        QCOMPARE(load->text(), QString("  Load Video"));
        QVERIFY(!load->icon().isNull());
        apply_button_icon(load.get(), "play");  // padding is not doubled
        QCOMPARE(load->text(), QString("  Load Video"));
    }

    void icon_and_thin_buttons()
    {
        // No icon file has been made in this test, so whatever icon appears has to come from
        // somewhere other than the assets folder.
        std::unique_ptr<QPushButton> up(make_icon_button("up", "Move up"));
        QCOMPARE(up->objectName(), QString("IconButton"));
        QCOMPARE(up->size(), QSize(30, 30));
        QVERIFY(!up->icon().isNull());  // the style's arrow stands in
        QCOMPARE(up->text(), QString());
        QCOMPARE(up->toolTip(), QString("Move up"));
        // No arrow of the style fits this name, so the button stays without an icon. The tooltip
        // argument may be left out.
        std::unique_ptr<QPushButton> missing(make_icon_button("delete"));
        QVERIFY(missing->icon().isNull());
        std::unique_ptr<QPushButton> thin(make_thin_button("Load", "play"));
        QCOMPARE(thin->objectName(), QString("ThinButton"));
        // Unlike make_button(), a thin button shows its text without the padding. The icon name is
        // passed explicitly here and its file does not exist.
        QCOMPARE(thin->text(), QString("Load"));
        QCOMPARE(thin->height(), 26);
    }

    void path_picker_reads_pasted_paths()
    {
        PathPicker picker("Folder", "folder");
        picker.setText("   \"/some/where/clips\"  ");
        // text() drops the outer blanks and the quotes that come along when a path is copied from
        // a file manager. The field itself keeps what was pasted, as the next check shows, so code
        // that needs a usable path must read text() and not the field.
        QCOMPARE(picker.text(), QString("/some/where/clips"));
        QCOMPARE(picker.edit->text(), QString("   \"/some/where/clips\"  "));
        QCOMPARE(picker.browse_start(), QDir::homePath());  // that folder does not exist
        picker.setText(dir_->path());
        QCOMPARE(picker.browse_start(), dir_->path());
        picker.setToolTip("Where the clips are");
        QCOMPARE(picker.edit->toolTip(), QString("Where the clips are"));
        QCOMPARE(picker.button->toolTip(), QString("Where the clips are"));
        QCOMPARE(picker.label->toolTip(), QString("Where the clips are"));
        // Trimmed so that the check holds with or without the padding that goes with an icon.
        QCOMPARE(picker.button->text().trimmed(), QString("Browse..."));
    }

    // Previews shrink a picture into their box and never blow it up.
    void previews_never_enlarge_data()
    {
        // The smaller of the two side ratios decides, and it is capped at 1. For 1920x1080 in
        // 960x900 the ratios are 0.5 and 0.83, so 0.5 gives 960x540. For 1000x2000 in 800x500 they
        // are 0.8 and 0.25, giving 250x500.
        QTest::addColumn<QSize>("natural");
        QTest::addColumn<QSize>("box");
        QTest::addColumn<QSize>("shown");
        QTest::newRow("small stays its size") << QSize(160, 120) << QSize(800, 600) << QSize(160, 120);
        QTest::newRow("exactly the box") << QSize(800, 600) << QSize(800, 600) << QSize(800, 600);
        QTest::newRow("wide shrinks to the width") << QSize(1920, 1080) << QSize(960, 900) << QSize(960, 540);
        QTest::newRow("tall shrinks to the height") << QSize(1000, 2000) << QSize(800, 500) << QSize(250, 500);
        QTest::newRow("taller than the box only") << QSize(100, 800) << QSize(800, 400) << QSize(50, 400);
        // The result is held at one pixel or more per side, so a label that has no size yet still
        // yields a valid pixmap.
        QTest::newRow("an empty box gives one pixel") << QSize(10, 10) << QSize(0, 0) << QSize(1, 1);
    }
    void previews_never_enlarge()
    {
        QFETCH(QSize, natural);
        QFETCH(QSize, box);
        QFETCH(QSize, shown);
        QCOMPARE(preview_size(natural, box), shown);
        QImage image(natural, QImage::Format_RGB32);
        image.fill(Qt::red);
        QCOMPARE(preview_pixmap(image, box).size(), shown);
        // A quarter-size copy standing for the whole is drawn as large as
        // the whole would be.
        const QImage reduced = image.scaled(std::max(1, natural.width() / 4), std::max(1, natural.height() / 4));
        // The third argument gives the size to scale from in place of the image's own. A 480x270
        // copy of a 1920x1080 picture must come out as 960x540 in a 960x900 box, although the copy
        // is being enlarged.
        QCOMPARE(preview_pixmap(reduced, box, natural).size(), shown);
    }

    // What a drop on a picker's field does, by the picker's mode and what is
    // dropped.
    void a_dropped_path_fills_the_field_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("dropped");  // names in the folder; "remote" an address elsewhere
        QTest::addColumn<bool>("taken");
        QTest::newRow("a file on a file picker") << "file" << QStringList{"clip one.mp4"} << true;
        QTest::newRow("a folder on a folder picker") << "folder" << QStringList{"renders"} << true;
        QTest::newRow("a folder on a file picker") << "file" << QStringList{"renders"} << false;
        QTest::newRow("a file on a folder picker") << "folder" << QStringList{"clip one.mp4"} << false;
        // More than one path is refused as a whole; the first one is not picked out.
        QTest::newRow("two files") << "file" << QStringList{"clip one.mp4", "b.mp4"} << false;
        QTest::newRow("a file that is gone") << "file" << QStringList{"gone.mp4"} << false;
        QTest::newRow("a remote address") << "file" << QStringList{"remote"} << false;
    }
    void a_dropped_path_fills_the_field()
    {
        QFETCH(QString, mode);
        QFETCH(QStringList, dropped);
        QFETCH(bool, taken);
        QVERIFY(QDir().mkpath(dir_->filePath("renders")));
        // Every row gets the same two files and one folder, so "gone.mp4" is the only local name
        // that does not exist. The space in this name also checks that the path survives being
        // turned into a URL and back.
        test::write_text(path_of(dir_->filePath("clip one.mp4")), "");
        test::write_text(path_of(dir_->filePath("b.mp4")), "");
        PathPicker picker("Video:", mode);
        picker.setText("before");
        QSignalSpy typed(picker.edit, &QLineEdit::textChanged);
        QList<QUrl> urls;
        for (const QString& name : dropped) {
            urls << (name == "remote" ? QUrl("https://example.com/a.mp4") : QUrl::fromLocalFile(dir_->filePath(name)));
        }
        // On the field, and on the row's label: the same.
        for (QWidget* over : {static_cast<QWidget*>(picker.edit), static_cast<QWidget*>(picker.label)}) {
            picker.setText("before");
            // On the second pass the field may still hold the path from the first drop, so
            // resetting it emits textChanged. The spy is cleared after the reset, or that signal
            // would be counted as the drop's.
            typed.clear();
            const test::DropOutcome outcome = test::drop_urls(over, urls);
            // The refusal has to show already while hovering, so that the pointer tells the user
            // before the button is released.
            QCOMPARE(outcome.hover_accepted, taken);
            QCOMPARE(outcome.dropped, taken);
            // front() is enough because only rows with a single name expect the drop to be taken.
            QCOMPARE(picker.text(), taken ? QDir::toNativeSeparators(dir_->filePath(dropped.front())) : "before");
            // As typing would: the tab hears of the new text.
            QCOMPARE(typed.count(), taken ? 1 : 0);
            if (taken) {
                QCOMPARE(outcome.action, Qt::CopyAction);  // never a move of the user's file
            }
        }
    }

    void a_drop_is_refused_while_the_field_is_locked_and_text_stays_the_fields()
    {
        const QString file = dir_->filePath("a.mp4");
        test::write_text(path_of(file), "");
        PathPicker picker("Video:", "file");
        // Only the inner field is disabled, not the whole picker. The same file is accepted once
        // the field is enabled again, so the refusal is due to the lock and not to the path.
        picker.edit->setEnabled(false);
        QVERIFY(!test::drop_path(picker.edit, file));
        QCOMPARE(picker.text(), QString());
        picker.edit->setEnabled(true);
        QVERIFY(test::drop_path(picker.edit, file));
        QCOMPARE(picker.text(), file);
        // Plain text is the field's own business: it goes in as text.
        QMimeData words;
        words.setText("some words");
        QVERIFY(test::drop_mime(picker.edit, words).dropped);
        // The field still holds the path from the drop before, and the words are inserted into
        // that text. Only their presence is checked, not their position.
        QVERIFY(picker.edit->text().contains("some words"));
    }

    // Where Browse starts, and what a choice leaves for the next one.
    void browse_starts_where_the_path_or_the_last_choice_is_data()
    {
        // The order tested is: the field's path, its parent folder, this picker's own folder, the
        // shared folder, then the home folder. Each candidate is skipped when it is empty or no
        // longer exists.
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("field");   // "%1": the temporary folder
        QTest::addColumn<QString>("own");     // this picker's remembered folder
        QTest::addColumn<QString>("shared");  // the one any picker chose from last
        QTest::addColumn<QString>("start");
        const QString home = QDir::homePath();
        QTest::newRow("an existing folder") << "folder"
                                            << "%1/renders"
                                            << "%1/other"
                                            << ""
                                            << "%1/renders";
        // A file picker starts at the file itself and not at its folder. The same path in a folder
        // picker, in the next row, gives the folder.
        QTest::newRow("an existing file") << "file"
                                          << "%1/renders/a.mp4"
                                          << "%1/other"
                                          << ""
                                          << "%1/renders/a.mp4";
        QTest::newRow("a file in a folder picker") << "folder"
                                                   << "%1/renders/a.mp4"
                                                   << ""
                                                   << ""
                                                   << "%1/renders";
        QTest::newRow("a missing file's folder") << "file"
                                                 << "%1/renders/gone.mp4"
                                                 << "%1/other"
                                                 << ""
                                                 << "%1/renders";
        QTest::newRow("a missing folder's folder") << "folder"
                                                   << "%1/renders/gone"
                                                   << ""
                                                   << ""
                                                   << "%1/renders";
        // Only one level up is tried. The parent "%1/gone" is missing too, and although "%1"
        // exists the search goes on to the remembered folder and does not climb further.
        QTest::newRow("nothing left of the path") << "folder"
                                                  << "%1/gone/deeper"
                                                  << "%1/other"
                                                  << "%1/renders"
                                                  << "%1/other";
        QTest::newRow("an empty field") << "file"
                                        << ""
                                        << "%1/other"
                                        << "%1/renders"
                                        << "%1/other";
        QTest::newRow("the shared folder") << "file"
                                           << ""
                                           << ""
                                           << "%1/renders"
                                           << "%1/renders";
        QTest::newRow("a remembered folder gone") << "file"
                                                  << ""
                                                  << "%1/gone"
                                                  << "%1/renders"
                                                  << "%1/renders";
        QTest::newRow("nothing remembered") << "file"
                                            << ""
                                            << ""
                                            << "" << home;
    }
    void browse_starts_where_the_path_or_the_last_choice_is()
    {
        QFETCH(QString, mode);
        QFETCH(QString, field);
        QFETCH(QString, own);
        QFETCH(QString, shared);
        QFETCH(QString, start);
        const QString root = dir_->path();
        QVERIFY(QDir().mkpath(root + "/renders"));
        QVERIFY(QDir().mkpath(root + "/other"));
        test::write_text(path_of(root + "/renders/a.mp4"), "");
        SettingsStore settings;
        settings.set("trim_clip", "last_browse_folder", own.arg(root).toStdString(), false);
        settings.set(BROWSE_SECTION, "last_folder", shared.arg(root).toStdString(), false);
        PathPicker picker("Video:", mode);
        picker.remember_browse_folder(settings, "trim_clip");
        picker.setText(field.arg(root));
        QString asked;
        // Takes the place of the file dialog, which would block the test. It notes the start path
        // it is given, and its empty answer means that the user cancelled.
        picker.choose = [&asked](QWidget*, const QString&, const QString& from) {
            asked = from;
            return QString();
        };
        picker.button->click();
        QCOMPARE(asked, start.arg(root));
        QCOMPARE(picker.text(), field.arg(root));  // cancelled: nothing changes
    }

    void a_choice_is_remembered_for_the_next_browse()
    {
        const QString root = dir_->path();
        QVERIFY(QDir().mkpath(root + "/renders"));
        test::write_text(path_of(root + "/renders/a.mp4"), "");
        {
            // Declared before the picker that is given it, so it is destroyed after the picker.
            // The block ends both before a second store is opened, which then has to find what the
            // first one saved.
            SettingsStore settings;
            PathPicker video("Video:", "file");
            video.remember_browse_folder(settings, "trim_clip");
            QStringList titles;
            video.choose = [&](QWidget*, const QString& title, const QString&) {
                titles << title;
                return root + "/renders/a.mp4";
            };
            video.browse();
            QCOMPARE(video.text(), root + "/renders/a.mp4");
            QCOMPARE(titles, QStringList{"Select file"});
        }
        // After a restart: the same picker, its field cleared, starts in
        // that folder; another picker that never chose starts there too.
        SettingsStore settings;
        // The choice was a file, but the folder holding it is what gets remembered.
        QCOMPARE(QString::fromStdString(settings.get_string("trim_clip", "last_browse_folder", "")), root + "/renders");
        PathPicker again("Video:", "file");
        again.remember_browse_folder(settings, "trim_clip");
        QCOMPARE(again.browse_start(), root + "/renders");
        PathPicker other("Folder:", "folder");
        other.remember_browse_folder(settings, "duplicate_speed_up");
        // This section has no folder of its own yet, so the start comes from the shared one, which
        // the first picker's choice has set.
        QCOMPARE(other.browse_start(), root + "/renders");
        // A folder chooser remembers the folder chosen.
        other.choose = [&](QWidget*, const QString& title, const QString&) {
            // Answers only to the folder title. With any other title the choice would look
            // cancelled, nothing would be saved and the check after browse() would fail.
            return title == "Select folder" ? root : QString();
        };
        other.browse();
        QCOMPARE(QString::fromStdString(settings.get_string("duplicate_speed_up", "last_browse_folder", "")), root);
        // The shared folder is now the root, since the other picker chose last. This picker must
        // not follow it.
        QCOMPARE(again.browse_start(), root + "/renders");  // its own folder wins over the shared one
    }

    void pictures_fit_inside_a_box()
    {
        // A file that cannot be loaded gives a null pixmap, not an error, so callers can test the
        // result with isNull().
        QVERIFY(load_pixmap_fit(dir_->filePath("missing.png"), 50, 50).isNull());
        QImage image(200, 100, QImage::Format_RGB32);
        image.fill(Qt::red);
        const QString path = dir_->filePath("wide.png");
        QVERIFY(image.save(path));
        // The width limits the size: 50/200 is 0.25 and 50/100 is 0.5, so the smaller factor gives
        // 50x25 and the proportions are kept.
        QCOMPARE(load_pixmap_fit(path, 50, 50).size(), QSize(50, 25));
    }

    void log_panel_appends_lines()
    {
        LogPanel panel;
        panel.append_line("one");
        panel.append_line("two");
        // The newline stands between lines, with none after the last.
        QCOMPARE(panel.toPlainText(), QString("one\ntwo"));
        QVERIFY(panel.isReadOnly());
        QCOMPARE(panel.minimumHeight(), 140);
    }

    void placeholder_lists_its_planned_steps()
    {
        PlaceholderTab tab("cropper", "Cropper", "Crops pictures.", {"Folder browser", "Save"});
        auto* title = tab.findChild<QLabel*>("TitleLabel");
        QVERIFY(title);
        QCOMPARE(title->text(), QString("Cropper"));
        QVERIFY(tab.findChild<QFrame*>("Panel"));
        QStringList texts;
        // Searches the texts of all labels, so the test does not depend on which label holds the
        // list or on its place in the layout.
        for (QLabel* label : tab.findChildren<QLabel*>()) {
            texts << label->text();
        }
        QVERIFY(texts.contains("Planned build steps:\n- Folder browser\n- Save"));
    }

    void style_sheet_keeps_its_rule_order()
    {
        const QString sheet = style_sheet();
        // Order matters because among style rules of equal weight the later one wins; moving
        // ":disabled" above ":hover", for example, would change how a disabled button looks.
        // Starting at -1 also makes a missing selector fail, since indexOf() then returns -1,
        // which is not greater than -1.
        int last = -1;
        for (const char* selector :
             {"* {", "QLabel, QCheckBox", "QLineEdit, QTextEdit", "QPushButton {", "QPushButton:hover",
              "QPushButton:disabled", "QLineEdit:disabled", "QCheckBox:disabled", "QPushButton:pressed",
              "QPushButton[activeTab=\"true\"]", "QPushButton#TopTabButton", "QLabel#TitleLabel", "QFrame#TabBar",
              "QFrame#Panel", "QFrame#WigglePanel", "QLabel#TooltipBar", "QLabel#SectionTitle"}) {
            const int at = sheet.indexOf(selector);
            QVERIFY2(at > last, selector);
            last = at;
        }
        QVERIFY(sheet.contains("background: #05070d"));
        // The sheet uses no percent sign of its own, so one found here would be a place marker
        // that was never filled with a colour.
        QVERIFY(!sheet.contains("%"));
    }

    // Drawn with the theme: a label or check box in a panel shows the panel's
    // colour around its text, a label named for a bar of its own keeps that
    // bar's colour.
    void labels_show_the_colour_of_what_holds_them_data()
    {
        QTest::addColumn<QString>("panel");  // the frame's object name
        QTest::addColumn<QString>("kind");   // what sits in it
        QTest::addColumn<QString>("name");   // its object name
        QTest::addColumn<QString>("colour");
        QTest::newRow("label in a panel") << "Panel"
                                          << "label"
                                          << ""
                                          << "#070b15";
        QTest::newRow("label in the wiggle panel") << "WigglePanel"
                                                   << "label"
                                                   << ""
                                                   << "#060d19";
        QTest::newRow("check box in a panel") << "Panel"
                                              << "check box"
                                              << ""
                                              << "#070b15";
        // A frame without an object name matches none of the panel rules, so the window's
        // background is expected to show through.
        QTest::newRow("label on the window") << ""
                                             << "label"
                                             << ""
                                             << "#05070d";
        QTest::newRow("the tooltip bar keeps its own") << "Panel"
                                                       << "label"
                                                       << "TooltipBar"
                                                       << "#060d19";
    }
    void labels_show_the_colour_of_what_holds_them()
    {
        QFETCH(QString, panel);
        QFETCH(QString, kind);
        QFETCH(QString, name);
        QFETCH(QString, colour);
        QWidget window;
        window.setStyleSheet(style_sheet());
        window.resize(300, 120);
        auto* frame = new QFrame(&window);
        frame->setObjectName(panel);
        frame->setGeometry(0, 0, 300, 120);
        QWidget* item = kind == "label" ? static_cast<QWidget*>(new QLabel(".", frame))
                                        : static_cast<QWidget*>(new QCheckBox(".", frame));
        // The rules select by object name, and the style is worked out when a widget is first
        // shown. Names set after show() would not restyle it.
        item->setObjectName(name);
        item->setGeometry(40, 30, 200, 60);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QImage picture = window.grab().toImage();
        // Far from the text and the box's square: only the background there.
        QCOMPARE(picture.pixelColor(220, 80).name(), colour);
    }

    void preview_grab_seeks_from_zero()
    {
        const auto args = preview_grab_args("/v/a.mp4", -3, "/tmp/p.jpg");
        // The first element is the program itself, whose path differs between machines, so it is
        // left out of the comparison. In the full list, index 3 is therefore the time after "-ss".
        // A negative time such as -3 is raised to zero.
        const std::vector<std::string> tail(args.begin() + 1, args.end());
        QCOMPARE(tail, (std::vector<std::string>{"-y", "-ss", "0.000000", "-i", "/v/a.mp4", "-vframes", "1", "-q:v",
                                                 "3", "/tmp/p.jpg"}));
        QCOMPARE(preview_grab_args("/v/a.mp4", 12.5, "/tmp/p.jpg")[3], std::string("12.500000"));
    }

    void preview_shows_a_real_frame()
    {
        QLabel label;
        label.resize(320, 260);
        setup_preview_label(&label);
        QCOMPARE(label.text(), QString("No preview"));
        QCOMPARE(label.minimumHeight(), 260);
        // The two failures have different texts: a file that is not there leaves "No preview",
        // while one that exists but gives no frame says "Preview unavailable".
        QVERIFY(!render_video_frame_to_label(dir_->filePath("none.mp4"), &label));
        QCOMPARE(label.text(), QString("No preview"));

        const QString broken = dir_->filePath("broken.mp4");
        test::write_text(broken.toStdString(), "not a video");
        QVERIFY(!render_video_frame_to_label(broken, &label, 0, "qmr_test_preview.jpg"));
        QCOMPARE(label.text(), QString("Preview unavailable"));

        const QString clip = dir_->filePath("clip one.mp4");
        run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", 1,
                                 "-pix_fmt", "yuv420p", clip.toStdString()}));
        // The clip lasts one second, so 0.5 falls well inside it.
        QVERIFY(render_video_frame_to_label(clip, &label, 0.5, "qmr_test_preview.jpg"));
        QCOMPARE(label.pixmap().size(), QSize(160, 120));  // never enlarged
    }

    void async_preview_ends_on_the_newest_request()
    {
        QLabel label;
        label.resize(320, 260);
        setup_preview_label(&label);
        auto* preview = new AsyncVideoPreview(&label, "qmr_test_async.jpg");
        QSignalSpy shown(preview, &AsyncVideoPreview::shown);
        const QString red = coloured_clip("red.mp4", "red");
        const QString blue = coloured_clip("blue clip.mp4", "blue");
        preview->request(red);
        QVERIFY(preview->pending());
        QCOMPARE(label.text(), QString("Loading preview..."));  // the frame comes later
        // No event loop runs between the two requests, so a result for the red clip cannot have
        // been delivered yet. From here on it is out of date, and only the blue frame may be
        // announced.
        preview->request(blue, 0.5);
        QTRY_VERIFY_WITH_TIMEOUT(!preview->pending(), 20000);
        QCOMPARE(shown.count(), 1);
        QCOMPARE(shown.at(0).at(0).toBool(), true);
        QCOMPARE(label.pixmap().size(), QSize(160, 120));
        QVERIFY(is_blue(label.pixmap().toImage().pixelColor(80, 60)));
        // pending() turns false once the newest request is settled, while the red job may still be
        // running. Waiting for it, and then letting events run, gives a late result the chance to
        // show up as a second signal.
        QVERIFY(wait_for_running_jobs(std::chrono::seconds(5)));
        QTest::qWait(20);
        QCOMPARE(shown.count(), 1);
        // The frame on show stays until the next one arrives.
        preview->request(red);
        QVERIFY(preview->pending());
        // "Loading preview..." appeared earlier only because the label had no frame. With one on
        // show it is kept, which avoids a flicker between videos.
        QVERIFY(is_blue(label.pixmap().toImage().pixelColor(80, 60)));
        QTRY_VERIFY_WITH_TIMEOUT(!preview->pending(), 20000);
        QVERIFY(label.pixmap().toImage().pixelColor(80, 60).red() > 200);
        QVERIFY(wait_for_running_jobs(std::chrono::seconds(5)));
        // Each grab writes to a temporary file whose name begins with the stem of the name passed
        // to the constructor. The jobs must have ended before this check, or a file still in use
        // would be found.
        QVERIFY(QDir::temp().entryList({"qmr_test_async_*"}).isEmpty());
    }

    void async_preview_texts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QString>("text");
        QTest::newRow("missing file") << "none.mp4" << false << "No preview";
        // The empty name makes the test pass the temporary folder itself, which exists but is not
        // a file.
        QTest::newRow("a folder") << "" << false << "No preview";
        QTest::newRow("not a video") << "broken.mp4" << true << "Preview unavailable";
    }
    void async_preview_texts()
    {
        QFETCH(QString, name);
        QFETCH(bool, exists);
        QFETCH(QString, text);
        QLabel label;
        setup_preview_label(&label, "before");
        auto* preview = new AsyncVideoPreview(&label, "qmr_test_async.jpg");
        QSignalSpy shown(preview, &AsyncVideoPreview::shown);
        const QString path = name.isEmpty() ? dir_->path() : dir_->filePath(name);
        if (exists) {
            test::write_text(path.toStdString(), "not a video");
        }
        preview->request(path);
        QTRY_VERIFY_WITH_TIMEOUT(!preview->pending(), 20000);
        QCOMPARE(label.text(), text);
        // A request that fails still sends exactly one signal, with false as its argument, so a
        // listener is never left waiting.
        QCOMPARE(shown.count(), 1);
        QCOMPARE(shown.at(0).at(0).toBool(), false);
    }

    // The stand-in grab answers each video with an image of its colour once
    // the test lets it.
    void a_stale_frame_is_dropped_data()
    {
        QTest::addColumn<bool>("stale_ends_first");
        QTest::newRow("stale frame already queued") << true;
        QTest::newRow("stale frame arriving last") << false;
    }
    void a_stale_frame_is_dropped()
    {
        QFETCH(bool, stale_ends_first);
        QLabel label;
        label.resize(100, 100);
        // Written by the test's thread and read by the worker, hence atomic. The grab holds it by
        // reference, so the worker must be finished before this function returns.
        std::atomic<bool> release_old{stale_ends_first};
        auto grab = [&release_old](const QString& video, double, const QString&, const JobContext&) {
            if (video.endsWith("old.mp4")) {
                // Holds only the old video's job. The new one passes straight through, which lets
                // the test fix the order in which the two end.
                while (!release_old) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
            QImage image(10, 10, QImage::Format_RGB32);
            image.fill(video.endsWith("old.mp4") ? Qt::red : Qt::blue);
            return image;
        };
        auto* preview = new AsyncVideoPreview(&label, "qmr_test_async.jpg", grab);
        QSignalSpy shown(preview, &AsyncVideoPreview::shown);
        const QString old_video = dir_->filePath("old.mp4");
        const QString new_video = dir_->filePath("new.mp4");
        test::write_text(old_video.toStdString(), "");
        test::write_text(new_video.toStdString(), "");
        preview->request(old_video);
        if (stale_ends_first) {
            // Its frame waits in the queue, undelivered, when the new request comes.
            QVERIFY(wait_for_running_jobs(std::chrono::seconds(5)));
        }
        preview->request(new_video);
        // When the stale job is still held, this succeeds with that job unfinished, so the newest
        // request alone decides pending().
        QTRY_VERIFY(!preview->pending());
        // Frees the held job only after the new frame is on show. Its red image then arrives last
        // and has to be ignored; the wait and the pause below give it time to do so.
        release_old = true;
        QVERIFY(wait_for_running_jobs(std::chrono::seconds(5)));
        QTest::qWait(20);
        QCOMPARE(shown.count(), 1);
        QCOMPARE(label.pixmap().toImage().pixelColor(5, 5), QColor(Qt::blue));
    }

private:
    QString coloured_clip(const QString& name, const char* colour)
    {
        const QString clip = dir_->filePath(name);
        // One second at ten frames a second is enough for the requests at 0 and 0.5 seconds.
        run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i",
                                 std::string("color=c=") + colour + ":size=160x120:rate=10", "-t", 1, "-pix_fmt",
                                 "yuv420p", clip.toStdString()}));
        return clip;
    }
    static bool is_blue(const QColor& colour)
    {
        // Limits are used in place of an exact colour because the video format and the JPEG in
        // between both shift the values a little.
        return colour.blue() > 200 && colour.red() < 60 && colour.green() < 60;
    }
};

}  // namespace qmr

// This defines main(), so it stands outside the namespace and names the class in full. The include
// after it brings in the meta-object code, which is needed here because a Q_OBJECT class is
// defined in a .cpp file.
QMR_UI_TEST_MAIN(qmr::WidgetsTest)
#include "widgets_test.moc"
