/*
 * Drives the settings tab through a test host and checks what reaches four places: the settings
 * file, the overlays folder, the log and result line, and the pixels of the brand preview. Text is
 * put into the fields by code, brands are made by clicking the button or by calling
 * create_new_brand directly, and the overwrite question is answered by a lambda instead of a
 * dialog. A new host is built before a test and dropped after it, while the recorded questions and
 * the prepared answer live in the test object and are reset by hand. Tests that need a file in
 * place beforehand write it before the step that reads it.
 */
#include <filesystem>
#include <memory>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "core/config/paths.h"
#include "core/config/resources.h"
#include "core/config/settings.h"
#include "engines/encode_brand/brand_kit_files.h"
#include "tab_test_host.h"
#include "temp_root.h"
#include "ui/tabs/settings/settings_tab.h"
#include "ui/widgets/result_line.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/widgets.h"
#include "ui_test_main.h"

namespace qmr {

namespace fs = std::filesystem;

class SettingsTabTest : public QObject {
    Q_OBJECT

private:
    // Rebuilt in init and dropped in cleanup, so a tab pointer from make_tab is good for one test.
    std::unique_ptr<test::TabTestHost> host_;
    QStringList questions_;
    // What the overwrite question returns. The lambda in make_tab reads it when asked, so a test
    // may change it after the tab is built.
    bool answer_ = true;

    SettingsTab* make_tab()
    {
        auto* tab = host_->open<SettingsTab>();
        // Captures this rather than a copy of the answer. Each question is kept as "title | text",
        // which lets a test check both the wording and how often it was asked.
        tab->ask_overwrite = [this](const QString& title, const QString& text) {
            questions_ << title + " | " + text;
            return answer_;
        };
        return tab;
    }
    QString picture(const QString& name, QSize size, QColor colour)
    {
        QImage image(size, QImage::Format_ARGB32);
        image.fill(colour);
        const QString path = host_->path(name);
        image.save(path, "PNG");
        return path;
    }
    fs::path overlays() const { return ResourceLocator().overlays_dir(); }
    // Parses the file on disk, so a check through it proves that the value was written and not
    // merely held in memory.
    Json saved() { return parse_json_text(test::read_text(layout().SETTINGS_PATH)); }
    QString log_text(SettingsTab& tab) { return tab.log_panel()->toPlainText(); }

private slots:
    void cleanup() { host_.reset(); }
    // Qt Test runs the slots on one object, so members changed by an earlier test have to be put
    // back here.
    void init()
    {
        host_ = std::make_unique<test::TabTestHost>();
        questions_.clear();
        answer_ = true;
    }

    // The first row needs two steps: dropping the spaces and the mark leaves "--MyBrand_", and
    // taking separators off both ends leaves "MyBrand". A name of separators alone ends up empty,
    // which the create button treats as no name.
    void safe_brand_names_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("safe");
        QTest::newRow("spaces and marks") << "  --My Brand!_  "
                                          << "MyBrand";
        QTest::newRow("only separators") << "___"
                                         << "";
        QTest::newRow("inner separators kept") << "a-b_c"
                                               << "a-b_c";
        QTest::newRow("any script") << QString::fromUtf8("Café_Ørsted-7") << QString::fromUtf8("Café_Ørsted-7");
        QTest::newRow("path parts removed") << "../etc/passwd"
                                            << "etcpasswd";
    }
    void safe_brand_names()
    {
        QFETCH(QString, text);
        QFETCH(QString, safe);
        QCOMPARE(safe_brand_name(text), safe);
    }

    void version_line_names_windows_only_there_data()
    {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QString>("line");
        QTest::newRow("windows") << true
                                 << "Version 0.9.1 BETA - Windows only. macOS and Linux versions are planned later.";
        QTest::newRow("elsewhere") << false << "Version 0.9.1 BETA";
    }
    void version_line_names_windows_only_there()
    {
        QFETCH(bool, windows);
        QFETCH(QString, line);
        QCOMPARE(version_line(windows), line);
    }

    void the_tab_shows_the_version_line_of_its_system()
    {
        // The expected text depends on the system the test is built for, while the test above
        // reaches both wordings by passing the flag itself.
        SettingsTab* tab = make_tab();
#ifdef _WIN32
        QVERIFY(tab->version_label()->text().contains("Windows only"));
#else
        QCOMPARE(tab->version_label()->text(), QString("Version 0.9.1 BETA"));
#endif
    }

    void png_check_looks_at_existence_and_extension()
    {
        // The upper-case extension is deliberate: the check has to ignore case. The JPEG below
        // does exist, so it is refused for its extension, and missing.png is refused although its
        // extension fits.
        const QString png = picture("a.PNG", {4, 4}, Qt::red);
        QVERIFY(is_valid_png(png));
        const QString jpg = host_->path("a.jpg");
        QImage(4, 4, QImage::Format_RGB32).save(jpg);
        QVERIFY(!is_valid_png(jpg));
        QVERIFY(!is_valid_png(host_->path("missing.png")));
        QVERIFY(!is_valid_png(""));
    }

    void building_writes_only_the_selected_brand()
    {
        // The settings must be on disk before make_tab, because the tab fills its fields while it
        // is built.
        ensure_resource_dirs();
        test::write_text(layout().SETTINGS_PATH,
                         R"({"settings": {"comfyui_root": "/c", "selected_brand": "nosuch"}, "talk": {"a": 1}})");
        auto tab = make_tab();
        QCOMPARE(tab->comfyui_root()->text(), QString("/c"));
        QCOMPARE(tab->api_url()->text(), QString("http://127.0.0.1:8188"));
        // The stored brand "nosuch" has no kit, so the list falls back to the built-in one, and
        // the next check shows that this choice is written back to the file.
        QCOMPARE(tab->brand_list()->currentText(), QString("larkmoor"));
        QVERIFY(saved()["settings"]["selected_brand"] == Json("larkmoor"));
        QVERIFY(!tab->create_button()->isEnabled());
    }

    void emptying_the_url_stores_the_default()
    {
        auto tab = make_tab();
        // The file is read straight after setText with no event loop in between, so the tab has to
        // store the trimmed address at once.
        tab->api_url()->setText("  http://10.0.0.5:9000  ");
        QVERIFY(saved()["settings"]["comfyui_api_url"] == Json("http://10.0.0.5:9000"));
        tab->api_url()->clear();
        QVERIFY(saved()["settings"]["comfyui_api_url"] == Json("http://127.0.0.1:8188"));
        // The default goes to the file but not into the field; filling it in would get in the way
        // of someone who clears the field to type a new address.
        QCOMPARE(tab->api_url()->text(), QString());
    }

    void create_button_needs_a_name_and_a_png()
    {
        auto tab = make_tab();
        tab->brand_name()->setText("Acme");
        QVERIFY(!tab->create_button()->isEnabled());
        tab->logo_picker()->setText(host_->path("missing.png"));
        QVERIFY(!tab->create_button()->isEnabled());
        // One usable picture is enough, even though the logo field still names a missing file. The
        // path is wrapped in quotes, which the picker has to strip.
        tab->watermark_picker()->setText("\"" + picture("w.png", {100, 20}, Qt::white) + "\"");
        QVERIFY(tab->create_button()->isEnabled());
        tab->brand_name()->setText("___");
        QVERIFY(!tab->create_button()->isEnabled());
    }

    void a_watermark_only_kit_shows_only_its_watermark()
    {
        auto tab = make_tab();
        // A file without a brand prefix, there to show that the preview does not fall back to it
        // when the kit has no logo.
        test::write_text(overlays() / "overlogo.png", "generic logo that this tab never shows");
        tab->brand_name()->setText("Acme");
        tab->watermark_picker()->setText(picture("w.png", {200, 100}, Qt::white));
        QTest::mouseClick(tab->create_button(), Qt::LeftButton);
        QVERIFY(fs::exists(overlays() / "Acme_watermark.png"));
        QVERIFY(!fs::exists(overlays() / "Acme_overlogo.png"));
        QVERIFY(log_text(*tab).contains("Imported watermark: Acme_watermark.png\nBrand created: Acme"));
        QCOMPARE(tab->result_line()->text_label()->text(),
                 "Saved Acme_watermark.png in " + QString::fromStdString(overlays().string()));
        // With one saved file the link opens that file; the test with two pictures expects the
        // folder instead.
        QCOMPARE(tab->result_line()->open_url(),
                 QUrl::fromLocalFile(QString::fromStdString((overlays() / "Acme_watermark.png").string())));
        QCOMPARE(tab->brand_list()->currentText(), QString("Acme"));
        // A successful import empties the name field and the stored picture path, ready for the
        // next brand.
        QCOMPARE(tab->brand_name()->text(), QString());
        QVERIFY(saved()["settings"]["watermark_path"] == Json(""));
        QVERIFY(saved()["settings"]["selected_brand"] == Json("Acme"));
        const QImage shown = tab->preview()->pixmap().toImage();
        QCOMPARE(shown.size(), QSize(600, 400));
        QCOMPARE(shown.pixelColor(300, 200), QColor("#07101e"));  // no logo in the middle
        QCOMPARE(shown.pixelColor(550, 370), QColor(Qt::white));  // 80 x 40 at 510, 350
        // The 200 x 100 picture is scaled by 0.4 to 80 x 40. Stretched to the full 90 px it would
        // start at x 500 and cover this pixel.
        QCOMPARE(shown.pixelColor(505, 370), QColor("#07101e"));
        QCOMPARE(shown.pixelColor(0, 0), QColor("#12305d"));  // the frame
    }

    // The page area of a 1280 x 900 window: after a kit with both pictures
    // is made, its log line and the result line are in view without
    // scrolling.
    void a_new_kit_is_reported_in_view_at_the_smallest_window()
    {
        auto& application = static_cast<QApplication&>(*QCoreApplication::instance());
        apply_theme(application);
        auto tab = make_tab();
        // Leaves 821 px of height for the page.
        host_->resize(1280, 900 - 45 - 34);
        host_->show();
        tab->brand_name()->setText("Acme");
        tab->logo_picker()->setText(picture("l.png", {635, 109}, Qt::red));
        tab->watermark_picker()->setText(picture("w.png", {100, 20}, Qt::white));
        QTest::mouseClick(tab->create_button(), Qt::LeftButton);
        QVERIFY(log_text(*tab).endsWith("Brand created: Acme"));
        QCOMPARE(tab->result_line()->text_label()->text(),
                 "Saved 2 files in " + QString::fromStdString(overlays().string()));
        QCOMPARE(tab->result_line()->open_url(), QUrl::fromLocalFile(QString::fromStdString(overlays().string())));
        // Runs the event loop so that layout and showing are finished before positions are
        // measured.
        QTest::qWait(50);
        for (QWidget* widget : std::initializer_list<QWidget*>{tab->log_panel(), tab->result_line()}) {
            QVERIFY(widget->isVisible());
            // The visible region shrinks when a parent clips the widget, so equality with the full
            // rect means no part is scrolled out of view.
            QCOMPARE(widget->visibleRegion().boundingRect(), widget->rect());
            const QRect in_host(widget->mapTo(host_.get(), QPoint(0, 0)), widget->size());
            QVERIFY(host_->rect().contains(in_host));
        }
        // The application object outlives this test, so its style sheet and palette are cleared
        // for the tests that follow.
        application.setStyleSheet(QString());
        application.setPalette(QPalette());
    }

    void preview_places_logo_and_watermark()
    {
        auto tab = make_tab();
        // Both sides of the logo scale by 0.45, from 1000 x 400 to 450 x 180. Centred in 600 x 400
        // that gives x (600 - 450) / 2 = 75 and y (400 - 180) / 2 = 110.
        tab->preview()->show_brand(picture("l.png", {1000, 400}, Qt::red), picture("w.png", {200, 100}, Qt::green));
        const QImage shown = tab->preview()->pixmap().toImage();
        // The logo fits 450 x 180 at 75, 110.
        QCOMPARE(shown.pixelColor(76, 111), QColor(Qt::red));
        QCOMPARE(shown.pixelColor(523, 288), QColor(Qt::red));
        QCOMPARE(shown.pixelColor(74, 111), QColor("#07101e"));
        QCOMPARE(shown.pixelColor(76, 109), QColor("#07101e"));
        // The watermark fits 90 x 40: 80 x 40 with its corner 10 px inside.
        QCOMPARE(shown.pixelColor(589, 389), QColor(Qt::green));
        // The watermark covers x 510 to 589, so 590 is the first column of the margin.
        QCOMPARE(shown.pixelColor(590, 389), QColor("#07101e"));
        QCOMPARE(shown.pixelColor(510, 350), QColor(Qt::green));
        QCOMPARE(tab->preview()->size(), QSize(600, 400));
        tab->preview()->show_brand(host_->path("gone.png"), "");  // unreadable: empty places
        QCOMPARE(tab->preview()->pixmap().toImage().pixelColor(300, 200), QColor("#07101e"));
    }

    void declining_an_overwrite_still_imports_the_new_watermark()
    {
        auto tab = make_tab();
        fs::create_directories(overlays());
        test::write_text(overlays() / "Acme_overlogo.png", "old logo");
        answer_ = false;
        tab->brand_name()->setText("Acme");
        tab->logo_picker()->setText(picture("l.png", {100, 40}, Qt::red));
        tab->watermark_picker()->setText(picture("w.png", {100, 20}, Qt::white));
        tab->create_new_brand();
        // One question for two pictures: Acme_watermark.png does not exist yet, so it is imported
        // without asking. That import is also why the brand still counts as created.
        QCOMPARE(questions_, QStringList{"Overwrite brand image? | Acme_overlogo.png already exists. Overwrite it?"});
        QCOMPARE(test::read_text(overlays() / "Acme_overlogo.png"), std::string("old logo"));
        QVERIFY(fs::exists(overlays() / "Acme_watermark.png"));
        QVERIFY(log_text(*tab).contains("Skipped existing Acme_overlogo.png."));
        QVERIFY(log_text(*tab).contains("Brand created: Acme"));
    }

    // When the sole picture is declined nothing is created and the name stays, so the second call
    // can succeed with the same fields once the answer is yes.
    void nothing_imported_keeps_the_fields()
    {
        auto tab = make_tab();
        fs::create_directories(overlays());
        test::write_text(overlays() / "Acme_overlogo.png", "old logo");
        answer_ = false;
        tab->brand_name()->setText("Acme");
        tab->logo_picker()->setText(picture("l.png", {100, 40}, Qt::red));
        tab->create_new_brand();
        QVERIFY(!log_text(*tab).contains("Brand created"));
        QCOMPARE(tab->brand_name()->text(), QString("Acme"));
        answer_ = true;
        tab->create_new_brand();
        QVERIFY(log_text(*tab).contains("Imported logo: Acme_overlogo.png"));
        // The old file was plain text, which reads as an empty image, so a size of 100 x 40 proves
        // that it was replaced.
        QCOMPARE(png_size_of(overlays() / "Acme_overlogo.png"), QSize(100, 40));
    }

    void a_name_is_required()
    {
        auto tab = make_tab();
        // Called directly, because the button is disabled while the name is empty.
        tab->create_new_brand();
        QCOMPARE(log_text(*tab), QString("Enter a brand name first."));
    }

    void the_built_in_kit_is_always_offered()
    {
        auto tab = make_tab();
        QCOMPARE(tab->brand_list()->count(), 1);
        QCOMPARE(tab->brand_list()->itemText(0), QString("larkmoor"));
        // With no picture on disk for the kit, the middle of the preview keeps its background
        // colour.
        QCOMPARE(tab->preview()->pixmap().toImage().pixelColor(300, 200), QColor("#07101e"));
    }

private:
    // An unreadable file gives a null image, whose size is 0 x 0.
    static QSize png_size_of(const fs::path& path) { return QImage(QString::fromStdString(path.string())).size(); }
};

}  // namespace qmr

// The class with Q_OBJECT is defined in a .cpp, so the moc output has to be included at the end of
// the same file.
QMR_UI_TEST_MAIN(qmr::SettingsTabTest)
#include "settings_tab_test.moc"
