/*
 * Hosts a tab under test in a plain widget, with QMR_APP_ROOT pointing at the host's own directory
 * for as long as it lives. Settings and logging are created on first request. Requests to go busy,
 * activate a tab or send a selection are appended to calls_ as text, in the order they arrive.
 */
#include "tab_test_host.h"

#include <QVBoxLayout>

#include "core/config/paths.h"

namespace qmr::test {

TabTestHost::TabTestHost()
{
    had_root_ = qEnvironmentVariableIsSet("QMR_APP_ROOT");
    previous_root_ = qgetenv("QMR_APP_ROOT");
    qputenv("QMR_APP_ROOT", dir_.path().toUtf8());
    reload_layout_for_tests();
    auto* column = new QVBoxLayout(this);
    tab_button_ = new QPushButton("Tab", this);
    column->addWidget(tab_button_);
    resize(1280, 800);
}

TabTestHost::~TabTestHost()
{
    // The tabs go before the store they were made on.
    delete tab_.data();
    for (auto& [id, other] : others_) {
        delete other.data();
    }
    settings_.reset();
    // qgetenv returns an empty value for both an unset and an empty variable, so the flag decides
    // between restoring and removing it.
    if (had_root_) {
        qputenv("QMR_APP_ROOT", previous_root_);
    } else {
        qunsetenv("QMR_APP_ROOT");
    }
    reload_layout_for_tests();
}

SettingsStore& TabTestHost::settings()
{
    if (!settings_) {
        settings_ = std::make_unique<SettingsStore>();
    }
    return *settings_;
}

const LoggingSetup& TabTestHost::logging()
{
    if (!logging_) {
        logging_ = std::make_unique<LoggingSetup>(configure_logging());
    }
    return *logging_;
}

Logger TabTestHost::logger() const
{
    // Made on first use, like logging().
    return const_cast<TabTestHost*>(this)->logging().logger;
}

void TabTestHost::adopt(QWidget* tab)
{
    tab_ = tab;
    tab->setParent(this);
    layout()->addWidget(tab);
    show();
}

void TabTestHost::add_other_tab(const QString& tab_id, QWidget* other)
{
    others_[tab_id] = other;
    other->setParent(this);
    layout()->addWidget(other);
    // An explicit hide keeps this widget hidden when the host is shown, until activate_tab() shows
    // it.
    other->hide();
}

QWidget* TabTestHost::get_tab(const QString& tab_id) const
{
    const auto found = others_.find(tab_id);
    return found == others_.end() ? nullptr : found->second.data();
}

void TabTestHost::hide_tab()
{
    if (tab_) {
        tab_->hide();
    }
}

void TabTestHost::show_tab()
{
    if (tab_) {
        tab_->show();
    }
}

void TabTestHost::set_app_busy(bool busy, QWidget* stop_button)
{
    calls_ << (busy ? "busy on" : "busy off");
    busy_ = busy;
    // The button is remembered only while busy; going idle clears it.
    stop_button_ = busy ? stop_button : nullptr;
    if (busy) {
        lock_.lock({tab_button_}, tab_, stop_button);
    } else {
        lock_.release();
    }
}

void TabTestHost::activate_tab(const QString& tab_id, bool)
{
    calls_ << "activate " + tab_id;
    // An unknown id is still recorded, but the current tab stays visible.
    if (QWidget* other = get_tab(tab_id)) {
        if (tab_) {
            tab_->hide();
        }
        other->show();
    }
}

void TabTestHost::send_organizer_selection(const QString& action, const QString& path, const QString& kind)
{
    // Kind comes before path here, unlike in the parameters: "open", "/a.png", "image" gives
    // "organizer open image /a.png".
    calls_ << "organizer " + action + " " + kind + " " + path;
}

}  // namespace qmr::test
