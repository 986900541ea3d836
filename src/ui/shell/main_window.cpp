#include "ui/shell/main_window.h"

#include <algorithm>
#include <cmath>

#include <QAbstractButton>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "core/logs/logging_setup.h"
#include "core/config/paths.h"
#include "core/base/platform.h"
#include "core/config/resources.h"
#include "core/config/settings.h"
#include "ui/shell/splash.h"
#include "ui/widgets/placeholder_tab.h"
#include "ui/tabs/encode_brand/encode_brand_tab.h"
#include "ui/tabs/settings/settings_tab.h"
#include "ui/widgets/widgets.h"

namespace qmr {

TabHost* tab_host(QWidget* widget)
{
    return widget ? dynamic_cast<TabHost*>(widget->window()) : nullptr;
}

namespace {

TabFactory placeholder(const char* id, const char* title, const char* summary, QStringList steps)
{
    return [=](SettingsStore&) -> QWidget* { return new PlaceholderTab(id, title, summary, steps); };
}

}  // namespace

const std::vector<TabSpec>& tab_specs()
{
    static const std::vector<TabSpec> TAB_SPECS = {
        {"scenarios", "Scenarios",
         placeholder("scenarios", "Scenarios",
                     "Render a sequence of image events through a local ComfyUI server, feed each clip's last frame "
                     "into the next event and join the chains.",
                     {"Scenario files and workflow discovery", "Event editor", "Runner with progress and stop",
                      "Join chains and hand them to Encode Merge"}),
         "play",
         "Build reusable ComfyUI rendering scenarios with image folders, workflow events, last-frame chains, and "
         "metadata.",
         true},
        {"encode_merge", "Encode Merge",
         placeholder("encode_merge", "Encode Merge",
                     "Turn a folder of clips into one finished video: one size and frame rate, a branded and titled "
                     "first clip, crossfades and looped music.",
                     {"Folder and audio choice", "Size, rate and crossfade settings", "Wiggle presets",
                      "Run, stop and verify the result"}),
         "merge",
         "Merge many video clips into one encoded output with transitions, audio, branding, and optional wiggle "
         "motion."},
        {"duplicate_speed_up", "Duplicate Speed Up",
         placeholder("duplicate_speed_up", "Duplicate Speed Up",
                     "Renumber a series of clips and add cropped, duplicated and sped-up copies, with a revert.",
                     {"Folder and preview", "Duplicate, speed and crop settings", "Run and revert"}),
         "speed", "Duplicate a series of videos while speeding each duplicate by the configured percentage."},
        {"interpolate", "Interpolate",
         placeholder("interpolate", "Interpolate",
                     "Retime videos by speed, duration, frame rate and output size, one file or a whole folder.",
                     {"File or folder choice with preview", "Linked duration, speed and size fields",
                      "Run and stop"}),
         "speed", "Retiming tool for changing video duration, speed percentage, frame rate, and output size."},
        {"trim_clip", "Trim Clip",
         placeholder("trim_clip", "Trim Clip",
                     "Cut a range of frames out of a video by stream copy, or export one frame as a picture.",
                     {"Frame browser with a two-handle timeline", "Trim from or up to the current frame",
                      "Export the current frame"}),
         "trim", "Trim a video from the current frame, trim up to the current frame, or export the selected frame."},
        {"image_effect", "Image Effect",
         placeholder("image_effect", "Image Effect",
                     "Preview eight image effects live on the images of a folder, keep named presets and process "
                     "the whole folder.",
                     {"Zoomable preview", "Effect sliders and presets", "Test image and folder batch"}),
         "image_effect", "Preview and batch-apply image effects such as saturation, noise, contrast, brightness, and bloom."},
        {"cropper", "Cropper",
         placeholder("cropper", "Cropper",
                     "Crop the images of a folder with one remembered crop region and keyboard navigation.",
                     {"Folder browser", "Interactive crop region", "Save with suffix or overwrite"}),
         "crop", "Crop images from a folder with an interactive crop region and optional output suffix."},
        {"encode_brand", "Encode Brand", [](SettingsStore& settings) -> QWidget* { return new EncodeBrandTab(settings); },
         "brand", "Add a selected brand logo and/or watermark to a video, with optional side-by-side 3D handling."},
        {"openpose_3d", "3D OpenPose Kit",
         placeholder("openpose_3d", "3D OpenPose Kit",
                     "Pose a 3D mannequin in the embedded editor, keep poses and write OpenPose files for ComfyUI.",
                     {"Embedded editor page", "Saved poses", "OpenPose outputs for ComfyUI"}),
         "image_effect", "Pose a 3D OpenPose mannequin, save reusable poses, and generate OpenPose files for ComfyUI."},
        {"organizer", "Organizer",
         placeholder("organizer", "Organizer",
                     "Browse source folders with cached video thumbnails and send a file or folder into the tool that "
                     "can use it.",
                     {"Folder tree and grid", "Thumbnail cache", "Send to a tool"}),
         "browse", "Browse source folders, preview images and videos, and send selected media to an editing tool."},
        {"settings", "Settings", [](SettingsStore& settings) -> QWidget* { return new SettingsTab(settings); },
         "settings", "Manage shared Quillmore settings and import brand logo/watermark PNG overlays."},
    };
    return TAB_SPECS;
}

namespace {

// A size stored by hand may be text ("1400") or a fraction; anything that is
// not a whole number in some form falls back to the default.
int whole_number(const Json& value, int fallback)
{
    if (value.is_number_integer()) {
        return static_cast<int>(std::clamp<long long>(value.get<long long>(), 0, 100000));
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        return std::isfinite(number) ? static_cast<int>(std::clamp(number, 0.0, 100000.0)) : fallback;
    }
    if (value.is_string()) {
        bool ok = false;
        const int number = QString::fromStdString(value.get<std::string>()).trimmed().toInt(&ok);
        return ok ? std::clamp(number, 0, 100000) : fallback;
    }
    return fallback;
}

enum class RouteOperation { Folder, Image, Video, FolderField };

struct OrganizerRoute {
    const char* action;
    const char* kind;  // nullptr: any kind
    RouteOperation operation;
};

// First matching row wins.
constexpr OrganizerRoute ORGANIZER_ROUTES[] = {
    {"encode_merge", nullptr, RouteOperation::Folder},
    {"duplicate_speed_up", nullptr, RouteOperation::Folder},
    {"cropper", "image", RouteOperation::Image},
    {"cropper", nullptr, RouteOperation::FolderField},
    {"image_effect", "image", RouteOperation::Image},
    {"image_effect", nullptr, RouteOperation::FolderField},
    {"trim_clip", "video", RouteOperation::Video},
    {"encode_brand", "video", RouteOperation::Video},
    {"interpolate", "video", RouteOperation::Video},
    {"scenarios", "image", RouteOperation::Image},
};

}  // namespace

TabButton::TabButton(const QString& label, const QIcon& icon, QWidget* parent)
    : QPushButton(ICON_TEXT_PADDING + label, parent)
    , label_(label)
    , icon_(icon)
{
    setAccessibleName(label);
    if (!icon_.isNull()) {
        setIcon(icon_);
        setIconSize(QSize(BUTTON_ICON_SIZE, BUTTON_ICON_SIZE));
    }
}

namespace {

// The style's side padding (12 px each side) and border.
constexpr int TAB_BUTTON_FRAME = 2 * 12 + 2;
constexpr int ICON_GAP = 4;

}  // namespace

int TabButton::width_without_icon() const
{
    return TAB_BUTTON_FRAME + fontMetrics().horizontalAdvance(label_);
}

int TabButton::width_with_icon() const
{
    if (icon_.isNull()) {
        return width_without_icon();
    }
    return width_without_icon() + BUTTON_ICON_SIZE + ICON_GAP + fontMetrics().horizontalAdvance(ICON_TEXT_PADDING);
}

void TabButton::fit(bool show_icon)
{
    const bool with_icon = show_icon && !icon_.isNull();
    setIcon(with_icon ? icon_ : QIcon());
    const QString padding = with_icon ? QString(ICON_TEXT_PADDING) : QString();
    int room = width() - TAB_BUTTON_FRAME;
    if (with_icon) {
        room -= BUTTON_ICON_SIZE + ICON_GAP + fontMetrics().horizontalAdvance(padding);
    }
    setText(padding + fontMetrics().elidedText(label_, Qt::ElideRight, std::max(0, room)));
}

void MainWindow::fit_tab_buttons()
{
    // One rule for the whole bar, so that the buttons look alike.
    bool icons_fit = true;
    for (const auto& [id, button] : buttons_) {
        icons_fit = icons_fit && static_cast<TabButton*>(button)->width_with_icon() <= button->width();
    }
    for (const auto& [id, button] : buttons_) {
        static_cast<TabButton*>(button)->fit(icons_fit);
    }
}

MainWindow::MainWindow(SettingsStore& settings, Logger logger, const TabOverrides& overrides)
    : settings_(settings)
    , logger_(std::move(logger))
{
    setWindowTitle(QString(APP_NAME) + " BETA");
    setMinimumSize(1280, 900);
    resize(whole_number(settings_.get("window", "width", 1280), 1280),
           whole_number(settings_.get("window", "height", 900), 900));
    if (settings_.get_bool("window", "maximized", false)) {
        setWindowState(windowState() | Qt::WindowMaximized);
    }
    std::error_code ignored;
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
    row->setSpacing(UI_SPACING);
    stack_ = new QStackedWidget(central);

    for (const TabSpec& spec : tab_specs()) {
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
        const QString id = spec.tab_id;
        connect(button, &QPushButton::clicked, this, [this, id] { activate_tab(id); });

        const auto replaced = overrides.find(spec.tab_id);
        QWidget* tab = (replaced != overrides.end() ? replaced->second : spec.widget_class)(settings_);
        stack_->addWidget(tab);
        visible_ << spec.tab_id;
        buttons_[spec.tab_id] = button;
        tabs_[spec.tab_id] = tab;
    }

    tooltip_bar_ = new QLabel("Tooltip: Hover over a control to see what it does.", central);
    tooltip_bar_->setObjectName("TooltipBar");
    tooltip_bar_->setFixedHeight(34);
    tooltip_bar_->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);

    column->addWidget(bar);
    column->addWidget(stack_, 1);
    column->addWidget(tooltip_bar_);
    setCentralWidget(central);

    for (QWidget* widget : findChildren<QWidget*>()) {
        widget->installEventFilter(this);
    }

    resize_timer_ = new QTimer(this);
    resize_timer_->setSingleShot(true);
    resize_timer_->setInterval(RESIZE_SAVE_DELAY_MS);
    connect(resize_timer_, &QTimer::timeout, this, &MainWindow::save_window_state);

    activate_tab("settings", false);

    const auto launched_by = platform::environment("QMR_LAUNCHED_BY");
    if (launched_by && !launched_by->empty()) {
        logger_.info("Native launcher splash active; in-app splash overlay disabled.");
    } else {
        splash_ = new SplashOverlay(QString::fromStdString(ResourceLocator().splash_image().string()), this);
        splash_->setGeometry(rect());
        splash_->raise();
        splash_->show();
        logger_.info("Splash overlay shown for 2000 ms.");
        QTimer::singleShot(SPLASH_DURATION_MS, this, &MainWindow::hide_splash);
    }
}

MainWindow::~MainWindow() = default;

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
        button->style()->unpolish(button);
        button->style()->polish(button);
        button->update();
    }
    if (QWidget* tab = get_tab(tab_id)) {
        stack_->setCurrentWidget(tab);
    }
    if (save) {
        try {
            settings_.set_active_tab(tab_id.toStdString());
        } catch (const std::exception& error) {
            logger_.error(std::string("Cannot save the active tab: ") + error.what());
        }
        logger_.info("Activated tab: " + tab_id.toStdString());
    }
}

void MainWindow::send_organizer_selection(const QString& action, const QString& path, const QString& kind)
{
    QWidget* tab = get_tab(action);
    if (!tab) {
        return;
    }
    const QString folder = kind == "folder" ? path : QFileInfo(path).path();
    for (const OrganizerRoute& route : ORGANIZER_ROUTES) {
        if (action != route.action || (route.kind && kind != route.kind)) {
            continue;
        }
        bool handled = false;
        switch (route.operation) {
        case RouteOperation::Folder:
            if (auto* receiver = dynamic_cast<OrganizerFolderReceiver*>(tab)) {
                receiver->load_organizer_folder(folder);
                handled = true;
            }
            break;
        case RouteOperation::Image:
            if (auto* receiver = dynamic_cast<OrganizerImageReceiver*>(tab)) {
                receiver->load_organizer_image(path);
                handled = true;
            }
            break;
        case RouteOperation::Video:
            if (auto* receiver = dynamic_cast<OrganizerVideoReceiver*>(tab)) {
                receiver->load_organizer_video(path);
                handled = true;
            }
            break;
        case RouteOperation::FolderField:
            if (auto* receiver = dynamic_cast<OrganizerFolderFieldReceiver*>(tab)) {
                receiver->load_organizer_folder_field(folder);
                handled = true;
            }
            break;
        }
        if (handled) {
            activate_tab(action);
        }
        return;
    }
}

void MainWindow::set_app_busy(bool busy, QWidget* stop_button)
{
    for (const QPointer<QWidget>& widget : locked_) {
        if (widget) {
            widget->setEnabled(true);
        }
    }
    locked_.clear();
    if (!busy) {
        logger_.info("App busy lock disabled.");
        return;
    }
    for (const QString& id : visible_) {
        buttons_.at(id)->setEnabled(false);
        locked_.emplace_back(buttons_.at(id));
    }
    if (QWidget* page = stack_->currentWidget()) {
        for (QWidget* widget : page->findChildren<QWidget*>()) {
            const bool input = qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget) ||
                               qobject_cast<QComboBox*>(widget) || qobject_cast<QSlider*>(widget);
            // Only what is enabled now: a control a tab disabled on purpose
            // stays disabled after the unlock.
            if (!input || widget == stop_button || widget->testAttribute(Qt::WA_Disabled)) {
                continue;
            }
            widget->setEnabled(false);
            locked_.emplace_back(widget);
        }
    }
    if (stop_button) {
        stop_button->setEnabled(true);
    }
    logger_.info("App busy lock enabled.");
}

void MainWindow::hide_splash()
{
    if (splash_ && splash_->isVisible()) {
        splash_->hide();
        logger_.info("Splash overlay hidden.");
    }
}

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

void MainWindow::closeEvent(QCloseEvent* event)
{
    resize_timer_->stop();
    save_window_state();
    logger_.info("Quillmore closed.");
    event->accept();
}

}  // namespace qmr
