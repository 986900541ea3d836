/*
 * Drives the cropper tab and its canvas with real mouse, key and text input, then reads the
 * outcome from the widgets, the picture folder and the settings file on disk. Two tests use a bare
 * CropCanvas to pin down its geometry; the others open a CropperTab through the host. Pictures and
 * settings must be written before the tab opens, because it takes its folder, current picture and
 * crop region from them at start. init() and cleanup() give every test function, and every data
 * row, a host of its own, and the helpers build their paths from that host's root.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>

#include "core/config/json_io.h"
#include "core/config/paths.h"
#include "core/config/settings.h"
#include "engines/cropper/decode_ahead.h"
#include "tab_test_host.h"
#include "temp_root.h"
#include "ui/tabs/cropper/crop_canvas.h"
#include "ui/tabs/cropper/cropper_tab.h"
#include "ui/widgets/result_line.h"
#include "ui/widgets/widgets.h"
#include "ui_test_main.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

// A 1 x 1 GIF: Qt reads GIF but has no GIF encoder.
const std::string ONE_PIXEL_GIF(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00"
    ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    43);

// Lists whatever lies in the folder, not just pictures, so a stray output file makes a comparison
// fail. The folder has to exist, since directory_iterator throws on a missing one.
QStringList names_in(const fs::path& folder)
{
    QStringList names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names << QString::fromStdString(entry.path().filename().string());
    }
    // The iteration order of a directory is unspecified. Sorting lets the tests compare whole
    // lists, and an expected list must be in the same order.
    names.sort();
    return names;
}

}  // namespace

class CropperTabTest : public QObject {
    Q_OBJECT

private:
    // Exists between init() and cleanup(). The path helpers read its root, so they cannot be used
    // outside a running test.
    std::unique_ptr<test::TabTestHost> host_;

    fs::path root() const { return fs::path(host_->root().toStdString()); }
    // Names the folder without creating it. picture() creates it on the way; a test that needs it
    // empty, or needs a plain file in its place, sets that up itself.
    fs::path folder() const { return root() / "pics"; }
    // Writes a picture of one solid colour; the file name's extension selects the format. The
    // default colour is looked for again in the decode-ahead test, so the two have to change
    // together.
    fs::path picture(const std::string& name, int width, int height, QRgb colour = qRgb(90, 140, 200))
    {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(colour);
        const fs::path path = folder() / name;
        fs::create_directories(path.parent_path());
        image.save(QString::fromStdString(path.string()));
        return path;
    }
    // Three pictures of different sizes, then the tab on that folder.
    CropperTab* open_on_folder(const std::string& extra_settings = "")
    {
        picture("a.png", 200, 100);
        picture("b.png", 120, 80);
        picture("c.png", 300, 300);
        // The settings come before the tab is opened, because the tab reads them as it starts.
        // Text written to the file later would not choose the folder or the region.
        write_settings(extra_settings);
        return host_->open<CropperTab>();
    }
    // The extra text is pasted as raw JSON behind the folder path, inside the "cropper" object, so
    // it must begin with a comma. For example, the text , "keep_proportions": false adds that one
    // key next to "folder_path".
    void write_settings(const std::string& extra)
    {
        // to_json_text quotes and escapes the path, so characters that are special in JSON cannot
        // break the settings text.
        test::write_text(layout().SETTINGS_PATH,
                         R"({"cropper": {"folder_path": )" + to_json_text(Json(folder().string())) + extra + "}}");
    }
    // Reads the file anew on each call. A check through it therefore proves that a value was
    // saved, not merely that the tab holds it in memory.
    Json section() { return parse_json_text(test::read_text(layout().SETTINGS_PATH))["cropper"]; }
    static QPoint centre(const QRect& rect) { return rect.center(); }

private slots:
    // Qt Test calls init() and cleanup() around each test function, and around each row of a test
    // with data. A row can so never start with the widgets of the row before.
    void init() { host_ = std::make_unique<test::TabTestHost>(); }
    void cleanup() { host_.reset(); }

    // Covers the mapping between image and widget coordinates and how load_image() treats a
    // region, a missing region and a file it cannot decode. The same canvas is used throughout,
    // since part of the point is what one load leaves behind for the next.
    void canvas_lays_the_region_over_the_fitted_picture()
    {
        picture("wide.png", 2000, 1000);
        picture("small.png", 150, 150);
        CropCanvas canvas;
        canvas.resize(1000, 560);
        canvas.show();
        canvas.load_image(folder() / "wide.png", QRect(200, 100, 800, 600));
        // The scale is the smaller of 1000/2000 and 560/1000, thus 0.5. The picture is shown 1000
        // x 500, and the 60 rows left over are split evenly, which puts its top at 30.
        QCOMPARE(canvas.display_rect(), QRect(0, 30, 1000, 500));
        QCOMPARE(canvas.crop(), QRect(200, 100, 800, 600));
        // At scale 0.5 the region's corner (200, 100) becomes (100, 50), and the offset of 30
        // moves it down to (100, 80). The size 800 x 600 halves to 400 x 300.
        QCOMPARE(canvas.drawn_crop(), QRect(100, 80, 400, 300));
        // A stored region over a smaller picture is cut to it.
        canvas.load_image(folder() / "small.png", QRect(100, 100, 200, 200));
        // The size is limited first and the region then moved inside: 200 x 200 becomes 150 x 150,
        // which fits only at (0, 0). A plain intersection would have given 50 x 50 at (100, 100).
        QCOMPARE(canvas.crop(), QRect(0, 0, 150, 150));
        // Without a stored region the whole picture is the region.
        canvas.load_image(folder() / "wide.png");
        QCOMPARE(canvas.crop(), QRect(0, 0, 2000, 1000));
        // A file that is no picture: nothing shown, the region stays, the path is kept.
        test::write_text(folder() / "broken.png", "no picture");
        canvas.load_image(folder() / "broken.png");
        QVERIFY(!canvas.has_picture());
        QCOMPARE(canvas.crop(), QRect(0, 0, 2000, 1000));
        QCOMPARE(*canvas.image_path(), folder() / "broken.png");
        // Waits for the decoder and then lets queued events run, so a late result for the broken
        // file would have arrived before the last check. Without this the check could pass merely
        // by being early.
        QVERIFY(canvas.decoder()->wait_until_idle(std::chrono::seconds(20)));
        QCoreApplication::processEvents();
        QVERIFY(!canvas.has_picture());
    }

    // Qt Test runs this first and then calls the function without the _data ending once per row.
    // The column names and types must match the QFETCH lines there.
    void drags_move_and_resize_the_region_data()
    {
        // Whether the sides keep their ratio while a handle is dragged.
        QTest::addColumn<bool>("keep");
        QTest::addColumn<QPoint>("press");
        QTest::addColumn<QPoint>("release");
        QTest::addColumn<QRect>("region");
        // The picture is 1000 x 1000 shown at (0, 0, 560, 560): 1 widget pixel is 1000/560 image pixels.
        QTest::newRow("kept bottom right") << true << QPoint(223, 167) << QPoint(245, 167) << QRect(0, 0, 439, 329);
        // The drag of (50, 20) widget pixels is 89.3 by 35.7 image pixels, and the expected
        // position (89, 35) drops the fractions. The press lies well inside the drawn 224 x 168
        // region, away from its handles, so the region moves and keeps its size.
        QTest::newRow("move") << true << QPoint(100, 100) << QPoint(150, 120) << QRect(89, 35, 400, 300);
        QTest::newRow("move stops at the edge")
            << false << QPoint(100, 100) << QPoint(-500, -500) << QRect(0, 0, 400, 300);
        // The press takes the top left handle. 400 widget pixels would carry the left edge to 714,
        // past the right edge at 400, so it stops at 390 and leaves the smallest width of 10.
        QTest::newRow("free left never below ten") << false << QPoint(1, 1) << QPoint(401, 1) << QRect(390, 0, 10, 300);
        // The pointer moves 677 widget pixels, about 1209 image pixels, so the width would reach
        // about 1609. It ends at the picture's 1000, while the height stays at 300 because the
        // pointer did not move vertically.
        QTest::newRow("free right stops at the image edge")
            << false << QPoint(223, 167) << QPoint(900, 167) << QRect(0, 0, 1000, 300);
        QTest::newRow("outside starts no drag")
            << false << QPoint(400, 400) << QPoint(300, 300) << QRect(50, 50, 400, 300);
    }
    void drags_move_and_resize_the_region()
    {
        // In the row "kept bottom right" 22 widget pixels are 39.3 image pixels, so the width
        // grows from 400 to 439. The height follows at 3/4 of that, 329.25, cut to 329, although
        // the pointer stayed on its line.
        QFETCH(bool, keep);
        QFETCH(QPoint, press);
        QFETCH(QPoint, release);
        QFETCH(QRect, region);
        picture("square.png", 1000, 1000);
        CropCanvas canvas;
        // A square widget for a square picture leaves no margin, so widget and image coordinates
        // differ by the scale alone.
        canvas.resize(560, 560);
        canvas.show();
        canvas.set_keep_proportions(keep);
        // The last row starts from another region, so a missed press would show.
        const QRect start = QTest::currentDataTag() == QByteArray("outside starts no drag") ? QRect(50, 50, 400, 300)
                                                                                            : QRect(0, 0, 400, 300);
        canvas.load_image(folder() / "square.png", start);
        // The spies are attached after the load, so signals sent while loading are not counted as
        // part of the drag.
        QSignalSpy changed(&canvas, &CropCanvas::crop_changed);
        QSignalSpy committed(&canvas, &CropCanvas::crop_committed);
        QTest::mousePress(&canvas, Qt::LeftButton, {}, press);
        QTest::mouseMove(&canvas, release);
        QTest::mouseRelease(&canvas, Qt::LeftButton, {}, release);
        QCOMPARE(canvas.crop(), region);
        const bool dragged = QTest::currentDataTag() != QByteArray("outside starts no drag");
        // A drag commits once, on release, however many changes it reported on the way. A press
        // outside the region must send neither signal.
        QCOMPARE(committed.count(), dragged ? 1 : 0);
        QCOMPARE(changed.isEmpty(), !dragged);
        if (dragged) {
            // The signal carries the region as four whole numbers, in the order x, y, width,
            // height.
            QCOMPARE(committed.last(), (QList<QVariant>{region.x(), region.y(), region.width(), region.height()}));
        }
    }

    // Three pictures make the ends reachable in two steps. The rows go past both ends as well,
    // where the index has to stay put instead of wrapping round.
    void keys_and_buttons_step_through_the_folder_data()
    {
        QTest::addColumn<QList<int>>("keys");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("status");
        QTest::newRow("right") << QList<int>{Qt::Key_Right} << 1 << "b.png (2/3)";
        QTest::newRow("right past the end")
            << QList<int>{Qt::Key_Right, Qt::Key_Right, Qt::Key_Right} << 2 << "c.png (3/3)";
        QTest::newRow("left on the first") << QList<int>{Qt::Key_Left} << 0 << "a.png (1/3)";
        QTest::newRow("end") << QList<int>{Qt::Key_End} << 2 << "c.png (3/3)";
        QTest::newRow("end then home") << QList<int>{Qt::Key_End, Qt::Key_Home} << 0 << "a.png (1/3)";
        QTest::newRow("end then left") << QList<int>{Qt::Key_End, Qt::Key_Left} << 1 << "b.png (2/3)";
    }
    void keys_and_buttons_step_through_the_folder()
    {
        QFETCH(QList<int>, keys);
        QFETCH(int, index);
        QFETCH(QString, status);
        CropperTab* tab = open_on_folder();
        QCOMPARE(tab->status_line()->text(), QString("a.png (1/3)"));
        // The keys are sent to the canvas, so this covers the way from the canvas to the tab and
        // not a key press on the tab itself.
        tab->canvas()->setFocus();
        for (const int key : keys) {
            QTest::keyClick(tab->canvas(), static_cast<Qt::Key>(key));
        }
        QCOMPARE(tab->current_index(), index);
        QCOMPARE(tab->status_line()->text(), status);
        // The part of the status before the first blank is the file name, for example "b.png" from
        // "b.png (2/3)". Name and index are both expected in the settings after each step.
        QCOMPARE(QString::fromStdString(section()["current_image_name"].get<std::string>()), status.section(' ', 0, 0));
        QCOMPARE(section()["current_image_index"].get<int>(), index);

        // The buttons do the same from the first picture.
        tab->go(0, true);
        const std::vector<std::pair<int, QPushButton*>> buttons = {{Qt::Key_Left, tab->previous_button()},
                                                                   {Qt::Key_Right, tab->next_button()},
                                                                   {Qt::Key_Home, tab->first_button()},
                                                                   {Qt::Key_End, tab->last_button()}};
        for (const int key : keys) {
            // The result is used as found, so every key that appears in the rows needs a pair in
            // the list above.
            const auto found = std::find_if(buttons.begin(), buttons.end(), [key](auto& b) { return b.first == key; });
            QTest::mouseClick(found->second, Qt::LeftButton);
        }
        QCOMPARE(tab->current_index(), index);
    }

    void the_stored_picture_is_chosen_again()
    {
        // Name and index disagree on purpose: the index says a.png, the name says c.png. The name
        // wins, so pictures added or removed in between do not shift the choice.
        CropperTab* tab = open_on_folder(R"(, "current_image_name": "c.png", "current_image_index": 0)");
        QCOMPARE(tab->current_index(), 2);
        QCOMPARE(*tab->canvas()->image_path(), folder() / "c.png");
    }

    // The expected files are those after two crops of a.png in a row. What sets the modes apart is
    // therefore the second crop, which either gets a number or replaces the first.
    void crops_are_named_by_suffix_and_file_handling_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("stored_suffix");
        const QStringList sources = {"a.png", "b.png", "c.png"};
        QTest::newRow("ask numbers the second")
            << "Ask"
            << "_cropped"
            << "Ask" << sources + QStringList{"a_cropped.png", "a_cropped_2.png"} << "Image cropped: a_cropped_2.png"
            << "_cropped";
        QTest::newRow("extra copy numbers the second")
            << "Extra copy"
            << "_cropped"
            << "Extra copy" << sources + QStringList{"a_cropped.png", "a_cropped_2.png"}
            << "Image cropped: a_cropped_2.png"
            << "_cropped";
        QTest::newRow("overwrite replaces")
            << "Overwrite"
            << "_cropped"
            << "Overwrite" << sources + QStringList{"a_cropped.png"} << "Image cropped: a_cropped.png"
            << "_cropped";
        QTest::newRow("unknown mode is ask")
            << "Sometimes"
            << "_cropped"
            << "Ask" << sources + QStringList{"a_cropped.png", "a_cropped_2.png"} << "Image cropped: a_cropped_2.png"
            << "_cropped";
        QTest::newRow("empty suffix is cropped")
            << "Overwrite"
            << ""
            << "Overwrite" << sources + QStringList{"a_cropped.png"} << "Image cropped: a_cropped.png"
            << "_cropped";
        QTest::newRow("own suffix") << "Overwrite"
                                    << "_sq"
                                    << "Overwrite" << sources + QStringList{"a_sq.png"} << "Image cropped: a_sq.png"
                                    << "_sq";
    }
    void crops_are_named_by_suffix_and_file_handling()
    {
        QFETCH(QString, mode);
        QFETCH(QString, suffix);
        QFETCH(QString, selected);
        QFETCH(QStringList, files);
        QFETCH(QString, status);
        QFETCH(QString, stored_suffix);
        // names_in() returns its names sorted, while the rows list the sources first and the crops
        // behind them.
        files.sort();
        CropperTab* tab = open_on_folder(R"(, "overwrite_mode": )" + to_json_text(Json(mode.toStdString())) +
                                         R"(, "crop_rect": [10, 20, 50, 40])");
        QCOMPARE(tab->file_handling()->currentText(), selected);
        // Setting the text is enough to save it; no key or focus change is needed. An empty field
        // is stored as "_cropped", which is also the ending its crops get.
        tab->suffix_field()->setText(suffix);
        QCOMPARE(QString::fromStdString(section()["suffix"].get<std::string>()), stored_suffix);
        tab->canvas()->setFocus();
        QTest::keyClick(tab->canvas(), Qt::Key_Return);
        // The keypad's Enter crops too.
        QTest::keyClick(tab->canvas(), Qt::Key_Enter, Qt::KeypadModifier);
        QCOMPARE(names_in(folder()), files);
        QCOMPARE(tab->status_line()->text(), status);
        // The name is taken from the status text, so the file opened next is the one the tab
        // claims to have written last.
        const QString name = status.mid(QString("Image cropped: ").size());
        const QImage written(QString::fromStdString((folder() / name.toStdString()).string()));
        // The size of the stored region, 50 x 40, shows that the region was written and not the
        // whole 200 x 100 picture.
        QCOMPARE(written.size(), QSize(50, 40));
        QCOMPARE(tab->result_line()->text_label()->text(),
                 "Saved " + name + " in " + QString::fromStdString(folder().string()));
        QCOMPARE(tab->result_line()->open_url(),
                 QUrl::fromLocalFile(QString::fromStdString((folder() / name.toStdString()).string())));
        // The list is not read again.
        QCOMPARE(tab->images().size(), std::size_t(3));
    }

    // Return crops only when it is meant for the canvas: not when a field or
    // the file handling list (open or closed) has the key.
    void return_crops_only_for_the_canvas_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("crops");
        QTest::newRow("canvas") << "canvas" << int(Qt::Key_Return) << 1;
        QTest::newRow("canvas, keypad Enter") << "canvas" << int(Qt::Key_Enter) << 1;
        QTest::newRow("the tab itself") << "tab" << int(Qt::Key_Return) << 1;
        QTest::newRow("a button") << "button" << int(Qt::Key_Return) << 1;
        QTest::newRow("suffix field") << "suffix" << int(Qt::Key_Return) << 0;
        QTest::newRow("suffix field, keypad Enter") << "suffix" << int(Qt::Key_Enter) << 0;
        QTest::newRow("folder field") << "folder" << int(Qt::Key_Return) << 0;
        QTest::newRow("file handling list") << "list" << int(Qt::Key_Return) << 0;
        QTest::newRow("file handling popup") << "popup" << int(Qt::Key_Return) << 0;
    }
    void return_crops_only_for_the_canvas()
    {
        QFETCH(QString, target);
        QFETCH(int, key);
        QFETCH(int, crops);
        // "Extra copy" matters twice: the popup row needs an entry above the current one to move
        // to, and no existing file is replaced, so a crop shows as one more file.
        CropperTab* tab = open_on_folder(R"(, "overwrite_mode": "Extra copy", "crop_rect": [10, 10, 50, 40])");
        host_->activateWindow();
        // Keyboard focus is given only within an active window. Without this wait the focus checks
        // below could fail depending on the window system's timing.
        QVERIFY(QTest::qWaitForWindowActive(host_.get()));
        const QStringList before = names_in(folder());
        // Real keypad keys arrive with this modifier, so the Enter rows send it too.
        const Qt::KeyboardModifiers modifiers = key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
        QWidget* receiver = nullptr;
        if (target == "canvas") {
            receiver = tab->canvas();
        } else if (target == "tab") {
            receiver = tab;
        } else if (target == "button") {
            receiver = tab->next_button();
        } else if (target == "suffix") {
            receiver = tab->suffix_field();
        } else if (target == "folder") {
            receiver = tab->folder()->edit;
        } else {
            // Serves both the "list" and the "popup" row; the latter opens the list further down.
            receiver = tab->file_handling();
        }
        receiver->setFocus();
        QTRY_VERIFY(receiver->hasFocus());
        if (target == "popup") {
            // Choosing "Overwrite" (just above "Extra copy") with the keyboard
            // in the open list.
            QComboBox* list = tab->file_handling();
            list->showPopup();
            QTRY_VERIFY(QApplication::activePopupWidget());
            // While the list is open its view handles the keys, so they are sent there and not to
            // the combo box.
            QWidget* popup = list->view();
            QTest::keyClick(popup, Qt::Key_Up);
            QTest::keyClick(popup, static_cast<Qt::Key>(key), modifiers);
            QTRY_VERIFY(!QApplication::activePopupWidget());
            // Proves that the key did its work in the list. Otherwise a key that got lost would
            // also leave the folder without a crop and the row would pass.
            QCOMPARE(list->currentText(), QString("Overwrite"));
        } else {
            QTest::keyClick(receiver, static_cast<Qt::Key>(key), modifiers);
        }
        // Counting against the names taken before works for either expectation, 0 or 1.
        QCOMPARE(names_in(folder()).size(), before.size() + crops);
        if (crops == 0) {
            QVERIFY2(!tab->status_line()->text().startsWith("Image cropped"), qPrintable(tab->status_line()->text()));
        } else {
            QCOMPARE(tab->status_line()->text(), QString("Image cropped: a_cropped.png"));
        }
    }

    // A saved folder that cannot be read never keeps the tab from starting.
    void an_unreadable_saved_folder_shows_in_the_status_line()
    {
        fs::create_directories(root());
        // A plain file is put at the path the settings name as the folder, so listing it fails
        // while the path itself exists.
        test::write_text(folder(), "a file where the folder was");
        write_settings("");
        CropperTab* tab = host_->open<CropperTab>();
        QCOMPARE(tab->status_line()->text(), "Not a folder: " + QString::fromStdString(folder().string()));
        QVERIFY(tab->images().empty());
    }

    void double_click_inside_crops_and_outside_does_not()
    {
        CropperTab* tab = open_on_folder(R"(, "overwrite_mode": "Extra copy", "crop_rect": [10, 10, 50, 40])");
        CropCanvas* canvas = tab->canvas();
        const QRect drawn = canvas->drawn_crop();
        // Makes sure that the region is drawn large enough for its centre to be clearly apart from
        // its edges.
        QVERIFY(drawn.width() > 20);
        const QPoint outside(drawn.right() + 20, drawn.bottom() + 20);
        // The point has to be outside the region but still on the picture. A miss beside the
        // picture would not show that the region's edge decides.
        QVERIFY(canvas->display_rect().contains(outside));
        QTest::mouseDClick(canvas, Qt::LeftButton, {}, outside);
        QCOMPARE(names_in(folder()), (QStringList{"a.png", "b.png", "c.png"}));
        QTest::mouseDClick(canvas, Qt::LeftButton, {}, centre(drawn));
        QCOMPARE(names_in(folder()), (QStringList{"a.png", "a_cropped.png", "b.png", "c.png"}));
        // A double click also brings presses and releases, which could start a drag. The region
        // must come out of it unchanged.
        QCOMPARE(canvas->crop(), QRect(10, 10, 50, 40));
    }

    void reset_crop_is_stored_at_once()
    {
        CropperTab* tab = open_on_folder(R"(, "crop_rect": [10, 10, 50, 40])");
        QCOMPARE(tab->canvas()->crop(), QRect(10, 10, 50, 40));
        QTest::mouseClick(tab->reset_button(), Qt::LeftButton);
        QCOMPARE(tab->canvas()->crop(), QRect(0, 0, 200, 100));
        // The click alone has to save the whole picture of 200 x 100; nothing else happens here
        // that could trigger a save.
        QVERIFY(section()["crop_rect"] == Json::parse("[0, 0, 200, 100]"));
    }

    void the_region_survives_image_changes_and_restarts()
    {
        CropperTab* tab = open_on_folder(R"(, "keep_proportions": false)");
        CropCanvas* canvas = tab->canvas();
        // No region is stored yet, so the first picture is taken whole.
        QCOMPARE(canvas->crop(), QRect(0, 0, 200, 100));
        QVERIFY(!tab->keep_proportions_box()->isChecked());
        QVERIFY(!canvas->keep_proportions());
        // Drag the bottom-right handle up and left: a drag's moves stay in
        // memory, its release is saved.
        const QRect drawn = canvas->drawn_crop();
        const QPoint corner(drawn.right(), drawn.bottom());
        QTest::mousePress(canvas, Qt::LeftButton, {}, corner);
        // Moving the handle in by a quarter leaves roughly 150 x 75 of the 200 x 100 picture. That
        // size is chosen for b.png, 120 x 80, which must cut the width but not the height.
        const QPoint end = corner - QPoint(drawn.width() / 4, drawn.height() / 4);
        QTest::mouseMove(canvas, end);
        // A key that is missing from the section reads as null, so this holds as long as nothing
        // has been saved.
        QVERIFY(section()["crop_rect"].is_null());
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, end);
        const QRect region = canvas->crop();
        QCOMPARE(region.topLeft(), QPoint(0, 0));
        // A range instead of exact numbers, because the result depends on the scale and rounding
        // of the canvas. The limits are what the next step relies on: wider than 120 and lower
        // than 80.
        QVERIFY(region.width() > 120 && region.width() < 200 && region.height() < 80);
        const Json stored = Json::array({region.x(), region.y(), region.width(), region.height()});
        QVERIFY(section()["crop_rect"] == stored);

        // A smaller picture cuts it, the next larger one has it whole again.
        tab->go(1);
        QCOMPARE(canvas->crop(), QRect(0, 0, 120, region.height()));
        tab->go(1);
        QCOMPARE(canvas->crop(), region);
        // The cut made for b.png was a matter of display. If it had been saved, c.png would have
        // got a width of 120 and the user's region would be lost.
        QVERIFY(section()["crop_rect"] == stored);

        // A restart: a new store read from the file and a new tab.
        SettingsStore again;
        CropperTab restarted(again);
        // c.png was current when the first tab saved its state, so the new tab starts on it, and
        // with the region uncut.
        QCOMPARE(restarted.current_index(), 2);
        QCOMPARE(restarted.canvas()->crop(), region);
        QVERIFY(!restarted.keep_proportions_box()->isChecked());
    }

    void a_failed_crop_says_why_and_leaves_nothing_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("unreadable source") << "broken.png";
    }
    void a_failed_crop_says_why_and_leaves_nothing()
    {
        QFETCH(QString, name);
        // (Every extension the folder lists has an encoder, so a crop here fails
        // on its source; the engine tests cover an output without one.)
        const QString message =
            "Cannot read the image " + QString::fromStdString((folder() / name.toStdString()).string());
        // The GIF and ok.png surround the broken file in the list, so there is a good picture to
        // move to after the failure.
        test::write_text(folder() / "anim.gif", ONE_PIXEL_GIF);
        test::write_text(folder() / "broken.png", "no picture");
        picture("ok.png", 40, 30);
        write_settings(R"(, "current_image_name": )" + to_json_text(Json(name.toStdString())));
        CropperTab* tab = host_->open<CropperTab>();
        QCOMPARE(*tab->canvas()->image_path(), folder() / name.toStdString());
        const QStringList before = names_in(folder());
        // Called directly the failure is thrown on; through a key it reaches the
        // application's handler and the tab goes on.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, tab->crop_current());
        QVERIFY2(tab->status_line()->text().startsWith(message), qPrintable(tab->status_line()->text()));
        // Cleared so that the message checked next must come from the key press and not from the
        // direct call before it.
        tab->status_line()->clear();
        tab->canvas()->setFocus();
        QTest::keyClick(tab->canvas(), Qt::Key_Return);
        QVERIFY(tab->status_line()->text().startsWith(message));
        // Neither of the two attempts may leave an output behind, not even an empty or partial
        // one.
        QCOMPARE(names_in(folder()), before);
        QTest::keyClick(tab->canvas(), Qt::Key_Home);
        QCOMPARE(tab->status_line()->text(), QString("anim.gif (1/3)"));
    }

    void an_empty_folder_says_so_and_keeps_the_folder()
    {
        fs::create_directories(folder());
        CropperTab* tab = host_->open<CropperTab>();
        tab->folder()->setText(QString::fromStdString(folder().string()));
        QCOMPARE(tab->status_line()->text(), QString("No images found."));
        // The folder is saved although it has no pictures, so a user can choose it first and fill
        // it later.
        QCOMPARE(section()["folder_path"].get<std::string>(), folder().string());
        tab->crop_current();  // nothing to crop: nothing happens
        QCOMPARE(names_in(folder()), QStringList());
    }

    void a_folder_text_naming_a_file_says_so()
    {
        const fs::path file = picture("a.png", 20, 20);
        test::write_text(layout().SETTINGS_PATH,
                         R"({"cropper": {"folder_path": )" + to_json_text(Json(file.string())) + "}}");
        // At start the window still opens.
        CropperTab* tab = host_->open<CropperTab>();
        const QString message = "Not a folder: " + QString::fromStdString(file.string());
        QCOMPARE(tab->status_line()->text(), message);
        tab->folder()->setText(QString::fromStdString(folder().string()));
        QCOMPARE(tab->status_line()->text(), QString("a.png (1/1)"));
        // Typed later, the failure goes on to the application's handler.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, tab->folder()->setText(QString::fromStdString(file.string())));
        QCOMPARE(tab->status_line()->text(), message);
    }

    void organizer_pictures_become_current()
    {
        CropperTab* tab = open_on_folder();
        // A picture that does not exist is ignored, and the current one stays.
        tab->load_organizer_image(host_->path("pics/none.png"));
        QCOMPARE(tab->current_index(), 0);
        tab->load_organizer_image(QString::fromStdString((folder() / "c.png").string()));
        QCOMPARE(tab->current_index(), 2);
        // With the folder field empty, the picture's own parent folder has to be filled in before
        // the picture can be found in the list.
        tab->folder()->setText("");
        tab->load_organizer_image(QString::fromStdString((folder() / "b.png").string()));
        QCOMPARE(tab->folder()->text(), QString::fromStdString(folder().string()));
        QCOMPARE(tab->current_index(), 1);
    }

    void the_next_picture_is_shown_at_once_when_decoded_ahead()
    {
        CropperTab* tab = open_on_folder();
        CropCanvas* canvas = tab->canvas();
        // Idle means that the decoding is done, but the shown state may still depend on events,
        // hence the QTRY_VERIFY that follows and keeps the event loop running.
        QVERIFY(canvas->decoder()->wait_until_idle(std::chrono::seconds(20)));
        QTRY_VERIFY(canvas->picture_shown());
        QTest::keyClick(canvas, Qt::Key_Right);
        // Decoded ahead: shown with no wait.
        QVERIFY(canvas->picture_shown());
        QCOMPARE(canvas->image_size(), QSize(120, 80));
        // Checks a painted pixel and not just the canvas's own word. The centre of the picture
        // lies within the region, so the fill colour of picture() is expected unaltered.
        QCOMPARE(canvas->grab().toImage().pixel(canvas->display_rect().center()), qRgb(90, 140, 200));
    }
};

}  // namespace qmr

// Supplies the program's entry point for this class. The class with Q_OBJECT is declared in a
// source file and not in a header, so the moc output has to be included here, after the
// declaration.
QMR_UI_TEST_MAIN(qmr::CropperTabTest)
#include "cropper_tab_test.moc"
