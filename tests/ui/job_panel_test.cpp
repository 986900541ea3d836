#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "engines/jobs/jobs.h"
#include "tab_test_host.h"
#include "ui/widgets/job_panel.h"
#include "ui/widgets/widgets.h"
#include "ui_test_main.h"

Q_DECLARE_METATYPE(qmr::FailureShown)

namespace qmr {

using namespace std::chrono_literals;

namespace {

// A tab holding a field and a job panel, as a tool tab would.
class PanelTab : public QWidget {
public:
    PanelTab(JobPanelSetup setup)
    {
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
    context.log("waiting");
    while (!context.cancel.wait_for(10ms)) {
    }
    throw std::runtime_error("Process cancelled.");
}

}  // namespace

class JobPanelTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::TabTestHost> host_;
    QStringList events_;

    PanelTab* open(JobPanelSetup setup = {.run_label = "Process Video", .run_tooltip = "Run it."})
    {
        host_ = std::make_unique<test::TabTestHost>();
        auto* tab = new PanelTab(std::move(setup));
        host_->adopt(tab);
        return tab;
    }
    QString log_text(PanelTab* tab)
    {
        return tab->panel->log_panel() ? tab->panel->log_panel()->toPlainText() : QString();
    }

private slots:
    void init() { events_.clear(); }
    void cleanup()
    {
        host_.reset();
        QVERIFY(wait_for_running_jobs(5s));
    }

    void a_run_hands_its_typed_result_to_the_tab()
    {
        PanelTab* tab = open();
        JobPanel* panel = tab->panel;
        QCOMPARE(panel->run_button()->text().trimmed(), QString("Process Video"));
        QCOMPARE(panel->run_button()->toolTip(), QString("Run it."));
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
        QVERIFY(panel->running());
        QCOMPARE(panel->run_button()->text().trimmed(), QString("Stop"));
        QVERIFY(host_->busy());
        QCOMPARE(host_->stop_button(), panel->run_button());
        QVERIFY(!tab->field->isEnabled());
        QVERIFY(!host_->tab_button()->isEnabled());
        QVERIFY(panel->run_button()->isEnabled());
        QTRY_COMPARE(panel->status_line()->text(), QString("Halfway"));
        QCOMPARE(panel->progress_bar()->value(), 40);
        QVERIFY(!panel->start("again", [](const JobContext&) { return 1; }));  // one run at a time
        release = true;
        QTRY_VERIFY(!panel->running());
        QCOMPARE(events_, QStringList{"finished done"});
        QCOMPARE(panel->progress_bar()->value(), 100);
        QCOMPARE(panel->status_line()->text(), QString("Halfway"));
        QCOMPARE(log_text(tab), QString("working"));
        QCOMPARE(panel->run_button()->text().trimmed(), QString("Process Video"));
        QVERIFY(tab->field->isEnabled());
        QVERIFY(host_->tab_button()->isEnabled());
        QCOMPARE(host_->calls(), QStringList({"busy on", "busy off"}));
    }

    void a_job_without_a_result_reports_its_end()
    {
        PanelTab* tab = open();
        bool ran = false;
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
        QTest::addColumn<QString>("log_start");
        QTest::newRow("log and status") << FailureShown::LogAndStatus << true << "Select a valid video."
                                        << "Failed"
                                        << "ERROR: Select a valid video.\n\n";
        QTest::newRow("status only") << FailureShown::StatusOnly << true << "No mp4 files found."
                                     << "Failed"
                                     << "";
        QTest::newRow("first line") << FailureShown::FirstLine << true << "Bad event\nmore"
                                    << "Failed: Bad event"
                                    << "ERROR: Bad event\nmore\n\n";
        QTest::newRow("first line, empty message") << FailureShown::FirstLine << false << ""
                                                   << "Failed: Unknown process error"
                                                   << "";
        QTest::newRow("no log") << FailureShown::LogAndStatus << false << "Broken"
                                << "Failed"
                                << "";
    }
    void failures_show_as_the_tab_asks()
    {
        QFETCH(FailureShown, shown);
        QFETCH(bool, with_log);
        QFETCH(QString, message);
        QFETCH(QString, status);
        QFETCH(QString, log_start);
        PanelTab* tab = open({.run_label = "Process",
                              .with_log = with_log,
                              .failure_shown = shown,
                              .unknown_failure = "Unknown process error"});
        QCOMPARE(tab->panel->log_panel() != nullptr, with_log);
        QString received;
        const std::string text = message.toStdString();
        tab->panel->start("broken", [text](const JobContext&) -> int { throw std::runtime_error(text); },
                          {.finished = [this](int) { events_ << "finished"; },
                           .failed = [&received](const QString& failure) { received = failure; }});
        QTRY_VERIFY(!tab->panel->running());
        QVERIFY(events_.isEmpty());
        QVERIFY(received.startsWith(message + "\n\n"));
        QCOMPARE(tab->panel->status_line()->text(), status);
        if (with_log) {
            QVERIFY2(log_text(tab).startsWith(log_start), qPrintable(log_text(tab)));
            QCOMPARE(log_text(tab).isEmpty(), log_start.isEmpty());
        }
        QCOMPARE(tab->panel->run_button()->text().trimmed(), QString("Process"));
        QCOMPARE(host_->calls(), QStringList({"busy on", "busy off"}));
    }

    void stop_ends_the_run_as_stopped_data()
    {
        QTest::addColumn<bool>("with_log");
        QTest::addColumn<bool>("quiet");
        QTest::addColumn<QString>("log");
        QTest::addColumn<bool>("whole");  // the tab takes a result returned after the stop as finished work
        QTest::newRow("cancelled with a log")
            << true << false << "waiting\nStop requested.\nERROR: Process cancelled." << false;
        QTest::newRow("returned anyway") << true << true << "waiting\nStop requested.\nERROR: Process cancelled."
                                         << false;
        QTest::newRow("without a log") << false << false << "" << false;
        QTest::newRow("cancelled, whole results only")
            << true << false << "waiting\nStop requested.\nERROR: Process cancelled." << true;
    }
    void a_result_returned_after_a_stop_finishes_when_it_is_whole()
    {
        PanelTab* tab = open({.run_label = "Run Scenario", .result_after_stop_is_whole = true});
        int handed = 0;
        QObject::connect(tab->panel, &JobPanel::run_requested, tab, [&] {
            tab->panel->start("wait",
                              [](const JobContext& context) {
                                  context.log("waiting");
                                  context.cancel.wait_for(10s);
                                  return 7;  // the work was done before the stop reached it
                              },
                              {.finished = [&](int result) { handed = result; },
                               .failed = [this](const QString&) { events_ << "failed"; },
                               .stopped = [this] { events_ << "stopped"; }});
        });
        QTest::mouseClick(tab->panel->run_button(), Qt::LeftButton);
        QTRY_COMPARE(log_text(tab), QString("waiting"));
        QTest::mouseClick(tab->panel->run_button(), Qt::LeftButton);  // Stop
        QTRY_VERIFY(!tab->panel->running());
        QCOMPARE(handed, 7);
        QVERIFY(events_.isEmpty());
        QCOMPARE(tab->panel->progress_bar()->value(), 100);
        QVERIFY(!log_text(tab).contains("ERROR"));
        QCOMPARE(tab->panel->run_button()->text().trimmed(), QString("Run Scenario"));
    }
    void stop_ends_the_run_as_stopped()
    {
        QFETCH(bool, with_log);
        QFETCH(bool, quiet);
        QFETCH(QString, log);
        QFETCH(bool, whole);
        PanelTab* tab = open({.run_label = "Process Video", .with_log = with_log, .result_after_stop_is_whole = whole});
        QObject::connect(tab->panel, &JobPanel::run_requested, tab, [&] {
            tab->panel->start("wait",
                              [quiet](const JobContext& context) {
                                  if (quiet) {
                                      context.log("waiting");
                                      context.cancel.wait_for(10s);
                                      return 7;
                                  }
                                  wait_for_stop(context);
                                  return 0;
                              },
                              {.finished = [this](int) { events_ << "finished"; },
                               .failed = [this](const QString&) { events_ << "failed"; },
                               .stopped = [this] { events_ << "stopped"; }});
        });
        QTest::mouseClick(tab->panel->run_button(), Qt::LeftButton);
        QTRY_VERIFY(tab->panel->status_line()->text() == "waiting" || log_text(tab) == "waiting");
        QTest::mouseClick(tab->panel->run_button(), Qt::LeftButton);  // Stop
        if (!with_log) {
            QCOMPARE(tab->panel->status_line()->text(), QString("Stop requested."));
        }
        QTRY_VERIFY(!tab->panel->running());
        QCOMPARE(events_, QStringList{"stopped"});
        QCOMPARE(tab->panel->status_line()->text(), QString("Failed"));
        if (with_log) {
            QVERIFY2(log_text(tab).startsWith(log), qPrintable(log_text(tab)));
        }
        QVERIFY(tab->panel->progress_bar()->value() != 100);
        QCOMPARE(tab->panel->run_button()->text().trimmed(), QString("Process Video"));
        QCOMPARE(host_->calls(), QStringList({"busy on", "busy off"}));
    }

    void stop_words_can_go_to_the_status_line()
    {
        PanelTab* tab = open({.run_label = "Duplicate", .stop_text = "Stopping now", .stop_text_in_status = true});
        QVERIFY(!tab->panel->request_stop());  // idle: nothing to stop
        tab->panel->start("wait", [](const JobContext& context) { wait_for_stop(context); });
        QVERIFY(tab->panel->request_stop());
        QCOMPARE(tab->panel->status_line()->text(), QString("Stopping now"));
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

    void a_panel_going_away_leaves_its_job_behind_quietly()
    {
        PanelTab* tab = open();
        bool called = false;
        tab->panel->start("orphan", [](const JobContext& context) { wait_for_stop(context); },
                          {.finished = [&called] { called = true; }, .stopped = [&called] { called = true; }});
        delete tab;
        QVERIFY(wait_for_running_jobs(5s));
        QTest::qWait(20);
        QVERIFY(!called);
    }
};

}  // namespace qmr

QMR_UI_TEST_MAIN(qmr::JobPanelTest)
#include "job_panel_test.moc"
