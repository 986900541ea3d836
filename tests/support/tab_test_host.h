#pragma once

// TabTestHost: a tab's window for widget tests, without the main window.
//
//     TabTestHost host;                       // a temporary QMR_APP_ROOT, made now
//     test::write_text(layout().SETTINGS_PATH, R"({"encode_brand": {...}})");  // files before the tab
//     auto* tab = host.open<EncodeBrandTab>();  // makes the SettingsStore, then the tab inside the host
//     QTest::mouseClick(tab->run_button(), Qt::LeftButton);
//     QVERIFY(host.busy());                   // the real busy lock, applied to the tab's page
//     QCOMPARE(host.stop_button(), tab->run_button());
//     QCOMPARE(host.calls(), QStringList({"busy on", "busy off"}));
//
// The host is the tab's top-level window, so `tab_host(widget)` finds it. It
// records every call a tab makes of it, in order: "busy on", "busy off",
// "activate <tab_id>" (which also shows that tab when it was added with
// add_other_tab) and "organizer <action> <kind> <path>", and applies the
// main window's busy lock to the tab (its own stand-in tab button is locked
// too, see `tab_button()`). show_tab()/hide_tab() switch to the tab and away
// as the window's tab buttons do. `logging()` writes the run and debug logs
// into the temporary root. The root, and QMR_APP_ROOT, go with the host.

#include <map>
#include <memory>

#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTemporaryDir>
#include <QWidget>

#include "core/config/settings.h"
#include "core/logs/logging_setup.h"
#include "ui/shell/busy_lock.h"
#include "ui/shell/tab_host.h"

namespace qmr::test {

class TabTestHost : public QWidget, public TabHost {
public:
    TabTestHost();
    ~TabTestHost() override;

    // Makes the tab (once) on the host's settings store and shows the host.
    template <typename Tab>
    Tab* open()
    {
        auto* tab = new Tab(settings());
        adopt(tab);
        return tab;
    }
    // Puts a tab made elsewhere inside the host.
    void adopt(QWidget* tab);
    // Another tab of the window, hidden until activated, that get_tab()
    // finds by its id (for hand-offs from one tab to another).
    void add_other_tab(const QString& tab_id, QWidget* other);
    QWidget* tab() const { return tab_; }

    // Made on first use, from the files in the root at that moment.
    SettingsStore& settings();
    // Run and debug logs in the root, made on first use.
    const LoggingSetup& logging();
    QString root() const { return dir_.path(); }
    // A path in the root.
    QString path(const QString& name) const { return dir_.filePath(name); }

    // Hides the tab and shows it again, as switching tabs in the window does.
    void hide_tab();
    void show_tab();

    // TabHost
    void set_app_busy(bool busy, QWidget* stop_button = nullptr) override;
    void activate_tab(const QString& tab_id, bool save = true) override;
    void send_organizer_selection(const QString& action, const QString& path, const QString& kind) override;
    // The logger of logging(): tabs that log write into the root's logs.
    Logger logger() const override;
    QWidget* get_tab(const QString& tab_id) const override;

    const QStringList& calls() const { return calls_; }
    void clear_calls() { calls_.clear(); }
    bool busy() const { return busy_; }
    QWidget* stop_button() const { return stop_button_; }
    // Stands for the window's tab buttons: the busy lock disables it.
    QPushButton* tab_button() const { return tab_button_; }

private:
    QTemporaryDir dir_;
    QByteArray previous_root_;
    bool had_root_ = false;
    std::unique_ptr<SettingsStore> settings_;
    std::unique_ptr<LoggingSetup> logging_;
    QPushButton* tab_button_;
    QPointer<QWidget> tab_;
    std::map<QString, QPointer<QWidget>> others_;
    BusyLock lock_;
    bool busy_ = false;
    QWidget* stop_button_ = nullptr;
    QStringList calls_;
};

}  // namespace qmr::test
