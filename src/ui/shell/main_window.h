#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QString>

#include "core/logs/logger.h"
#include "ui/shell/busy_lock.h"
#include "ui/shell/tab_host.h"
#include "ui/shell/tab_specs.h"

class QFrame;
class QLabel;
class QStackedWidget;
class QTimer;

namespace qmr {

class JobPanel;
class SettingsStore;

class SplashOverlay;

// Milliseconds without a further resize before the window state is saved.
inline constexpr int RESIZE_SAVE_DELAY_MS = 250;
inline constexpr int SPLASH_DURATION_MS = 2000;

// Asked when the window is closed while a job runs: true for "Stop and
// close", false for "Keep working".
using CloseQuestion = std::function<bool(QWidget* window)>;

class MainWindow : public QMainWindow, public TabHost {
    Q_OBJECT
public:
    // Builds every tab at once. An entry in `overrides` replaces the factory of the tab with that
    // id.
    MainWindow(SettingsStore& settings, Logger logger, const TabOverrides& overrides = {});
    ~MainWindow() override;

    void activate_tab(const QString& tab_id, bool save = true) override;
    QWidget* get_tab(const QString& tab_id) const override;
    void send_organizer_selection(const QString& action, const QString& path, const QString& kind) override;
    void set_app_busy(bool busy, QWidget* stop_button = nullptr) override;
    Logger logger() const override { return logger_; }
    void hide_splash();
    void save_window_state();

    // Replaces the question box asked on closing while a job runs (tests).
    void set_close_question(CloseQuestion question) { close_question_ = std::move(question); }
    // The job panels of every tab whose job is running.
    std::vector<JobPanel*> running_job_panels() const;
    // True from "Stop and close" until the stopped jobs have ended.
    bool closing_after_stop() const { return closing_after_stop_; }

    const QStringList& visible_tabs() const { return visible_; }
    QPushButton* tab_button(const QString& tab_id) const;
    QLabel* tooltip_bar() const { return tooltip_bar_; }
    // Null when a launcher shows its own splash.
    SplashOverlay* splash() const { return splash_; }
    bool development_mode() const { return development_mode_; }
    QString current_tab() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void fit_tab_buttons();
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // Makes a tab's widget; a tab that cannot be built gets a page telling
    // why in its place, so that the window and every other tab still work.
    QWidget* build_tab(const TabSpec& spec, const TabFactory& factory);
    // Whether a close may go ahead now; asks about running jobs, and after
    // "Stop and close" stops them and closes once they have ended.
    bool may_close_now();
    void on_job_ended_while_closing();
    // The bar names the tab now shown: its button's tooltip, else the idle text.
    void show_tab_tooltip();

    SettingsStore& settings_;
    Logger logger_;
    bool development_mode_ = false;
    QStringList visible_;
    std::map<QString, QPushButton*> buttons_;
    std::map<QString, QWidget*> tabs_;
    QFrame* tab_bar_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QLabel* tooltip_bar_ = nullptr;
    QTimer* resize_timer_ = nullptr;
    SplashOverlay* splash_ = nullptr;
    BusyLock busy_lock_;
    CloseQuestion close_question_;
    bool closing_after_stop_ = false;
};

}  // namespace qmr
