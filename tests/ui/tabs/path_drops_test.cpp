// Every tab whose job takes a file or a folder takes it dropped anywhere on
// the tab, into its path field, as typing it would; the wrong kind, and a
// drop while a run has locked the field, change nothing.

#include <filesystem>
#include <functional>
#include <memory>

#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QTest>

#include "drop_events.h"
#include "engines/interpolate/interpolate.h"
#include "engines/jobs/jobs.h"
#include "engines/media/process.h"
#include "tab_test_host.h"
#include "ui/tabs/cropper/cropper_tab.h"
#include "ui/tabs/duplicate_speed_up/duplicate_speed_up_tab.h"
#include "ui/tabs/encode_brand/encode_brand_tab.h"
#include "ui/tabs/encode_merge/encode_merge_tab.h"
#include "ui/tabs/image_effect/image_effect_tab.h"
#include "ui/tabs/interpolate/interpolate_tab.h"
#include "ui/tabs/trim_clip/trim_clip_tab.h"
#include "ui/widgets/widgets.h"
#include "ui_test_main.h"

namespace qmr {

namespace fs = std::filesystem;

// Opens a tab on the host and names the field that a drop fills.
using OpenTab = std::function<PathPicker*(test::TabTestHost& host)>;

}  // namespace qmr

Q_DECLARE_METATYPE(qmr::OpenTab)

namespace qmr {
namespace {

template <typename Tab, typename Field>
OpenTab opener(Field field)
{
    return [field](test::TabTestHost& host) { return (host.open<Tab>()->*field)(); };
}

}  // namespace

class PathDropsTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { wait_for_running_jobs(std::chrono::seconds(10)); }

    void a_tab_takes_the_path_its_job_needs_data()
    {
        QTest::addColumn<OpenTab>("open");
        QTest::addColumn<bool>("takes_folder");
        QTest::newRow("Cropper") << opener<CropperTab>(&CropperTab::folder) << true;
        QTest::newRow("Duplicate Speed Up") << opener<DuplicateSpeedUpTab>(&DuplicateSpeedUpTab::folder_picker) << true;
        QTest::newRow("Encode Brand") << opener<EncodeBrandTab>(&EncodeBrandTab::video_picker) << false;
        QTest::newRow("Encode Merge") << opener<EncodeMergeTab>(&EncodeMergeTab::source_picker) << true;
        QTest::newRow("Image Effect") << opener<ImageEffectTab>(&ImageEffectTab::folder) << true;
        QTest::newRow("Interpolate, one video") << opener<InterpolateTab>(&InterpolateTab::path_picker) << false;
        QTest::newRow("Interpolate, a folder") << OpenTab([](test::TabTestHost& host) {
            InterpolateTab* tab = host.open<InterpolateTab>();
            tab->source_type()->setCurrentText(MODE_FOLDER);
            return tab->path_picker();
        }) << true;
        QTest::newRow("Trim Clip") << opener<TrimClipTab>(&TrimClipTab::video_picker) << false;
    }
    void a_tab_takes_the_path_its_job_needs()
    {
        QFETCH(OpenTab, open);
        QFETCH(bool, takes_folder);
        test::TabTestHost host;
        const fs::path root(host.root().toStdString());
        const fs::path folder = root / "renders of today";
        fs::create_directories(folder);
        const fs::path video = folder / "walk.mp4";
        run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", 0.3,
                                 "-pix_fmt", "yuv420p", video}));
        PathPicker* field = open(host);
        QWidget* tab = host.tab();
        const QString wanted = QString::fromStdString((takes_folder ? folder : video).string());
        const QString other = QString::fromStdString((takes_folder ? video : folder).string());
        // Where a user lets go: over whatever is in the middle of the tab.
        QWidget* over = tab->childAt(tab->rect().center());
        over = over ? over : tab;

        QVERIFY(!test::drop_path(over, other));
        QCOMPARE(field->text(), QString());
        // While a run holds the busy lock the field is locked, and so is
        // the drop.
        field->edit->setEnabled(false);
        QVERIFY(!test::drop_path(over, wanted));
        QCOMPARE(field->text(), QString());
        field->edit->setEnabled(true);
        QVERIFY(test::drop_path(over, wanted));
        QCOMPARE(field->text(), QDir::toNativeSeparators(wanted));
    }
};

}  // namespace qmr

QMR_UI_TEST_MAIN(qmr::PathDropsTest)
#include "path_drops_test.moc"
