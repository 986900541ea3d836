/*
 * Drives the image effect tab through its real widgets and checks what a user would see: field and
 * slider texts, presets, previews, batch runs and the files they write. Before a test body runs, a
 * new host is made with its own settings and root folder; the test then fills that folder or those
 * settings and opens the tab, usually in that order because the tab picks up stored values as it
 * opens. Renders and batch runs finish in the background, so checks placed directly after a call
 * see the immediate state, while the QTRY macros run the event loop until the final state is
 * there. Some tests use the preview widget alone, without host or tab.
 */
#include <cmath>
#include <filesystem>
#include <memory>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QWheelEvent>

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "engines/image_effect/image_effects.h"
#include "engines/jobs/jobs.h"
#include "tab_test_host.h"
#include "temp_root.h"
#include "ui/tabs/image_effect/image_effect_tab.h"
#include "ui/tabs/image_effect/reset_slider.h"
#include "ui/tabs/image_effect/zoom_image_preview.h"
#include "ui/widgets/job_panel.h"
#include "ui/widgets/result_line.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/widgets.h"
#include "ui_test_main.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

// A photo-like picture: a sky gradient, a bright sun and darker ground.
QImage scene(int width, int height)
{
    // Computed from the coordinates alone, so the same size gives the same pixels in each run and
    // tests may compare renders exactly.
    QImage image(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double dx = x - width * 0.7;
            const double dy = y - height * 0.3;
            // A round Gaussian spot whose spread is 6 % of the width: 1 at its centre, close to 0
            // a few spreads away. At 120 x 90 the centre is (84, 27) and the spread 7.2 pixels.
            const double sun = std::exp(-(dx * dx + dy * dy) / (2.0 * (width * 0.06) * (width * 0.06)));
            const bool ground = y > height * 0.62 + 12 * std::sin(x * 0.03);
            // The remainders give the ground a fine texture, while the sky changes with the height
            // only. At 120 x 90 the ground pixel (100, 80) gets 60 + 1860 % 40 = 80 red, 90 + 1380
            // % 50 = 120 green and 40 blue.
            int r = ground ? 60 + (x * 13 + y * 7) % 40 : 90 + y * 100 / height;
            int g = ground ? 90 + (x * 5 + y * 11) % 50 : 130 + y * 80 / height;
            int b = ground ? 40 : 200 - y * 60 / height;
            // The sun can push a channel past 255, which qRgb would cut to its low eight bits, so
            // the sum is capped first.
            r = std::min(255, static_cast<int>(r + sun * 200));
            g = std::min(255, static_cast<int>(g + sun * 180));
            b = std::min(255, static_cast<int>(b + sun * 120));
            image.setPixel(x, y, qRgb(r, g, b));
        }
    }
    return image;
}

// Sends one wheel event to the middle of the widget. Qt counts the angle in eighths of a degree,
// so 120 is one notch of a common mouse wheel, and a positive delta zooms the preview in.
void wheel(QWidget* widget, int delta)
{
    const QPointF centre(widget->width() / 2.0, widget->height() / 2.0);
    QWheelEvent event(centre, widget->mapToGlobal(centre), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    // sendEvent delivers before it returns, so the event may live on the stack and the caller can
    // check the result at once.
    QApplication::sendEvent(widget, &event);
}

}  // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data fills the table for the
// slot of the same name, which then runs once per row; init() and cleanup() surround each of those
// runs, so rows share no host or settings.
class ImageEffectTabTest : public QObject {
    Q_OBJECT

private:
    // Owns the settings, the root folder and the opened tab's surroundings for one run. Set in
    // init() and released in cleanup(), so pointers taken from it must not outlive the test body.
    std::unique_ptr<test::TabTestHost> host_;

    fs::path root() const { return fs::path(host_->root().toStdString()); }
    // Built from the root only; the folder does not exist until make_images() or the test itself
    // creates it.
    fs::path folder() const { return root() / "photos"; }
    // Pictures named in order, in the photos folder.
    void make_images(const QStringList& names, int width = 120, int height = 90)
    {
        fs::create_directories(folder());
        for (const QString& name : names) {
            // A failed QVERIFY marks the test as failed but returns from this helper only; the
            // calling test goes on.
            QVERIFY(scene(width, height).save(QString::fromStdString((folder() / name.toStdString()).string())));
        }
    }
    // The path must be in the settings before the tab is opened, since the tab reads it while
    // starting. Anything else a test wants restored, such as current_image_name, has to be set
    // before this call too.
    ImageEffectTab* open_on_folder()
    {
        host_->settings().set("image_effect", "folder_path", folder().string());
        return host_->open<ImageEffectTab>();
    }
    // Asks the settings anew on each call, so call it after the action whose stored result is to
    // be checked.
    Json section() { return host_->settings().get("image_effect"); }
    void screenshot(const QString& name)
    {
        const QString dir = qEnvironmentVariable("QMR_SCREENSHOT_DIR");
        if (!dir.isEmpty()) {
            host_->grab().save(QDir(dir).filePath(name));
        }
    }

private slots:
    // Runs before each test and each data row.
    void init()
    {
        host_ = std::make_unique<test::TabTestHost>();
        host_->resize(1280, 900);
    }
    void cleanup()
    {
        // The host goes first and then the jobs still running are waited for, up to 20 seconds, so
        // that a render left over from one test does not run on into the next.
        host_.reset();
        wait_for_running_jobs(std::chrono::seconds(20));
    }

    void field_slider_label_sync_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("finish");
        QTest::addColumn<int>("slider");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<double>("used");
        // The last two columns differ in meaning: "shown" is the text left in the field, "used"
        // the number the effects work with. Typing 12.5 moves the slider to 12, but 12.5 is still
        // what is applied and stored.
        QTest::newRow("fraction kept, slider rounded") << "12.5" << false << 12 << "12.5" << 12.5;
        // 2.5 lies halfway between two slider positions and goes to the even one, 2; rounding away
        // from zero would give 3.
        QTest::newRow("tie to even") << "2.5" << false << 2 << "2.5" << 2.5;
        // Leaving the field is what tidies its text: 250 is replaced by the limit 100, and text
        // that is no number by 0. Rows with false leave the typed text as it is, blanks included.
        QTest::newRow("above the range, left") << "250" << true << 100 << "100" << 100.0;
        QTest::newRow("not a number, left") << "abc" << true << 0 << "0" << 0.0;
        QTest::newRow("blanks and exponent") << " -1.5e1 " << false << -15 << " -1.5e1 " << -15.0;
        QTest::newRow("decimal comma") << "12,5" << false << 12 << "12,5" << 12.5;
        QTest::newRow("decimal comma, left: shown with a point") << "12,5" << true << 12 << "12.5" << 12.5;
    }
    void field_slider_label_sync()
    {
        QFETCH(QString, typed);
        QFETCH(bool, finish);
        QFETCH(int, slider);
        QFETCH(QString, shown);
        QFETCH(double, used);
        auto* tab = host_->open<ImageEffectTab>();
        QLineEdit* field = tab->field(0);
        field->setFocus();
        // Selecting the old text first makes the typed keys replace it; otherwise they would be
        // added to the value already there.
        field->selectAll();
        QTest::keyClicks(field, typed);
        if (finish) {
            // Return stands for finishing the entry, which the rows named "left" rely on.
            QTest::keyClick(field, Qt::Key_Return);
        }
        // Four views of one value: only the slider is rounded, while the values handed to the
        // effects and the stored ones keep the fraction.
        QCOMPARE(tab->slider(0)->value(), slider);
        QCOMPARE(field->text(), shown);
        QCOMPARE(tab->settings_values().saturation, used);
        QCOMPARE(section()["saturation"].get<double>(), used);
    }

    void stored_values_come_back_as_slider_positions()
    {
        // The three kinds of stored value: a number with a fraction, a number written as a string,
        // and one beyond its range. They come back as 12, -31 and 10, so unlike a typed value a
        // restored one loses its fraction.
        host_->settings().set("image_effect", "saturation", 12.5);
        host_->settings().set("image_effect", "red", "-30.7");
        host_->settings().set("image_effect", "contrast", 40);
        auto* tab = host_->open<ImageEffectTab>();
        QCOMPARE(tab->field(0)->text(), QString("12"));
        QCOMPARE(tab->slider(0)->value(), 12);
        QCOMPARE(tab->field(2)->text(), QString("10"));
        // The colour labels count from 0 but their sliders follow the five primary ones, so
        // rgb_label(0) belongs to slider(5).
        QCOMPARE(tab->rgb_label(0)->text(), QString("Red: -31"));
        QCOMPARE(tab->slider(5)->value(), -31);
    }

    void rgb_slider_label_and_double_click()
    {
        auto* tab = host_->open<ImageEffectTab>();
        tab->slider(5)->setValue(-30);
        QCOMPARE(tab->rgb_label(0)->text(), QString("Red: -30"));
        QCOMPARE(section()["red"].get<double>(), -30.0);
        // A double click puts the slider back to 0, and the label has to follow as it does for a
        // drag.
        QTest::mouseDClick(tab->slider(5), Qt::LeftButton);
        QCOMPARE(tab->rgb_label(0)->text(), QString("Red: 0"));
        QCOMPARE(tab->slider(5)->value(), 0);
        // A primary slider writes its field.
        tab->slider(4)->setValue(40);
        QCOMPARE(tab->field(4)->text(), QString("40"));
    }

    void preset_names_are_unique()
    {
        auto* tab = host_->open<ImageEffectTab>();
        QCOMPARE(tab->preset_list()->currentText(), QString("Custom"));
        // Custom stands for values that match no chosen preset, so there is nothing to delete
        // while it is selected.
        QVERIFY(!tab->delete_preset_button()->isEnabled());
        // With all values at 0 the name has no parts to list, and the preset is called Neutral.
        tab->save_preset_button()->click();
        QCOMPARE(tab->preset_list()->currentText(), QString("Neutral"));
        tab->field(0)->setText("20");
        tab->field(2)->setText("-3.5");
        tab->slider(5)->setValue(5);
        tab->save_preset_button()->click();
        QCOMPARE(tab->preset_list()->currentText(), QString("S20 C-3.5 R5"));
        QCOMPARE(tab->status_line()->text(), QString("Preset saved: S20 C-3.5 R5"));
        // Saving the same values again does not overwrite the first preset; the name gets a number
        // and the new entry becomes the selected one.
        tab->save_preset_button()->click();
        QCOMPARE(tab->preset_list()->currentText(), QString("S20 C-3.5 R5 (2)"));
        QVERIFY(tab->delete_preset_button()->isEnabled());
        QCOMPARE(QString::fromStdString(section()["selected_preset"].get<std::string>()), QString("S20 C-3.5 R5 (2)"));
        const Json stored = section()["presets"]["S20 C-3.5 R5"];
        // Compared as text, so the order of the keys and the form of the numbers (20.0, not 20)
        // are checked along with the values.
        QCOMPARE(
            QString::fromStdString(stored.dump()),
            QString(
                R"({"saturation":20.0,"noise":0.0,"contrast":-3.5,"brightness":0.0,"bloom":0.0,"red":5.0,"green":0.0,"blue":0.0})"));
        QCOMPARE(tab->preset_list()->count(), 4);  // Custom, Neutral, and the two

        // Picking a preset sets every value; moving a slider goes back to Custom.
        tab->field(0)->setText("0");
        tab->preset_list()->setCurrentText("S20 C-3.5 R5");
        QCOMPARE(tab->field(0)->text(), QString("20"));
        QCOMPARE(tab->field(2)->text(), QString("-3.5"));
        // The field keeps -3.5 while the slider takes the whole number -4, the even neighbour.
        QCOMPARE(tab->slider(2)->value(), -4);
        QCOMPARE(tab->rgb_label(0)->text(), QString("Red: 5"));
        tab->slider(6)->setValue(3);
        QCOMPARE(tab->preset_list()->currentText(), QString("Custom"));
        QCOMPARE(QString::fromStdString(section()["selected_preset"].get<std::string>()), QString());

        // Picking Neutral sets the values to 0 before it is deleted, which is why the field is
        // expected to read 0 below.
        tab->preset_list()->setCurrentText("Neutral");
        tab->delete_preset_button()->click();
        QCOMPARE(tab->status_line()->text(), QString("Preset deleted: Neutral"));
        QCOMPARE(tab->preset_list()->currentText(), QString("Custom"));
        QVERIFY(!section()["presets"].contains("Neutral"));
        QCOMPARE(tab->field(0)->text(), QString("0"));  // the values on screen stay
    }

    void preset_names_from_values_data()
    {
        QTest::addColumn<QList<double>>("values");
        QTest::addColumn<QString>("name");
        QTest::newRow("neutral") << QList<double>{0, 0, 0, 0, 0, 0, 0, 0} << "Neutral";
        // The values come in the order saturation, noise, contrast, brightness, bloom, red, green,
        // blue. Those at 0 are left out, so 20, -3.5 and 5 at places 0, 2 and 5 give S20, C-3.5
        // and R5.
        QTest::newRow("mixed") << QList<double>{20, 0, -3.5, 0, 0, 5, 0, 0} << "S20 C-3.5 R5";
        // Bloom, brightness and blue start with the same letter, so they have the separate codes
        // B, Br and Blue.
        QTest::newRow("bloom and blue") << QList<double>{0, 0, 0, 0, 40, 0, 0, -7} << "B40 Blue-7";
        QTest::newRow("every code") << QList<double>{1, 2, 3, 4, 5, 6, 7, 8} << "S1 N2 C3 Br4 B5 R6 G7 Blue8";
        // Numbers are written with at most six significant digits, and very small ones with an
        // exponent: 0.1234567 becomes 0.123457.
        QTest::newRow("six digits") << QList<double>{0.1234567, 1e-05, 0, 0, 0, 0, 0, 0} << "S0.123457 N1e-05";
    }
    void preset_names_from_values()
    {
        QFETCH(QList<double>, values);
        QFETCH(QString, name);
        QCOMPARE(
            make_preset_name({values[0], values[1], values[2], values[3], values[4], values[5], values[6], values[7]}),
            name);
        // The lowest number looked for is 2, and taken numbers are skipped: with Neutral and
        // Neutral (2) in the list the next is Neutral (3). A free name is returned unchanged.
        QCOMPARE(unique_preset_name("Neutral", {"Neutral", "Neutral (2)"}), QString("Neutral (3)"));
        QCOMPARE(unique_preset_name("Neutral", {"Other"}), QString("Neutral"));
    }

    void navigation_wraps_around()
    {
        make_images({"a.png", "b.png", "c.png"});
        host_->settings().set("image_effect", "current_image_name", "b.png");
        auto* tab = open_on_folder();
        QCOMPARE(tab->current_index(), 1);
        // The index counts from 0 but the status line from 1, so index 1 reads 2/3.
        QCOMPARE(tab->status_line()->text(), QString("b.png (2/3)"));
        // From index 1 the two clicks go to 2 and then around to 0; one step back from there lands
        // on 2 again.
        tab->next_button()->click();
        tab->next_button()->click();
        QCOMPARE(tab->status_line()->text(), QString("a.png (1/3)"));
        tab->previous_button()->click();
        QCOMPARE(tab->status_line()->text(), QString("c.png (3/3)"));
        QCOMPARE(QString::fromStdString(section()["current_image_name"].get<std::string>()), QString("c.png"));
    }

    // After a step the preview shows the new image with the values that are
    // set, as the toggle reading "Show Original" says.
    void a_step_shows_the_graded_image_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<bool>("original_first");
        QTest::newRow("next") << 1 << false;
        QTest::newRow("previous") << -1 << false;
        // Here the original is on view when the step is made; the step must switch the toggle back
        // as well as load the image.
        QTest::newRow("next while the original is on view") << 1 << true;
    }
    void a_step_shows_the_graded_image()
    {
        QFETCH(int, step);
        QFETCH(bool, original_first);
        make_images({"a.png", "b.png", "c.png"});
        auto* tab = open_on_folder();
        // Saturation -100 turns every pixel grey; the scene is colourful.
        const auto grey = [](const QImage& image) {
            // The points cover sky and ground. In the original, (5, 5) is about (95, 134, 197) and
            // (100, 80) is (80, 120, 40), far beyond the tolerance of 3 that a grey pixel is
            // allowed between channels.
            for (const QPoint at : {QPoint(5, 5), QPoint(60, 20), QPoint(100, 80)}) {
                const QRgb pixel = image.pixel(at);
                if (std::abs(qRed(pixel) - qGreen(pixel)) > 3 || std::abs(qGreen(pixel) - qBlue(pixel)) > 3) {
                    return false;
                }
            }
            return true;
        };
        // Shows that the check can tell the images apart before anything is graded; without it a
        // grey scene would pass the whole test.
        QVERIFY(!grey(tab->preview()->pixmap().toImage()));
        tab->field(0)->setText("-100");
        // Called directly, so the test need not wait for the timer that a changed field starts.
        tab->update_effect_preview();
        QTRY_VERIFY_WITH_TIMEOUT(!tab->preview()->busy(), 20000);
        QVERIFY(grey(tab->preview()->pixmap().toImage()));
        if (original_first) {
            tab->original_button()->click();
            QVERIFY(!grey(tab->preview()->pixmap().toImage()));
        }
        (step > 0 ? tab->next_button() : tab->previous_button())->click();
        // The start is a.png, so a step back wraps around to c.png.
        QCOMPARE(tab->status_line()->text(), step > 0 ? QString("b.png (2/3)") : QString("c.png (3/3)"));
        QCOMPARE(tab->original_button()->text().trimmed(), QString("Show Original"));
        QVERIFY(!tab->showing_original());
        QCOMPARE(tab->field(0)->text(), QString("-100"));
        // No event loop has run since the click, so the new image must already appear graded when
        // the click returns. The same check after the wait covers the final render.
        QVERIFY(grey(tab->preview()->pixmap().toImage()));
        QTRY_VERIFY_WITH_TIMEOUT(!tab->preview()->busy(), 20000);
        QCOMPARE(tab->preview()->pixmap().size(), QSize(120, 90));
        QVERIFY(grey(tab->preview()->pixmap().toImage()));
        QCOMPARE(tab->preview()->zoom(), 1.0);
        // The toggle still shows the original of the new image.
        tab->original_button()->click();
        QVERIFY(!grey(tab->preview()->pixmap().toImage()));
    }

    // A saved folder that cannot be read never keeps the tab from starting.
    void an_unreadable_saved_folder_shows_in_the_status_line()
    {
        fs::create_directories(root());
        // A plain file at the folder's path makes the path exist without being a folder.
        test::write_text(folder(), "a file where the folder was");
        auto* tab = open_on_folder();
        QCOMPARE(tab->status_line()->text(), "Not a folder: " + QString::fromStdString(folder().string()));
        QVERIFY(tab->preview()->pixmap().isNull());
        // Pointing it at a good folder works as ever.
        fs::remove(folder());
        make_images({"a.png"});
        tab->on_folder_changed();
        QCOMPARE(tab->status_line()->text(), QString("a.png (1/1)"));
    }

    void no_effects_show_the_original_without_a_job()
    {
        make_images({"a.png"});
        auto* tab = open_on_folder();
        // Taken after opening, so that only renders started by the update below would change the
        // count.
        const int started = tab->renders_started();
        tab->update_effect_preview();
        QVERIFY(!tab->preview()->busy());
        QCOMPARE(tab->renders_started(), started);
        QCOMPARE(tab->preview()->pixmap().size(), QSize(120, 90));
    }

    void a_value_change_renders_quick_then_full()
    {
        make_images({"a.png"}, 1200, 900);
        auto* tab = open_on_folder();
        tab->field(4)->setText("60");
        // A changed field only starts the timer; nothing is rendered until it fires 220 ms later
        // or update_effect_preview() is called.
        QVERIFY(tab->preview_timer().isActive());
        QCOMPARE(tab->preview_timer().interval(), 220);
        QVERIFY(!tab->preview()->busy());
        tab->update_effect_preview();
        QVERIFY(tab->preview()->busy());
        // The quick render shows the reduced copy at once, as large as the
        // full render that replaces it.
        QCOMPARE(tab->preview()->pixmap().size(), QSize(500, 375));
        const QSize quick = tab->preview()->picture_rect().size();
        QTRY_VERIFY_WITH_TIMEOUT(!tab->preview()->busy(), 20000);
        QCOMPARE(tab->preview()->pixmap().size(), QSize(1200, 900));
        // The picture has more pixels now but covers the same area, so the change from quick to
        // full does not make it jump.
        QCOMPARE(tab->preview()->picture_rect().size(), quick);

        // The toggle shows the original and back, keeping zoom and pan.
        wheel(tab->preview(), 120);
        // The zoom is no longer 1.0 after the notch, so a view that was reset by the toggle would
        // be noticed.
        const double zoom = tab->preview()->zoom();
        tab->original_button()->click();
        QVERIFY(tab->showing_original());
        QCOMPARE(tab->original_button()->text().trimmed(), QString("Show Preview"));
        QCOMPARE(tab->preview()->zoom(), zoom);
        tab->original_button()->click();
        QVERIFY(!tab->showing_original());
        QCOMPARE(tab->original_button()->text().trimmed(), QString("Show Original"));
        QTRY_VERIFY_WITH_TIMEOUT(!tab->preview()->busy(), 20000);
        QCOMPARE(tab->preview()->zoom(), zoom);
        // Loading another image resets the view.
        tab->load_preview();
        QCOMPARE(tab->preview()->zoom(), 1.0);
    }

    // Many changes while a large render runs: one render at a time, at most
    // one waiting, and only the newest result is ever shown.
    void stale_renders_are_dropped()
    {
        make_images({"big.png"}, 3000, 2000);
        auto* tab = open_on_folder();
        int most_queued = 0;
        for (int step = 1; step <= 30; ++step) {
            // Bloom goes up in steps of 3 and ends at 90, so each pass asks for a different
            // render.
            tab->slider(4)->setValue(step * 3);
            tab->update_effect_preview();
            most_queued = std::max(most_queued, tab->queued_renders());
            // Lets the event loop run briefly, so finished renders can report back and waiting
            // ones can start between the changes.
            QTest::qWait(5);
        }
        QVERIFY(most_queued <= 1);
        // All three must hold: a timer that is still active could start another render after the
        // current one ends and the queue is empty.
        QTRY_VERIFY_WITH_TIMEOUT(
            !tab->preview_timer().isActive() && !tab->preview_rendering() && tab->queued_renders() == 0, 60000);
        QTRY_VERIFY(!tab->preview()->busy());
        // Fewer renders than changes means that values overtaken by newer ones were never
        // rendered.
        QVERIFY2(tab->renders_started() < 30, qPrintable(QString::number(tab->renders_started())));
        // What is shown is the render of the last values.
        const QImage expected = apply_effects_to_image(read_rgb_image(folder() / "big.png"), tab->settings_values())
                                    .convertToFormat(QImage::Format_RGB32);
        QCOMPARE(tab->preview()->pixmap().toImage().convertToFormat(QImage::Format_RGB32), expected);
    }

    void test_render_writes_the_unlisted_test_image()
    {
        make_images({"a.png", "b.png"});
        auto* tab = open_on_folder();
        tab->field(3)->setText("10");
        wheel(tab->preview(), 120);
        tab->test_button()->click();
        const fs::path test_image = folder() / "EFFECT-TEST.png";
        // The file is there as soon as the click returns; the test render is not waited for as the
        // preview renders are.
        QVERIFY(fs::exists(test_image));
        QCOMPARE(tab->status_line()->text(), "Test complete: " + QString::fromStdString(test_image.string()));
        QCOMPARE(tab->findChild<ResultLine*>()->open_url(),
                 QUrl::fromLocalFile(QString::fromStdString(test_image.string())));
        QVERIFY(tab->preview()->zoom() > 1.0);
        // Lists the folder again. The test image lies in it by now, yet the count stays at 2.
        tab->on_folder_changed();
        QCOMPARE(tab->images().size(), std::size_t(2));
    }

    void batch_scopes_and_results_data()
    {
        QTest::addColumn<int>("images");
        QTest::addColumn<bool>("folder_scope");
        QTest::addColumn<bool>("names_the_file");
        QTest::newRow("image") << 3 << false << true;
        QTest::newRow("folder") << 3 << true << false;
        // What decides the message is the number of images, not the button: a folder run over one
        // image names the file just as a single-image run does.
        QTest::newRow("folder of one") << 1 << true << true;
    }
    void batch_scopes_and_results()
    {
        QFETCH(int, images);
        QFETCH(bool, folder_scope);
        QFETCH(bool, names_the_file);
        QStringList names;
        for (int i = 0; i < images; ++i) {
            names << QString("img%1.png").arg(i);
        }
        make_images(names);
        auto* tab = open_on_folder();
        tab->field(0)->setText("30");
        QPushButton* button = folder_scope ? tab->process_folder_button() : tab->process_image_button();
        QPushButton* other = folder_scope ? tab->process_image_button() : tab->process_folder_button();
        button->click();
        // Checked before the event loop runs: the button that started the job now stops it, and
        // the other one is locked so that no second run can start.
        QCOMPARE(button->text().trimmed(), QString("Stop"));
        QVERIFY(!other->isEnabled());
        QVERIFY(host_->busy());
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_panel()->running(), 30000);
        const fs::path out = folder() / "Effect applied";
        const QString expected = names_the_file
                                     ? "PROCESS COMPLETE: " + QString::fromStdString((out / "img0.png").string())
                                     : QString("PROCESS COMPLETE");
        QCOMPARE(tab->status_line()->text(), expected);
        QCOMPARE(tab->progress_bar()->value(), 100);
        QCOMPARE(button->text().trimmed(), folder_scope ? QString("Process Folder") : QString("Process Image"));
        QVERIFY(other->isEnabled());
        int written = 0;
        for (const auto& entry : fs::directory_iterator(out)) {
            (void)entry;
            ++written;
        }
        // The single-image run writes one file even though the folder holds three.
        QCOMPARE(written, folder_scope ? images : 1);
        // The whole list is compared, so busy must be switched on once and off once, in that
        // order.
        QCOMPARE(host_->calls(), QStringList({"busy on", "busy off"}));
        // What was made and where: the file of a one-image run, else the folder.
        auto* result = tab->findChild<ResultLine*>();
        QVERIFY(result->isVisibleTo(tab));
        const QString shown_out = QString::fromStdString(out.string());
        QCOMPARE(result->text_label()->text(), names_the_file
                                                   ? "Saved img0.png in " + shown_out
                                                   : QString("Saved %1 files in %2").arg(images).arg(shown_out));
        QCOMPARE(result->open_url(),
                 QUrl::fromLocalFile(names_the_file ? QString::fromStdString((out / "img0.png").string()) : shown_out));
    }

    void stop_removes_the_runs_files()
    {
        QStringList names;
        for (int i = 0; i < 24; ++i) {
            // Padded to two digits, giving img00.png to img23.png, so the order by name is also
            // the order by number.
            names << QString("img%1.png").arg(i, 2, 10, QChar('0'));
        }
        // Enough images and work that the run is still going once the first progress shows; the
        // check before the stop makes sure of it.
        make_images(names, 600, 400);
        auto* tab = open_on_folder();
        tab->field(4)->setText("80");
        tab->process_folder_button()->click();
        // Some files are written before the stop.
        QTRY_VERIFY_WITH_TIMEOUT(tab->progress_bar()->value() > 0, 30000);
        QVERIFY(tab->job_panel()->running());
        tab->process_folder_button()->click();  // Stop
        // A stop is only a request: the status line says so at once, while the job ends later and
        // then reports what it removed.
        QCOMPARE(tab->status_line()->text(), QString("Stop requested."));
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_panel()->running(), 30000);
        QCOMPARE(tab->status_line()->text(), "Stopped; the images this run had written to " +
                                                 QString::fromStdString((folder() / "Effect applied").string()) +
                                                 " were removed.");
        QCOMPARE(tab->progress_bar()->value(), 0);
        QVERIFY(!tab->findChild<ResultLine*>()->isVisibleTo(tab));
        // The output folder goes as well, not just the images in it.
        QVERIFY(!fs::exists(folder() / "Effect applied"));
    }

    // The page area of a 1280 x 900 window: the status line, the result line
    // and the progress bar are in view whole, with no scrolling.
    void status_and_progress_stay_in_view_at_the_smallest_window()
    {
        auto& application = static_cast<QApplication&>(*QCoreApplication::instance());
        // The theme applies to the whole application, so the style sheet and palette are put back
        // at the end for the tests that follow.
        apply_theme(application);
        make_images({"a.png", "b.png"});
        auto* tab = open_on_folder();
        host_->resize(1280, 900 - 45 - 34);
        host_->show();
        tab->process_image_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!tab->job_panel()->running(), 30000);
        QTest::qWait(50);
        for (QWidget* widget :
             std::initializer_list<QWidget*>{tab->status_line(), tab->findChild<ResultLine*>(), tab->progress_bar()}) {
            QVERIFY(widget->isVisible());
            // A part clipped by a parent, as in a scrolled area, is missing from the visible
            // region, so equality means the widget is in view whole.
            QCOMPARE(widget->visibleRegion().boundingRect(), widget->rect());
            // A widget's own geometry is relative to its direct parent, so the position is mapped
            // to the host before it is compared with the host's area.
            const QRect in_host(widget->mapTo(host_.get(), QPoint(0, 0)), widget->size());
            QVERIFY2(host_->rect().contains(in_host), qPrintable(widget->metaObject()->className()));
        }
        application.setStyleSheet(QString());
        application.setPalette(QPalette());
    }

    void stop_with_an_empty_folder_says_so()
    {
        fs::create_directories(folder());
        auto* tab = open_on_folder();
        tab->process_folder_button()->click();
        // With nothing to process no job is started; the click answers in the status line right
        // away.
        QCOMPARE(tab->status_line()->text(), QString("No images found."));
        QVERIFY(!tab->job_panel()->running());
        QCOMPARE(tab->preview()->empty_text(), QString("No images found."));
    }

    void unreadable_image_reports_and_navigation_goes_on()
    {
        make_images({"a.png", "c.png"});
        // The name makes it count as an image, but its content cannot be decoded. It keeps its
        // place in the list, which is why c.png is still 3 of 3.
        test::write_text(folder() / "b.png", "not a picture");
        host_->settings().set("image_effect", "current_image_name", "b.png");
        auto* tab = open_on_folder();
        QVERIFY(tab->status_line()->text().startsWith("Could not load b.png: "));
        QCOMPARE(tab->preview()->empty_text(), QString("Could not load image."));
        tab->next_button()->click();
        QCOMPARE(tab->status_line()->text(), QString("c.png (3/3)"));
    }

    void zoom_limits_and_pan()
    {
        make_images({"a.png"});
        auto* tab = open_on_folder();
        ZoomImagePreview* preview = tab->preview();
        // Twenty notches are more than either limit needs, so the zoom has to stop at exactly 3.0
        // and then 0.2.
        for (int i = 0; i < 20; ++i) {
            wheel(preview, 120);
        }
        QCOMPARE(preview->zoom(), 3.0);
        for (int i = 0; i < 20; ++i) {
            wheel(preview, -120);
        }
        QCOMPARE(preview->zoom(), 0.2);
        const QRect before = preview->picture_rect();
        QTest::mousePress(preview, Qt::LeftButton, {}, QPoint(100, 100));
        QTest::mouseMove(preview, QPoint(130, 80));
        QTest::mouseRelease(preview, Qt::LeftButton, {}, QPoint(130, 80));
        // The drag from (100, 100) to (130, 80) moves the picture by the same (30, -20) in widget
        // pixels, even at zoom 0.2; the offset is not scaled.
        QCOMPARE(preview->offset(), QPoint(30, -20));
        QCOMPARE(preview->picture_rect().topLeft(), before.topLeft() + QPoint(30, -20));
        // A new picture without reset keeps the view; with it, not.
        preview->set_pixmap(QPixmap(50, 50));
        QCOMPARE(preview->zoom(), 0.2);
        preview->set_pixmap(QPixmap(50, 50), true);
        QCOMPARE(preview->zoom(), 1.0);
        QCOMPARE(preview->offset(), QPoint(0, 0));
    }

    void tiny_previews_draw_at_least_one_pixel()
    {
        ZoomImagePreview preview;
        preview.resize(4, 640);
        preview.set_pixmap(QPixmap(2, 1));
        for (int i = 0; i < 20; ++i) {
            wheel(&preview, -120);
        }
        // At zoom 0.2 the 2 x 1 picture would be 0.4 x 0.2 pixels, so each side is raised to 1.
        QCOMPARE(preview.picture_rect().size(), QSize(1, 1));
    }

    // Fitted to the widget but never past 100 % of the image, unless the
    // user zooms in.
    void pictures_are_never_enlarged_but_by_zoom_data()
    {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<QSize>("natural");  // what a reduced copy stands for
        QTest::addColumn<int>("wheel_steps");
        QTest::addColumn<QSize>("drawn");
        QTest::newRow("small picture at its size") << QSize(40, 20) << QSize() << 0 << QSize(40, 20);
        // One notch in draws the picture 1.15 times as large: 40 x 20 becomes 46 x 23.
        QTest::newRow("small picture zoomed in") << QSize(40, 20) << QSize() << 1 << QSize(46, 23);
        QTest::newRow("small picture zoomed out") << QSize(40, 20) << QSize() << -1 << QSize(34, 17);
        // The widget is 400 wide, so 800 x 400 is halved to 400 x 200.
        QTest::newRow("large picture fitted") << QSize(800, 400) << QSize() << 0 << QSize(400, 200);
        QTest::newRow("reduced copy of a large one") << QSize(100, 50) << QSize(800, 400) << 0 << QSize(400, 200);
        // The limit is the natural size, not the copy's own: the 100 x 50 copy may be drawn at 200
        // x 100, though the widget has room for more.
        QTest::newRow("reduced copy of a small one") << QSize(100, 50) << QSize(200, 100) << 0 << QSize(200, 100);
    }
    void pictures_are_never_enlarged_but_by_zoom()
    {
        QFETCH(QSize, picture);
        QFETCH(QSize, natural);
        QFETCH(int, wheel_steps);
        QFETCH(QSize, drawn);
        ZoomImagePreview preview;
        preview.resize(400, 640);
        // An empty QSize means that the picture stands for itself and its own size is the limit.
        preview.set_pixmap(QPixmap(picture), true, natural);
        for (int i = 0; i < std::abs(wheel_steps); ++i) {
            wheel(&preview, wheel_steps > 0 ? 120 : -120);
        }
        QCOMPARE(preview.picture_rect().size(), drawn);
    }

    void spinner_turns_once_in_twelve_ticks()
    {
        ZoomImagePreview preview;
        QVERIFY(!preview.spinner_timer().isActive());
        preview.set_busy(true);
        QVERIFY(preview.spinner_timer().isActive());
        QCOMPARE(preview.spinner_timer().interval(), 80);
        // At 30 degrees per 80 ms tick, 90 degrees take three ticks, about a quarter of a second;
        // the limit leaves room for a slow machine.
        QTRY_VERIFY_WITH_TIMEOUT(preview.spinner_angle() >= 90, 2000);
        preview.set_busy(false);
        QVERIFY(!preview.spinner_timer().isActive());
        const int stopped = preview.spinner_angle();
        // Longer than two tick intervals, so a timer that kept running would have changed the
        // angle.
        QTest::qWait(200);
        QCOMPARE(preview.spinner_angle(), stopped);
        // Twelve ticks of 30 degrees make a full turn.
        preview.set_busy(true);
        // The event loop does not run during these calls, so the timer adds no tick of its own.
        // Starting again goes on from the old angle: from 90, twelve steps lead to 450, which is
        // 90 again.
        for (int i = 0; i < 12; ++i) {
            preview.advance_spinner();
        }
        preview.set_busy(false);
        QCOMPARE(preview.spinner_angle() % 360, stopped);
    }

    // With the theme, the window's default width shows every button's whole
    // text and every effect label whole (wrapped where it must).
    void controls_show_whole_texts_at_the_default_width()
    {
        auto& application = static_cast<QApplication&>(*QCoreApplication::instance());
        apply_theme(application);
        host_->resize(1280, 900);
        auto* tab = host_->open<ImageEffectTab>();
        host_->show();
        QTest::qWait(50);
        for (QPushButton* button : {tab->previous_button(), tab->next_button(), tab->test_button(),
                                    tab->original_button(), tab->process_image_button(), tab->process_folder_button(),
                                    tab->save_preset_button(), tab->delete_preset_button()}) {
            // The size hint includes the text with its margins, so a narrower button would cut the
            // text off.
            QVERIFY2(button->width() >= button->sizeHint().width(), qPrintable(button->text()));
            QVERIFY(button->geometry().right() < tab->width());
        }
        for (int i = 0; i < 5; ++i) {
            const QLabel* label = tab->field_label(i);
            QVERIFY2(label->height() >= label->heightForWidth(label->width()), qPrintable(label->text()));
            // Wrapping breaks lines between words only, so a single word wider than the label
            // would be cut even when the height is enough.
            for (const QString& word : label->text().split(' ')) {
                QVERIFY2(label->fontMetrics().horizontalAdvance(word) <= label->width(), qPrintable(word));
            }
        }
        application.setStyleSheet(QString());
        application.setPalette(QPalette());
    }

    void organizer_image_becomes_current()
    {
        make_images({"a.png", "b.png", "c.png"});
        auto* tab = host_->open<ImageEffectTab>();
        // No folder is stored here. The tab takes it from the image's path and lists all of it,
        // hence 3 of 3.
        tab->load_organizer_image(QString::fromStdString((folder() / "c.png").string()));
        QCOMPARE(tab->status_line()->text(), QString("c.png (3/3)"));
        // A path to a file that does not exist leaves the current image and the status line as
        // they were.
        tab->load_organizer_image(QString::fromStdString((folder() / "none.png").string()));
        QCOMPARE(tab->status_line()->text(), QString("c.png (3/3)"));
    }

    // Pictures for people to look at: QMR_SCREENSHOT_DIR=folder.
    void screenshots()
    {
        if (qEnvironmentVariable("QMR_SCREENSHOT_DIR").isEmpty()) {
            QSKIP("QMR_SCREENSHOT_DIR is not set");
        }
        // Large enough that the render is still under way after the 250 ms wait, so the pending
        // state can be captured.
        make_images({"sunset.png", "z.png"}, 6000, 4000);
        auto* tab = open_on_folder();
        host_->show();
        tab->field(0)->setText("35");
        tab->field(4)->setText("70");
        tab->update_effect_preview();
        QTest::qWait(250);
        QVERIFY(tab->preview()->busy());
        screenshot("image_effect_pending.png");
        QTRY_VERIFY_WITH_TIMEOUT(!tab->preview()->busy(), 30000);
        wheel(tab->preview(), 120);
        wheel(tab->preview(), 120);
        wheel(tab->preview(), 120);
        QTest::mousePress(tab->preview(), Qt::LeftButton, {}, QPoint(400, 300));
        QTest::mouseMove(tab->preview(), QPoint(250, 380));
        QTest::mouseRelease(tab->preview(), Qt::LeftButton, {}, QPoint(250, 380));
        QTest::qWait(100);
        screenshot("image_effect_zoomed.png");
    }
};

}  // namespace qmr

// The include of the .moc file has to stay below: the class uses Q_OBJECT inside a .cpp file, so
// its generated meta-object code must be compiled in here or the program does not link.
QMR_UI_TEST_MAIN(qmr::ImageEffectTabTest)
#include "image_effect_tab_test.moc"
