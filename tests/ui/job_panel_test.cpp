#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "engines/base/qt_paths.h"
#include "engines/jobs/jobs.h"
#include "tab_test_host.h"
#include "temp_root.h"
#include "ui/widgets/job_panel.h"
#include "ui/widgets/result_line.h"
#include "ui/widgets/widgets.h"
#include "ui_test_main.h"

// Lets FailureShown travel in a QVariant, which addColumn and QFETCH need for the data table
// below. The macro has to stand at global scope with the qualified name.
Q_DECLARE_METATYPE(qmr::FailureShown)

namespace qmr {

using namespace std::chrono_literals;

namespace {

// A tab holding a field and a job panel, as a tool tab would.
class PanelTab : public QWidget {
public:
    // The field stands for a tool tab's inputs: the tests look only at whether the busy lock
    // disables it.
    PanelTab(JobPanelSetup setup)
    {
        // Passing this as the layout's parent installs the layout on the tab, which tab->layout()
        // relies on later.
        auto* column = new QVBoxLayout(this);
        field = new QLineEdit(this);
        column->addWidget(field);
        panel = new JobPanel(std::move(setup), this);
        column->addWidget(panel, 1);
    }
    QLineEdit* field;
    JobPanel* panel;
};

// Runs until stopped, then ends as a stopped ffmpeg run does.
void wait_for_stop(const JobContext& context)
{
    // Tells a waiting test that the job has really started, so that Stop is not clicked too early.
    context.log("waiting");
    // wait_for gives false after 10 ms without a stop request and true once one is made, so the
    // loop ends soon after Stop.
    while (!context.cancel.wait_for(10ms)) {
    }
    // An exception thrown after a stop request has to be reported through stopped, not failed; the
    // stop tests check this.
    throw std::runtime_error("Process cancelled.");
}

}  // namespace

class JobPanelTest : public QObject {
    Q_OBJECT

private:
    // Held by pointer so that open() can make a fresh host for each case and cleanup() can destroy
    // it at a chosen moment.
    std::unique_ptr<test::TabTestHost> host_;
    // Names of the callbacks that ran, in order. init() empties it, since the same test object
    // serves all the cases.
    QStringList events_;

    // The returned tab lives inside host_, so the pointer is good until host_ is reset or replaced
    // by another open().
    PanelTab* open(JobPanelSetup setup = {.run_label = "Process Video", .run_tooltip = "Run it."})
    {
        host_ = std::make_unique<test::TabTestHost>();
        auto* tab = new PanelTab(std::move(setup));
        host_->adopt(tab);
        return tab;
    }
    // A panel set up with with_log = false has no log panel; its log then reads as empty.
    QString log_text(PanelTab* tab)
    {
        return tab->panel->log_panel() ? tab->panel->log_panel()->toPlainText() : QString();
    }

private slots:
    void init() { events_.clear(); }
    void cleanup()
    {
        // The host goes first because a job in wait_for_stop ends only when it is cancelled, which
        // happens as its panel is destroyed. Waiting first would use up the 5 seconds and fail.
        host_.reset();
        QVERIFY(wait_for_running_jobs(5s));
    }

    void a_run_hands_its_typed_result_to_the_tab()
    {
        PanelTab* tab = open();
        JobPanel* panel = tab->panel;
        QCOMPARE(panel->run_button()->text().trimmed(), QString("Process Video"));
        QCOMPARE(panel->run_button()->toolTip(), QString("Run it."));
        // Holds the job at 40 percent until the checks of the running state are done. It is atomic
        // because the test writes it while the job's thread reads it.
        std::atomic<bool> release{false};
        QObject::connect(panel, &JobPanel::run_requested, tab, [&] {
            panel->start(
                "answer",
                [&release](const JobContext& context) {
                    context.log("working");
                    context.progress(40, "Halfway");
                    while (!release) {
                        std::this_thread::sleep_for(5ms);
                    }
                    return std::string("done");
                },
                {.finished =
                     [this](const std::string& result) { events_ << "finished " + QString::fromStdString(result); },
                 .failed = [this](const QString&) { events_ << "failed"; },
                 .stopped = [this] { events_ << "stopped"; }});
        });
        QTest::mouseClick(panel->run_button(), Qt::LeftButton);
        // The click runs the connected handler, and so start(), before it returns; the running
        // state can be checked without waiting.
        QVERIFY(panel->running());
        QCOMPARE(panel->run_button()->text().trimmed(), QString("Stop"));
        QVERIFY(host_->busy());
        QCOMPARE(host_->stop_button(), panel->run_button());
        QVERIFY(!tab->field->isEnabled());
        QVERIFY(!host_->tab_button()->isEnabled());
        QVERIFY(panel->run_button()->isEnabled());
        // Progress comes from the job's thread through the event loop, hence the retrying compare.
        // The bar is then read at once, because value and text belong to the same report.
        QTRY_COMPARE(panel->status_line()->text(), QString("Halfway"));
        QCOMPARE(panel->progress_bar()->value(), 40);
        QVERIFY(!panel->start("again", [](const JobContext&) { return 1; }));  // one run at a time
        release = true;
        QTRY_VERIFY(!panel->running());
        QCOMPARE(events_, QStringList{"finished done"});
        // The job last reported 40: success itself fills the bar, while the job's last status text
        // stays.
        QCOMPARE(panel->progress_bar()->value(), 100);
        QCOMPARE(panel->status_line()->text(), QString("Halfway"));
        QCOMPARE(log_text(tab), QString("working"));
        QCOMPARE(panel->run_button()->text().trimmed(), QString("Process Video"));
        QVERIFY(tab->field->isEnabled());
        QVERIFY(host_->tab_button()->isEnabled());
        // One pair only, so the refused second start() did not touch the busy lock.
        QCOMPARE(host_->calls(), QStringList({"busy on", "busy off"}));
    }

    void a_job_without_a_result_reports_its_end()
    {
        PanelTab* tab = open();
        bool ran = false;
        // A job that returns nothing takes a finished callback without an argument. Here too the
        // bar must go from the reported 10 to 100.
        QVERIFY(tab->panel->start("plain", [](const JobContext& context) { context.progress(10, "Went"); },
                                  {.finished = [&ran] { ran = true; }}));
        QTRY_VERIFY(ran);
        QCOMPARE(tab->panel->progress_bar()->value(), 100);
    }

    void failures_show_as_the_tab_asks_data()
    {
        QTest::addColumn<FailureShown>("shown");
        QTest::addColumn<bool>("with_log");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("log");
        QTest::newRow("log and status") << FailureShown::LogAndStatus << true << "Select a valid video."
                                        << "Failed"
                                        << "ERROR: Select a valid video.";
        QTest::newRow("status only") << FailureShown::StatusOnly << true << "No mp4 files found."
                                     << "Failed"
                                     << "";
        QTest::newRow("first line") << FailureShown::FirstLine << true << "Bad event\nmore"
                                    << "Failed: Bad event"
                                    << "ERROR: Bad event\nmore";
        QTest::newRow("first line, empty message") << FailureShown::FirstLine << false << ""
                                                   << "Failed: Unknown process error"
                                                   << "";
        QTest::newRow("no log") << FailureShown::LogAndStatus << false << "Broken"
                                << "Failed"
                                << "";
    }
    // The window shows the message alone, under an emptied bar; the stack
    // text goes to the debug log only.
    void failures_show_as_the_tab_asks()
    {
        QFETCH(FailureShown, shown);
        QFETCH(bool, with_log);
        QFETCH(QString, message);
        QFETCH(QString, status);
        QFETCH(QString, log);
        PanelTab* tab = open({.run_label = "Process",
                              .with_log = with_log,
                              .failure_shown = shown,
                              .unknown_failure = "Unknown process error"});
        QCOMPARE(tab->panel->log_panel() != nullptr, with_log);
        const LoggingSetup& logs = host_->logging();
        QString received;
        const std::string text = message.toStdString();
        tab->panel->start("broken",
                          [text](const JobContext& context) -> int {
                              context.progress(100, "Scanned");
                              throw std::runtime_error(text);
                          },
                          {.finished = [this](int) { events_ << "finished"; },
                           .failed = [&received](const QString& failure) { received = failure; }});
        QTRY_VERIFY(!tab->panel->running());
        QVERIFY(events_.isEmpty());
        QVERIFY(received.startsWith(message + "\n\n"));
        QCOMPARE(tab->panel->status_line()->text(), status);
        QCOMPARE(tab->panel->progress_bar()->value(), 0);
        QVERIFY(!tab->panel->result_line()->isVisibleTo(tab));
        if (with_log) {
            QCOMPARE(log_text(tab), log);
        }
        QCOMPARE(tab->panel->run_button()->text().trimmed(), QString("Process"));
        QCOMPARE(host_->calls(), QStringList({"busy on", "busy off"}));
        const QString run_log = QString::fromStdString(test::read_text(logs.run_log_path));
        const QString debug_log = QString::fromStdString(test::read_text(logs.debug_log_path));
        QVERIFY2(run_log.contains("Job broken failed: " + message.section('\n', 0, 0)), qPrintable(run_log));
        const QString stack = received.mid(received.indexOf("\n\n") + 2).trimmed();
        QVERIFY(!stack.isEmpty());
        QVERIFY2(!run_log.contains(stack), qPrintable(run_log));
        QVERIFY2(debug_log.contains(received.trimmed()), qPrintable(debug_log));
    }

    void stop_ends_the_run_as_stopped_data()
    {
        QTest::addColumn<bool>("with_log");
        QTest::addColumn<QString>("report");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("log");
        QTest::newRow("with a log") << true << ""
                                    << "Stopped"
                                    << "waiting\nStop requested.\nStopped";
        QTest::newRow("with what was removed") << true << "Stopped; its partial files were removed."
                                               << "Stopped; its partial files were removed."
                                               << "waiting\nStop requested.\nStopped; its partial files were removed.";
        QTest::newRow("without a log") << false << ""
                                       << "Stopped"
                                       << "";
    }
    void stop_ends_the_run_as_stopped()
    {
        QFETCH(bool, with_log);
        QFETCH(QString, report);
        QFETCH(QString, status);
        QFETCH(QString, log);
        PanelTab* tab = open({.run_label = "Process Video", .with_log = with_log});
        QObject::connect(tab->panel, &JobPanel::run_requested, tab, [&] {
            JobCallbacks<int> callbacks{.finished = [this](int) { events_ << "finished"; },
                                        .failed = [this](const QString&) { events_ << "failed"; },
                                        .stopped = [this] { events_ << "stopped"; }};
            if (!report.isEmpty()) {
                callbacks.stop_report = [report] { return report; };
            }
            tab->panel->start(
                "wait",
                [](const JobContext& context) {
                    context.progress(30, "waiting");
                    wait_for_stop(context);
                    return 0;
                },
                callbacks);
        });
        QTest::mouseClick(tab->panel->run_button(), Qt::LeftButton);
        // The status line and the log hear of the job's words one after the
        // other: the stop comes once the one the test reads has them.
        QTRY_VERIFY(with_log ? log_text(tab) == "waiting" : tab->panel->status_line()->text() == "waiting");
        QTest::mouseClick(tab->panel->run_button(), Qt::LeftButton);  // Stop
        QVERIFY(tab->panel->stopping());
        if (!with_log) {
            QCOMPARE(tab->panel->status_line()->text(), QString("Stop requested."));
        }
        QTRY_VERIFY(!tab->panel->running());
        QCOMPARE(events_, QStringList{"stopped"});
        QCOMPARE(tab->panel->status_line()->text(), status);
        if (with_log) {
            QCOMPARE(log_text(tab), log);
        }
        QCOMPARE(tab->panel->progress_bar()->value(), 0);
        QCOMPARE(tab->panel->run_button()->text().trimmed(), QString("Process Video"));
        QCOMPARE(host_->calls(), QStringList({"busy on", "busy off"}));
    }

    // The stop came after the job's last look at it: the work is whole, and
    // shown as done.
    void a_stop_too_late_to_count_shows_the_result()
    {
        PanelTab* tab = open();
        QObject::connect(tab->panel, &JobPanel::run_requested, tab, [&] {
            tab->panel->start(
                "late",
                [](const JobContext& context) {
                    context.log("waiting");
                    context.cancel.wait_for(10s);  // sees the stop, but its work is done
                    return std::string("clip.mp4");
                },
                {.finished = [this](const std::string& result) { events_ << QString::fromStdString(result); },
                 .stopped = [this] { events_ << "stopped"; },
                 .stop_report = [] { return QString("Stopped; nothing kept."); }});
        });
        QTest::mouseClick(tab->panel->run_button(), Qt::LeftButton);
        QTRY_COMPARE(log_text(tab), QString("waiting"));
        QTest::mouseClick(tab->panel->run_button(), Qt::LeftButton);
        QTRY_VERIFY(!tab->panel->running());
        QCOMPARE(events_, QStringList{"clip.mp4"});
        QCOMPARE(tab->panel->progress_bar()->value(), 100);
        QVERIFY(!log_text(tab).contains("Stopped"));
    }

    // A new run takes the last run's result away; the panel emits run_ended
    // after the tab's own handling of each end.
    void a_new_run_clears_the_last_result()
    {
        PanelTab* tab = open();
        ResultLine* result = tab->panel->result_line();
        QSignalSpy ended(tab->panel, &JobPanel::run_ended);
        const QString folder = host_->root();
        tab->panel->start("make", [](const JobContext&) { return 1; },
                          {.finished = [result, folder](int) { result->show_folder(path_of(folder), 3); }});
        QTRY_COMPARE(ended.count(), 1);
        QVERIFY(result->isVisibleTo(tab));
        tab->panel->start("again", [](const JobContext& context) { wait_for_stop(context); });
        QVERIFY(!result->isVisibleTo(tab));
        QVERIFY(result->open_url().isEmpty());
        tab->panel->request_stop();
        QTRY_COMPARE(ended.count(), 2);
    }

    void stop_words_can_go_to_the_status_line()
    {
        PanelTab* tab = open({.run_label = "Duplicate", .stop_text = "Stopping now", .stop_text_in_status = true});
        QVERIFY(!tab->panel->request_stop());  // idle: nothing to stop
        tab->panel->start("wait", [](const JobContext& context) { wait_for_stop(context); });
        QVERIFY(tab->panel->request_stop());
        // Read straight after the request, before the event loop can deliver the end of the job
        // and change the status.
        QCOMPARE(tab->panel->status_line()->text(), QString("Stopping now"));
        QTRY_VERIFY(!tab->panel->running());
    }

    void a_status_line_without_a_log_keeps_the_jobs_own_words_data()
    {
        QTest::addColumn<QString>("line");
        QTest::newRow("command line") << "Running: ffmpeg -y -i /clips/a.mp4 -vf fps=30 /clips/out/a.mp4";
        QTest::newRow("ffmpeg counters") << "frame=    8 fps=3.8 q=0.0 size=       0kB time=00:00:00.41 speed=0.198x";
        QTest::newRow("ffmpeg size counters") << "size=     256kB time=00:00:02.00 bitrate=1048.6kbits/s";
    }
    void a_status_line_without_a_log_keeps_the_jobs_own_words()
    {
        QFETCH(QString, line);
        PanelTab* tab = open({.run_label = "Process", .with_log = false});
        std::atomic<bool> release = false;
        QObject::connect(tab->panel, &JobPanel::run_requested, tab, [&] {
            tab->panel->start("retime", [&](const JobContext& context) {
                context.progress(10, "Processing a.mp4");
                context.log(line.toStdString());
                context.log("Processed 1/2");
                context.log(line.toStdString());
                while (!release) {
                    std::this_thread::sleep_for(5ms);
                }
                return 1;
            });
        });
        QTest::mouseClick(tab->panel->run_button(), Qt::LeftButton);
        QTRY_COMPARE(tab->panel->status_line()->text(), QString("Processed 1/2"));
        QTest::qWait(50);  // the child's line after it has arrived too
        QCOMPARE(tab->panel->status_line()->text(), QString("Processed 1/2"));
        release = true;
        QTRY_VERIFY(!tab->panel->running());
    }
    void a_second_run_button_becomes_stop_while_the_first_is_locked()
    {
        PanelTab* tab = open({.run_label = "Process Image"});
        QPushButton* folder = tab->panel->add_run_button("Process Folder", "Every image of the folder.");
        tab->layout()->addWidget(folder);
        QPushButton* clicked = nullptr;
        QObject::connect(tab->panel, &JobPanel::run_requested, tab, [&](QPushButton* button) {
            clicked = button;
            tab->panel->start(
                "scope", [](const JobContext& context) { wait_for_stop(context); }, {}, button);
        });
        QTest::mouseClick(folder, Qt::LeftButton);
        QCOMPARE(clicked, folder);
        QCOMPARE(folder->text().trimmed(), QString("Stop"));
        QCOMPARE(tab->panel->run_button()->text().trimmed(), QString("Process Image"));
        QVERIFY(!tab->panel->run_button()->isEnabled());
        QVERIFY(folder->isEnabled());
        QCOMPARE(host_->stop_button(), folder);
        QTest::mouseClick(folder, Qt::LeftButton);
        QTRY_VERIFY(!tab->panel->running());
        QCOMPARE(folder->text().trimmed(), QString("Process Folder"));
        QVERIFY(tab->panel->run_button()->isEnabled());
        QCOMPARE(clicked, folder);  // the stop click did not ask for a run
    }

    void the_result_line_names_what_was_made_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("opened");
        QTest::addColumn<QString>("shown_folder");
        QTest::newRow("one file") << "file" << 1 << "Saved clip (1).mp4 in {root}/Branded"
                                  << "{root}/Branded/clip (1).mp4"
                                  << "{root}/Branded";
        QTest::newRow("a folder") << "folder" << 12 << "Saved 12 files in {root}/Branded"
                                  << "{root}/Branded"
                                  << "{root}";
        QTest::newRow("a folder of one") << "folder" << 1 << "Saved 1 file in {root}/Branded"
                                         << "{root}/Branded"
                                         << "{root}";
        QTest::newRow("outputs, one") << "outputs" << 1 << "Saved clip (1).mp4 in {root}/Branded"
                                      << "{root}/Branded/clip (1).mp4"
                                      << "{root}/Branded";
        QTest::newRow("outputs, several") << "outputs" << 2 << "Saved 2 files in {root}/Branded"
                                          << "{root}/Branded"
                                          << "{root}";
    }
    void the_result_line_names_what_was_made()
    {
        QFETCH(QString, kind);
        QFETCH(int, count);
        QFETCH(QString, text);
        QFETCH(QString, opened);
        QFETCH(QString, shown_folder);
        PanelTab* tab = open();
        const QString root = QDir(host_->root()).canonicalPath();
        const auto filled = [&root](QString value) { return QDir::toNativeSeparators(value.replace("{root}", root)); };
        const std::filesystem::path folder = path_of(root + "/Branded");
        ResultLine* result = tab->panel->result_line();
        QStringList urls;
        bool opens = true;
        result->set_opener([&](const QUrl& url) {
            urls << QDir::fromNativeSeparators(url.toLocalFile());
            return opens;
        });
        QVERIFY(!result->isVisibleTo(tab));
        if (kind == "file") {
            result->show_file(folder / "clip (1).mp4");
        } else if (kind == "folder") {
            result->show_folder(folder, count);
        } else {
            std::vector<std::filesystem::path> files;
            for (int i = 1; i <= count; ++i) {
                files.push_back(folder / path_of(QString("clip (%1).mp4").arg(i)));
            }
            result->show_outputs(folder, files);
        }
        QVERIFY(result->isVisibleTo(tab));
        QCOMPARE(result->text_label()->text(), filled(text));
        QCOMPARE(result->open_button()->text().trimmed(), QString("Open"));
        QCOMPARE(result->show_button()->text().trimmed(), QString("Show in folder"));
        QTest::mouseClick(result->open_button(), Qt::LeftButton);
        QTest::mouseClick(result->show_button(), Qt::LeftButton);
        QCOMPARE(urls, QStringList({QDir::fromNativeSeparators(filled(opened)),
                                    QDir::fromNativeSeparators(filled(shown_folder))}));
        // Nothing on the desktop can open it: said where the user looked.
        opens = false;
        QTest::mouseClick(result->open_button(), Qt::LeftButton);
        QVERIFY2(result->text_label()->text().startsWith(filled(text) + "\nNo program could open "),
                 qPrintable(result->text_label()->text()));
        result->clear();
        QVERIFY(!result->isVisibleTo(tab));
        QTest::mouseClick(result->open_button(), Qt::LeftButton);
        QCOMPARE(urls.size(), 3);  // nothing shown, nothing opened
    }

    void a_panel_going_away_leaves_its_job_behind_quietly()
    {
        PanelTab* tab = open();
        bool called = false;
        tab->panel->start("orphan", [](const JobContext& context) { wait_for_stop(context); },
                          {.finished = [&called] { called = true; }, .stopped = [&called] { called = true; }});
        delete tab;
        QVERIFY(wait_for_running_jobs(5s));
        // Gives the event loop time to deliver a callback still in the queue; without it, called
        // could be false merely because nothing had run yet.
        QTest::qWait(20);
        QVERIFY(!called);
    }
};

}  // namespace qmr

// The .moc include below is needed because a Q_OBJECT class is defined in this source file and not
// in a header.
QMR_UI_TEST_MAIN(qmr::JobPanelTest)
#include "job_panel_test.moc"
