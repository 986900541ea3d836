/*
 * Builds the main window as a column of tab bar, page stack and tooltip bar, then serves what its
 * tabs and the user ask of it. The constructor turns each tab spec into a button and a page and
 * files both under the tab's id, which later lookups use. Tabs call back through the TabHost
 * interface to switch pages, freeze inputs or pass on an Organizer selection. Closing may take two
 * passes: with jobs running, the first close is refused while they are stopped, and the end of the
 * last one closes the window again.
 */
#include "ui/shell/main_window.h"

#include <algorithm>
#include <cmath>

#include <QCloseEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "core/base/platform.h"
#include "core/base/values.h"
#include "core/config/paths.h"
#include "core/config/resources.h"
#include "core/config/settings.h"
#include "core/logs/logging_setup.h"
#include "ui/shell/organizer_routes.h"
#include "ui/shell/splash.h"
#include "ui/shell/tab_button.h"
#include "ui/widgets/job_panel.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/widgets.h"

namespace qmr {

// window() gives the widget's top-level window, so a widget inside a separate dialog gets that
// dialog and, unless the dialog is itself a TabHost, nullptr. The cast must be dynamic because
// TabHost is unrelated to QWidget.
TabHost* tab_host(QWidget* widget) { return widget ? dynamic_cast<TabHost*>(widget->window()) : nullptr; }

namespace {

constexpr const char* IDLE_TOOLTIP = "Tooltip: Hover over a control to see what it does.";

// The question box of a close while a job runs.
bool ask_stop_and_close(QWidget* window)
{
    QMessageBox box(QMessageBox::Question, "Stop the running job?",
                    "A job is still running. Stop it and close Quillmore, or keep working?", QMessageBox::NoButton,
                    window);
    QPushButton* stop = box.addButton("Stop and close", QMessageBox::DestructiveRole);
    QPushButton* keep = box.addButton("Keep working", QMessageBox::RejectRole);
    box.setDefaultButton(keep);
    // Escape and the box's own close button count as "Keep working", so only a deliberate click
    // stops the job.
    box.setEscapeButton(keep);
    box.exec();
    return box.clickedButton() == stop;
}

// A size stored by hand may be text ("1400") or a fraction; anything that is
// not a whole number in some form falls back to the default.
int whole_number(const Json& value, int fallback)
{
    // Clamped before the narrowing to int: a stored -5 becomes 0 and 250000 becomes 100000. The
    // window's minimum size, set before the resize, then lifts small values to 1280 by 900.
    return static_cast<int>(std::clamp<long long>(whole_number_or(value, fallback), 0, 100000));
}

}  // namespace

// Runs from eventFilter whenever the tab bar is resized. The static_cast holds because the
// constructor puts nothing but TabButton objects into buttons_.
void MainWindow::fit_tab_buttons()
{
    std::vector<TabButton*> buttons;
    for (const QString& id : visible_) {
        buttons.push_back(static_cast<TabButton*>(buttons_.at(id)));
    }
    const QMargins margins = tab_bar_->layout()->contentsMargins();
    // The qualifier is needed, since the member of the same name hides the free function. A
    // contents rect 1280 px wide less the row's side margins of 4 and 4 leaves 1272 px for buttons
    // and spacing.
    qmr::fit_tab_buttons(buttons, tab_bar_->contentsRect().width() - margins.left() - margins.right(),
                         tab_bar_->layout()->spacing());
}

// The settings are kept by reference and must outlive the window. An entry in `overrides` replaces
// the factory of the tab with that id; its label, icon and tooltip still come from the spec.
MainWindow::MainWindow(SettingsStore& settings, Logger logger, const TabOverrides& overrides)
    : settings_(settings), logger_(std::move(logger)), close_question_(ask_stop_and_close)
{
    setWindowTitle(QString(APP_NAME) + " BETA");
    setMinimumSize(1280, 900);
    resize(whole_number(settings_.get("window", "width", 1280), 1280),
           whole_number(settings_.get("window", "height", 900), 900));
    if (settings_.get_bool("window", "maximized", false)) {
        setWindowState(windowState() | Qt::WindowMaximized);
    }
    std::error_code ignored;
    // The error_code overload does not throw, so a marker that cannot be examined means
    // development mode stays off.
    development_mode_ = std::filesystem::exists(qmr::layout().DEV_MODE_MARKER_PATH, ignored);

    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QFrame(central);
    tab_bar_ = bar;
    bar->setObjectName("TabBar");
    bar->setFixedHeight(45);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(4, 7, 4, 4);
    row->setSpacing(TAB_BAR_SPACING);
    stack_ = new QStackedWidget(central);

    for (const TabSpec& spec : tab_specs()) {
        // A skipped tab gets no entry in visible_, buttons_ or tabs_, so get_tab answers nullptr
        // for it and selections sent to it are dropped.
        if (spec.dev_only && !development_mode_) {
            continue;
        }
        const QIcon icon = QFileInfo(icon_path(spec.icon)).isFile() ? QIcon(icon_path(spec.icon)) : QIcon();
        auto* button = new TabButton(spec.label, icon, bar);
        button->setObjectName("TopTabButton");
        button->setCursor(Qt::PointingHandCursor);
        button->setFixedHeight(32);
        button->setToolTip(spec.tooltip);
        row->addWidget(button, 1);
        // Copied into the click handler, which runs long after the loop's `spec` is gone.
        const QString id = spec.tab_id;
        connect(button, &QPushButton::clicked, this, [this, id] { activate_tab(id); });

        const auto replaced = overrides.find(spec.tab_id);
        QWidget* tab = build_tab(spec, replaced != overrides.end() ? replaced->second : spec.widget_class);
        stack_->addWidget(tab);
        visible_ << spec.tab_id;
        buttons_[spec.tab_id] = button;
        tabs_[spec.tab_id] = tab;
    }

    tooltip_bar_ = new QLabel(IDLE_TOOLTIP, central);
    tooltip_bar_->setObjectName("TooltipBar");
    tooltip_bar_->setFixedHeight(34);
    tooltip_bar_->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);

    column->addWidget(bar);
    column->addWidget(stack_, 1);
    column->addWidget(tooltip_bar_);
    setCentralWidget(central);

    // Reaches the widgets that exist at this point, so it has to come after the tab loop. The
    // filter feeds the tooltip bar and refits the tab buttons.
    for (QWidget* widget : findChildren<QWidget*>()) {
        widget->installEventFilter(this);
    }

    // resizeEvent starts this timer without a null check. The resize() above sends no event while
    // the window is hidden, so the timer exists before the first one arrives. Each start begins
    // the wait anew: resizes at 0, 100 and 200 ms lead to one save at about 450 ms.
    resize_timer_ = new QTimer(this);
    resize_timer_->setSingleShot(true);
    resize_timer_->setInterval(RESIZE_SAVE_DELAY_MS);
    connect(resize_timer_, &QTimer::timeout, this, &MainWindow::save_window_state);

    // Not saved, so starting up leaves the stored active tab alone. As the tooltip connection is
    // made afterwards, this first switch also leaves the idle text in the bar.
    activate_tab("settings", false);
    // A page shown without the pointer on its button (a file sent from the
    // Organizer, a hand-off between tabs) would otherwise keep the text of a
    // control on the page the user left.
    connect(stack_, &QStackedWidget::currentChanged, this, [this] { show_tab_tooltip(); });

    const auto launched_by = platform::environment("QMR_LAUNCHED_BY");
    if (launched_by && !launched_by->empty()) {
        logger_.info("Native launcher splash active; in-app splash overlay disabled.");
    } else {
        splash_ = new SplashOverlay(QString::fromStdString(ResourceLocator().splash_image().string()), this);
        // The overlay is in no layout, so its geometry is set by hand here and again in
        // resizeEvent.
        splash_->setGeometry(rect());
        splash_->raise();
        splash_->show();
        logger_.info("Splash overlay shown for 2000 ms.");
        QTimer::singleShot(SPLASH_DURATION_MS, this, &MainWindow::hide_splash);
    }
}

MainWindow::~MainWindow() = default;

// The failure page has no parent until the constructor's addWidget hands it to the stack. It is
// filed like a real tab, so its button works, but it implements no receiver interface and
// Organizer selections pass it by.
QWidget* MainWindow::build_tab(const TabSpec& spec, const TabFactory& factory)
{
    QString reason;
    try {
        return factory(settings_);
    } catch (const std::exception& failure) {
        reason = QString::fromStdString(failure.what());
    } catch (...) {
        reason = "Unknown error";
    }
    logger_.error("Tab " + spec.tab_id.toStdString() + " could not be built: " + reason.toStdString());
    auto* page = new QWidget;
    page->setObjectName("TabFailedPage");
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(14);
    auto* title = new QLabel(spec.label, page);
    title->setObjectName("TitleLabel");
    column->addWidget(title);
    auto* message = new QLabel(spec.label + " could not start: " + reason, page);
    message->setObjectName("TabFailure");
    message->setWordWrap(true);
    message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(message);
    column->addStretch(1);
    return page;
}

QString MainWindow::current_tab() const
{
    for (const auto& [id, tab] : tabs_) {
        if (tab == stack_->currentWidget()) {
            return id;
        }
    }
    return {};
}

QPushButton* MainWindow::tab_button(const QString& tab_id) const
{
    const auto found = buttons_.find(tab_id);
    return found == buttons_.end() ? nullptr : found->second;
}

QWidget* MainWindow::get_tab(const QString& tab_id) const
{
    const auto found = tabs_.find(tab_id);
    return found == tabs_.end() ? nullptr : found->second;
}

void MainWindow::activate_tab(const QString& tab_id, bool save)
{
    for (const QString& id : visible_) {
        QPushButton* button = buttons_.at(id);
        button->setProperty("activeTab", id == tab_id);
        // A style sheet rule that depends on a dynamic property is not evaluated again by itself;
        // unpolish and polish make the new activeTab value show.
        button->style()->unpolish(button);
        button->style()->polish(button);
        button->update();
    }
    if (QWidget* tab = get_tab(tab_id)) {
        stack_->setCurrentWidget(tab);
    }
    if (save) {
        // The page has already changed here, so a failed save costs only the remembered tab.
        try {
            settings_.set_active_tab(tab_id.toStdString());
        } catch (const std::exception& error) {
            logger_.error(std::string("Cannot save the active tab: ") + error.what());
        }
        logger_.info("Activated tab: " + tab_id.toStdString());
    }
}

void MainWindow::show_tab_tooltip()
{
    QString tip;
    for (const auto& [id, tab] : tabs_) {
        if (tab == stack_->currentWidget()) {
            tip = buttons_.at(id)->toolTip().trimmed();
        }
    }
    tooltip_bar_->setText(tip.isEmpty() ? QString(IDLE_TOOLTIP) : "Tooltip: " + tip);
}

// The tab comes to the front only if it took the selection. For "cropper" with the video /a/b.mp4,
// the folder is /a and the row says folder_field, so /a is loaded and Cropper shown; for
// "trim_clip" with a folder the row says none and the current tab stays.
void MainWindow::send_organizer_selection(const QString& action, const QString& path, const QString& kind)
{
    QWidget* tab = get_tab(action);
    if (!tab) {
        return;
    }
    const QString folder = kind == "folder" ? path : QFileInfo(path).path();
    const SendAction* row = send_action(action.toStdString());
    if (!row) {
        return;
    }
    bool handled = false;
    switch (row->operation_for(kind.toStdString())) {
        case SendOperation::none:
            break;
        case SendOperation::folder:
            if (auto* receiver = dynamic_cast<OrganizerFolderReceiver*>(tab)) {
                receiver->load_organizer_folder(folder);
                handled = true;
            }
            break;
        case SendOperation::image:
            if (auto* receiver = dynamic_cast<OrganizerImageReceiver*>(tab)) {
                receiver->load_organizer_image(path);
                handled = true;
            }
            break;
        case SendOperation::video:
            if (auto* receiver = dynamic_cast<OrganizerVideoReceiver*>(tab)) {
                receiver->load_organizer_video(path);
                handled = true;
            }
            break;
        case SendOperation::folder_field:
            if (auto* receiver = dynamic_cast<OrganizerFolderFieldReceiver*>(tab)) {
                receiver->load_organizer_folder_field(folder);
                handled = true;
            }
            break;
    }
    if (handled) {
        activate_tab(action);
    }
}

// Locking the current page is enough because the disabled tab buttons keep the user from reaching
// the others. Locks do not stack: a second busy call replaces the first, and one call with false
// frees everything.
void MainWindow::set_app_busy(bool busy, QWidget* stop_button)
{
    if (!busy) {
        busy_lock_.release();
        logger_.info("App busy lock disabled.");
        return;
    }
    std::vector<QWidget*> buttons;
    for (const QString& id : visible_) {
        buttons.push_back(buttons_.at(id));
    }
    busy_lock_.lock(buttons, stack_->currentWidget(), stop_button);
    logger_.info("App busy lock enabled.");
}

void MainWindow::hide_splash()
{
    if (splash_ && splash_->isVisible()) {
        splash_->hide();
        logger_.info("Splash overlay hidden.");
    }
}

// Called by the resize timer and by closeEvent. A failed write is logged and not passed on, so it
// cannot keep the window from closing.
void MainWindow::save_window_state()
{
    Json window = Json::object();
    window["width"] = width();
    window["height"] = height();
    window["maximized"] = isMaximized();
    settings_.edit([&window](Json& data) { data["window"] = window; });
    try {
        settings_.save();
    } catch (const std::exception& error) {
        logger_.error(std::string("Cannot save the window state: ") + error.what());
        return;
    }
    logger_.debug("Saved window state: " + std::to_string(width()) + "x" + std::to_string(height()) +
                  " maximized=" + (isMaximized() ? "True" : "False"));
}

// Watches without consuming: events go on to the base class. Entering a widget that has no tooltip
// leaves the previous text in the bar.
bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize && watched == tab_bar_) {
        fit_tab_buttons();
    }
    if (event->type() == QEvent::Enter) {
        if (auto* widget = qobject_cast<QWidget*>(watched)) {
            const QString tip = widget->toolTip().trimmed();
            if (!tip.isEmpty()) {
                tooltip_bar_->setText("Tooltip: " + tip);
            }
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    if (splash_) {
        splash_->setGeometry(rect());
    }
    resize_timer_->start();
}

// Searches all descendants, hidden pages included, and afresh at each call, since jobs can start
// or end between two calls.
std::vector<JobPanel*> MainWindow::running_job_panels() const
{
    std::vector<JobPanel*> running;
    for (JobPanel* panel : findChildren<JobPanel*>()) {
        if (panel->running()) {
            running.push_back(panel);
        }
    }
    return running;
}

bool MainWindow::may_close_now()
{
    const std::vector<JobPanel*> running = running_job_panels();
    if (running.empty()) {
        return true;
    }
    if (closing_after_stop_) {
        return false;  // already stopping; the window closes when they end
    }
    if (!close_question_ || !close_question_(this)) {
        logger_.info("Close cancelled: a job is still running.");
        return false;
    }
    // The jobs may have ended while the question was open.
    const std::vector<JobPanel*> still_running = running_job_panels();
    if (still_running.empty()) {
        return true;
    }
    closing_after_stop_ = true;
    logger_.info("Stopping the running job before closing.");
    tooltip_bar_->setText("Stopping the running job; Quillmore closes when it has ended.");
    // Every panel is connected, not just the running ones, because an ending job may start another
    // elsewhere. The closing_after_stop_ check above keeps this from being connected twice.
    for (JobPanel* panel : findChildren<JobPanel*>()) {
        connect(panel, &JobPanel::run_ended, this, &MainWindow::on_job_ended_while_closing);
    }
    for (JobPanel* panel : still_running) {
        panel->request_stop();
    }
    return false;
}

// With two jobs, the end of the first finds the second already stopping and does nothing more; the
// end of the second finds none running and queues the close, which may_close_now then lets
// through.
void MainWindow::on_job_ended_while_closing()
{
    // A finished run's callbacks may have started another (a scenario hands
    // its clips to Encode Merge): that one is stopped too.
    for (JobPanel* panel : running_job_panels()) {
        if (!panel->stopping()) {
            panel->request_stop();
        }
    }
    if (running_job_panels().empty()) {
        // From the event loop, after the panel has finished its notification.
        QTimer::singleShot(0, this, &QWidget::close);
    }
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (!may_close_now()) {
        event->ignore();
        return;
    }
    // A pending delayed save is dropped, as the state is written directly on the next line.
    resize_timer_->stop();
    save_window_state();
    logger_.info("Quillmore closed.");
    event->accept();
}

}  // namespace qmr
