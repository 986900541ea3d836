#include "ui/tabs/image_effect/image_effect_tab.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "core/base/platform.h"
#include "core/base/values.h"
#include "core/config/settings.h"
#include "engines/base/qt_paths.h"
#include "engines/image_effect/effect_batch.h"
#include "engines/jobs/jobs.h"
#include "ui/tabs/image_effect/reset_slider.h"
#include "ui/tabs/image_effect/zoom_image_preview.h"
#include "ui/widgets/job_panel.h"
#include "ui/widgets/widgets.h"

namespace qmr {

namespace fs = std::filesystem;

const std::array<PrimaryEffect, 5> PRIMARY_EFFECTS = {{
    {"saturation", "Saturation (-100 to +100)",
     "Saturation range: -100 to +100. Negative desaturates; positive saturates."},
    {"noise", "Noise (0 to 100)", "Noise range: 0 to 100. Adds visual grain."},
    {"contrast", "Contrast (-10 to +10)", "Contrast range: -10 to +10. Negative softens; positive increases contrast."},
    {"brightness", "Brightness (-10 to +10)", "Brightness range: -10 to +10. Negative darkens; positive brightens."},
    {"bloom", "Bloom (0 to 100)", "Bloom range: 0 to 100. Adds a soft glow around bright areas."},
}};

const std::array<RgbEffect, 3> RGB_EFFECTS = {{
    {"red", "Red", "Red channel range: -100 to +100. Center is no change."},
    {"green", "Green", "Green channel range: -100 to +100. Center is no change."},
    {"blue", "Blue", "Blue channel range: -100 to +100. Center is no change."},
}};

const std::array<PresetCode, 8> PRESET_CODES = {{
    {"saturation", "S"},
    {"noise", "N"},
    {"contrast", "C"},
    {"brightness", "Br"},
    {"bloom", "B"},
    {"red", "R"},
    {"green", "G"},
    {"blue", "Blue"},
}};

namespace {

constexpr const char* SECTION = "image_effect";
constexpr const char* OUTPUT_FOLDER = "Effect applied";
constexpr const char* TEST_IMAGE = "EFFECT-TEST.png";
constexpr int RGB_FIRST = 5;  // index of red among the eight effects

// The eight values in the canonical order, as an array to walk.
std::array<double, 8> as_array(const EffectValues& v)
{
    return {v.saturation, v.noise, v.contrast, v.brightness, v.bloom, v.red, v.green, v.blue};
}

EffectValues from_array(const std::array<double, 8>& a) { return {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]}; }

double clamp_value(int effect, double value)
{
    const EffectRange& range = EFFECT_RANGES[static_cast<std::size_t>(effect)];
    return std::clamp(value, range.low, range.high);
}

// A value's slider position: the nearest whole number, ties to even.
int slider_position(double value) { return static_cast<int>(std::nearbyint(value)); }

std::optional<double> parse_float(const QString& text) { return real_number_text(text.toStdString()); }

double to_float(const QString& text, double fallback) { return parse_float(text).value_or(fallback); }

// A stored value read through its text form; 0 when it does not parse.
double stored_number(const Json& value)
{
    if (value.is_number()) {
        return value.get<double>();
    }
    return real_number_text(text_value(value)).value_or(0.0);
}

QString display(const fs::path& path) { return QString::fromStdString(platform::display_path(path)); }

QString file_name(const fs::path& path) { return qt_path(path.filename()); }

// A rendered picture as the preview shows it, through a 32-bit image.
QPixmap to_pixmap(const QImage& image) { return QPixmap::fromImage(image.convertToFormat(QImage::Format_RGB32)); }

struct RenderResult {
    int generation;
    QImage image;  // already in the 32-bit format the preview shows
};

}  // namespace

QString format_effect_value(double value)
{
    if (value == 0) {
        return "0";
    }
    if (std::isfinite(value) && value == std::trunc(value)) {
        return QString::asprintf("%.0f", value);
    }
    return QString::asprintf("%g", value);
}

QString make_preset_name(const EffectValues& values)
{
    const auto array = as_array(values);
    QStringList parts;
    for (std::size_t i = 0; i < PRESET_CODES.size(); ++i) {
        if (array[i] != 0) {
            parts << QString(PRESET_CODES[i].code) + format_effect_value(array[i]);
        }
    }
    return parts.isEmpty() ? QStringLiteral("Neutral") : parts.join(' ');
}

QString unique_preset_name(const QString& base, const std::vector<QString>& stored)
{
    const auto taken = [&](const QString& name) {
        return std::find(stored.begin(), stored.end(), name) != stored.end();
    };
    if (!taken(base)) {
        return base;
    }
    for (int n = 2;; ++n) {
        const QString name = QString("%1 (%2)").arg(base).arg(n);
        if (!taken(name)) {
            return name;
        }
    }
}

ImageEffectTab::ImageEffectTab(SettingsStore& settings, QWidget* parent) : QWidget(parent), settings_(settings)
{
    build_widgets();
    // Saved values first, so that filling the controls writes nothing.
    fill_from_settings();
    preview_timer_.setSingleShot(true);
    preview_timer_.setInterval(PREVIEW_DELAY_MS);
    connect(&preview_timer_, &QTimer::timeout, this, &ImageEffectTab::update_effect_preview);
    connect_controls();
    refresh_presets(QString::fromStdString(settings_.get_string(SECTION, "selected_preset", "")));
    if (!folder_->text().isEmpty()) {
        on_folder_changed();
    }
}

ImageEffectTab::~ImageEffectTab() = default;

void ImageEffectTab::build_widgets()
{
    // The preview alone is 640 px high: the page scrolls when the window is
    // shorter than the whole tab, rather than the rows overlapping.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* page = new QWidget(scroll);
    scroll->setWidget(page);
    auto* column = new QVBoxLayout(page);
    column->setSpacing(UI_SPACING);

    folder_ = new PathPicker("Folder:", "folder", this);
    folder_->setToolTip("Folder containing images to preview and process.");
    column->addWidget(folder_);

    auto* controls = new QHBoxLayout;
    controls->setSpacing(UI_SPACING);
    for (std::size_t i = 0; i < PRIMARY_EFFECTS.size(); ++i) {
        const EffectRange& range = EFFECT_RANGES[i];
        auto* unit = new QWidget(this);
        auto* stack = new QVBoxLayout(unit);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(LABEL_FIELD_SPACING);
        // At the window's default width the five units are narrow: the
        // label wraps rather than losing the end of its range.
        auto* label = new QLabel(PRIMARY_EFFECTS[i].label, unit);
        label->setWordWrap(true);
        stack->addWidget(label);
        field_labels_[i] = label;
        fields_[i] = new QLineEdit(unit);
        fields_[i]->setToolTip(PRIMARY_EFFECTS[i].tooltip);
        stack->addWidget(fields_[i]);
        sliders_[i] = new ResetSlider(Qt::Horizontal, 0, unit);
        sliders_[i]->setRange(static_cast<int>(range.low), static_cast<int>(range.high));
        stack->addWidget(sliders_[i]);
        unit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        controls->addWidget(unit, 1, Qt::AlignBottom);
    }

    panel_ = new JobPanel({.run_label = "Process Image",
                           .run_tooltip = "Process only the current image into the Effect applied subfolder.",
                           .with_log = false,
                           .stop_text_in_status = true,
                           .failure_shown = FailureShown::FirstLine,
                           .unknown_failure = "Unknown process error"},
                          this);
    panel_->hide();
    process_image_ = panel_->run_button();
    process_folder_ = panel_->add_run_button("Process Folder",
                                             "Process every image in the folder into the Effect applied subfolder.");

    previous_ = make_button("Previous", "previous", this);
    previous_->setToolTip("Show the previous image in the folder.");
    next_ = make_button("Next", "next", this);
    next_->setToolTip("Show the next image in the folder.");
    test_ = make_button("Test", "image_effect", this);
    test_->setToolTip("Apply the current effect settings to a temporary preview image.");
    original_ = make_button("Show Original", "image_effect", this);
    original_->setToolTip("Return the preview to the original unprocessed image.");
    for (QPushButton* button : {previous_, next_, test_, original_, process_image_, process_folder_}) {
        button->setSizePolicy(QSizePolicy::Expanding, button->sizePolicy().verticalPolicy());
        // Never narrower than its text and icon: the units give way instead.
        button->setMinimumWidth(button->sizeHint().width());
        controls->addWidget(button, 1, Qt::AlignBottom);
    }
    column->addLayout(controls);

    auto* colours = new QHBoxLayout;
    colours->setSpacing(UI_SPACING);
    for (std::size_t i = 0; i < RGB_EFFECTS.size(); ++i) {
        const std::size_t effect = RGB_FIRST + i;
        const EffectRange& range = EFFECT_RANGES[effect];
        auto* unit = new QWidget(this);
        auto* stack = new QVBoxLayout(unit);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(LABEL_FIELD_SPACING);
        rgb_labels_[i] = new QLabel(unit);
        stack->addWidget(rgb_labels_[i]);
        sliders_[effect] = new ResetSlider(Qt::Horizontal, 0, unit);
        sliders_[effect]->setRange(static_cast<int>(range.low), static_cast<int>(range.high));
        sliders_[effect]->setToolTip(RGB_EFFECTS[i].tooltip);
        stack->addWidget(sliders_[effect]);
        colours->addWidget(unit, 1);
    }
    presets_ = new QComboBox(this);
    presets_->setMinimumWidth(180);
    presets_->setToolTip("Apply a saved preset to all five effects and RGB sliders.");
    colours->addWidget(presets_);
    save_preset_ = make_button("Save", "export", this);
    // 85 and 90 pixels, or what the theme's icon and padding need to show
    // the whole word.
    save_preset_->setFixedWidth(std::max(85, save_preset_->sizeHint().width()));
    save_preset_->setToolTip("Save the current effect values as a named preset.");
    colours->addWidget(save_preset_);
    delete_preset_ = make_button("Delete", "revert", this);
    delete_preset_->setFixedWidth(std::max(90, delete_preset_->sizeHint().width()));
    delete_preset_->setToolTip("Delete the selected preset.");
    colours->addWidget(delete_preset_);
    column->addLayout(colours);

    preview_ = new ZoomImagePreview(this);
    preview_->setToolTip("Image preview. Use the mouse wheel to zoom and left-drag to pan.");
    column->addWidget(preview_, 1);
    column->addWidget(panel_->status_line());
    column->addWidget(panel_->progress_bar());
    panel_->progress_bar()->setRange(0, 100);
}

void ImageEffectTab::fill_from_settings()
{
    const QSignalBlocker quiet_folder(folder_->edit);
    folder_->setText(QString::fromStdString(settings_.get_string(SECTION, "folder_path", "")));
    for (std::size_t i = 0; i < EFFECT_RANGES.size(); ++i) {
        const double value =
            clamp_value(static_cast<int>(i), stored_number(settings_.get(SECTION, EFFECT_RANGES[i].key, 0)));
        // A stored fraction comes back as its slider position.
        const int position = slider_position(value);
        const QSignalBlocker quiet(sliders_[i]);
        sliders_[i]->setValue(position);
        if (i < PRIMARY_EFFECTS.size()) {
            const QSignalBlocker quiet_field(fields_[i]);
            fields_[i]->setText(format_effect_value(position));
        } else {
            show_rgb_label(static_cast<int>(i - RGB_FIRST), position);
        }
    }
}

void ImageEffectTab::connect_controls()
{
    connect(folder_->edit, &QLineEdit::textChanged, this, &ImageEffectTab::on_folder_changed);
    for (int i = 0; i < static_cast<int>(PRIMARY_EFFECTS.size()); ++i) {
        connect(fields_[static_cast<std::size_t>(i)], &QLineEdit::textChanged, this, [this, i] { on_field_edited(i); });
        connect(fields_[static_cast<std::size_t>(i)], &QLineEdit::editingFinished, this,
                [this, i] { on_field_finished(i); });
    }
    for (int i = 0; i < static_cast<int>(sliders_.size()); ++i) {
        connect(sliders_[static_cast<std::size_t>(i)], &QSlider::valueChanged, this, [this, i] { on_slider_moved(i); });
    }
    connect(previous_, &QPushButton::clicked, this, [this] { navigate(-1); });
    connect(next_, &QPushButton::clicked, this, [this] { navigate(1); });
    connect(test_, &QPushButton::clicked, this, &ImageEffectTab::run_test);
    connect(original_, &QPushButton::clicked, this, &ImageEffectTab::toggle_original);
    connect(panel_, &JobPanel::run_requested, this, &ImageEffectTab::on_process);
    connect(presets_, &QComboBox::currentIndexChanged, this, &ImageEffectTab::on_preset_changed);
    connect(save_preset_, &QPushButton::clicked, this, &ImageEffectTab::on_save_preset);
    connect(delete_preset_, &QPushButton::clicked, this, &ImageEffectTab::on_delete_preset);
}

QLabel* ImageEffectTab::status_line() const { return panel_->status_line(); }

QProgressBar* ImageEffectTab::progress_bar() const { return panel_->progress_bar(); }

void ImageEffectTab::show_rgb_label(int rgb, int position)
{
    rgb_labels_[static_cast<std::size_t>(rgb)]->setText(
        QString("%1: %2").arg(RGB_EFFECTS[static_cast<std::size_t>(rgb)].label, format_effect_value(position)));
}

EffectValues ImageEffectTab::settings_values() const
{
    std::array<double, 8> values{};
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = i < PRIMARY_EFFECTS.size() ? to_float(fields_[i]->text(), 0.0) : sliders_[i]->value();
    }
    return clamp_effect_values(from_array(values));
}

// ---- fields, sliders and labels

void ImageEffectTab::on_field_edited(int primary)
{
    if (syncing_controls_) {
        return;
    }
    const std::optional<double> value = parse_float(fields_[static_cast<std::size_t>(primary)]->text());
    if (!value) {
        return;
    }
    {
        const QSignalBlocker quiet(sliders_[static_cast<std::size_t>(primary)]);
        sliders_[static_cast<std::size_t>(primary)]->setValue(slider_position(clamp_value(primary, *value)));
    }
    on_effect_value_changed();
}

void ImageEffectTab::on_field_finished(int primary)
{
    QLineEdit* field = fields_[static_cast<std::size_t>(primary)];
    const double value = clamp_value(primary, to_float(field->text(), 0.0));
    syncing_controls_ = true;
    field->setText(format_effect_value(value));
    {
        const QSignalBlocker quiet(sliders_[static_cast<std::size_t>(primary)]);
        sliders_[static_cast<std::size_t>(primary)]->setValue(slider_position(value));
    }
    syncing_controls_ = false;
    on_effect_value_changed();
}

void ImageEffectTab::on_slider_moved(int effect)
{
    if (syncing_controls_) {
        return;
    }
    const int position = sliders_[static_cast<std::size_t>(effect)]->value();
    if (effect < static_cast<int>(PRIMARY_EFFECTS.size())) {
        syncing_controls_ = true;
        fields_[static_cast<std::size_t>(effect)]->setText(format_effect_value(position));
        syncing_controls_ = false;
    } else {
        show_rgb_label(effect - RGB_FIRST, position);
    }
    on_effect_value_changed();
}

void ImageEffectTab::on_effect_value_changed()
{
    if (loading_preset_) {
        return;
    }
    {
        const QSignalBlocker quiet(presets_);
        presets_->setCurrentIndex(0);
    }
    save_state();
    if (!full_.isNull() && !showing_original_) {
        preview_timer_.start();
    }
}

void ImageEffectTab::set_effect_silently(int effect, double value)
{
    const double limited = clamp_value(effect, value);
    syncing_controls_ = true;
    {
        const QSignalBlocker quiet(sliders_[static_cast<std::size_t>(effect)]);
        sliders_[static_cast<std::size_t>(effect)]->setValue(slider_position(limited));
    }
    if (effect < static_cast<int>(PRIMARY_EFFECTS.size())) {
        fields_[static_cast<std::size_t>(effect)]->setText(format_effect_value(limited));
    } else {
        show_rgb_label(effect - RGB_FIRST, slider_position(limited));
    }
    syncing_controls_ = false;
}

// ---- settings

void ImageEffectTab::save_state()
{
    const EffectValues values = settings_values();
    const auto array = as_array(values);
    const std::string folder = folder_->text().toStdString();
    const std::optional<std::string> current =
        images_.empty()
            ? std::nullopt
            : std::optional<std::string>(platform::utf8_of(images_[static_cast<std::size_t>(index_)].filename()));
    const std::string preset = presets_->currentIndex() <= 0 ? std::string() : presets_->currentText().toStdString();
    settings_.edit([&](Json& data) {
        Json& section = data[SECTION];
        if (!section.is_object()) {
            section = Json::object();
        }
        section["folder_path"] = folder;
        if (current) {
            section["current_image_name"] = *current;
        }
        for (std::size_t i = 0; i < EFFECT_RANGES.size(); ++i) {
            section[EFFECT_RANGES[i].key] = array[i];
        }
        section["selected_preset"] = preset;
    });
    settings_.save();
}

// ---- presets

namespace {

// The stored presets, `presets` made an object when it is missing or not one.
Json stored_presets(SettingsStore& settings)
{
    return settings.edit([](Json& data) {
        Json& section = data[SECTION];
        if (!section.is_object()) {
            section = Json::object();
        }
        Json& presets = section["presets"];
        if (!presets.is_object()) {
            presets = Json::object();
        }
        return presets;
    });
}

}  // namespace

void ImageEffectTab::refresh_presets(const QString& wanted)
{
    loading_preset_ = true;
    const Json presets = stored_presets(settings_);
    std::vector<QString> names;
    for (const auto& [name, value] : presets.items()) {
        names.push_back(QString::fromStdString(name));
    }
    // By character codes: upper case before lower case.
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return a.toUcs4() < b.toUcs4(); });
    presets_->clear();
    presets_->addItem(PRESET_PLACEHOLDER);
    for (const QString& name : names) {
        presets_->addItem(name);
    }
    const int found = wanted.isEmpty() ? -1 : presets_->findText(wanted, Qt::MatchExactly | Qt::MatchCaseSensitive);
    presets_->setCurrentIndex(found > 0 ? found : 0);
    delete_preset_->setEnabled(presets_->currentIndex() > 0);
    loading_preset_ = false;
}

void ImageEffectTab::on_preset_changed(int index)
{
    if (loading_preset_ || syncing_controls_) {
        return;
    }
    delete_preset_->setEnabled(index > 0);
    if (index <= 0) {
        save_state();
        return;
    }
    const Json presets = stored_presets(settings_);
    const auto found = presets.find(presets_->itemText(index).toStdString());
    if (found == presets.end() || !found->is_object()) {
        return;
    }
    loading_preset_ = true;
    for (std::size_t i = 0; i < EFFECT_RANGES.size(); ++i) {
        const auto value = found->find(EFFECT_RANGES[i].key);
        set_effect_silently(static_cast<int>(i), value == found->end() ? 0.0 : stored_number(*value));
    }
    loading_preset_ = false;
    save_state();
    if (!full_.isNull()) {
        preview_timer_.start();
    }
}

void ImageEffectTab::on_save_preset()
{
    const EffectValues values = settings_values();
    const Json presets = stored_presets(settings_);
    std::vector<QString> stored;
    for (const auto& [name, value] : presets.items()) {
        stored.push_back(QString::fromStdString(name));
    }
    const QString name = unique_preset_name(make_preset_name(values), stored);
    const auto array = as_array(values);
    Json entry = Json::object();
    for (std::size_t i = 0; i < EFFECT_RANGES.size(); ++i) {
        entry[EFFECT_RANGES[i].key] = array[i];
    }
    settings_.edit([&](Json& data) { data[SECTION]["presets"][name.toStdString()] = entry; });
    refresh_presets(name);
    save_state();
    status_line()->setText("Preset saved: " + name);
}

void ImageEffectTab::on_delete_preset()
{
    if (presets_->currentIndex() <= 0) {
        return;
    }
    const QString name = presets_->currentText();
    stored_presets(settings_);
    settings_.edit([&](Json& data) { data[SECTION]["presets"].erase(name.toStdString()); });
    refresh_presets({});
    save_state();
    status_line()->setText("Preset deleted: " + name);
}

// ---- folder and navigation

fs::path ImageEffectTab::folder_path() const { return path_of(folder_->text()); }

std::optional<fs::path> ImageEffectTab::current_image() const
{
    if (images_.empty()) {
        return std::nullopt;
    }
    return images_[static_cast<std::size_t>(index_)];
}

QString ImageEffectTab::position_text() const
{
    return QString("%1 (%2/%3)")
        .arg(file_name(images_[static_cast<std::size_t>(index_)]))
        .arg(index_ + 1)
        .arg(images_.size());
}

void ImageEffectTab::on_folder_changed()
{
    images_ = list_images(folder_path());
    const std::string wanted = settings_.get_string(SECTION, "current_image_name", "");
    index_ = 0;
    for (std::size_t i = 0; i < images_.size(); ++i) {
        if (platform::utf8_of(images_[i].filename()) == wanted) {
            index_ = static_cast<int>(i);
            break;
        }
    }
    save_state();
    load_preview();
}

void ImageEffectTab::load_organizer_image(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isFile()) {
        return;
    }
    settings_.set(SECTION, "current_image_name", info.fileName().toStdString(), false);
    const QString folder = QDir::toNativeSeparators(info.absolutePath());
    if (folder_->text() == folder) {
        on_folder_changed();
    } else {
        folder_->setText(folder);  // the text change runs the folder handling
    }
}

void ImageEffectTab::load_organizer_folder_field(const QString& folder)
{
    // A changed text runs the folder handling by itself; the same text
    // loads the folder again.
    if (folder_->text() == folder) {
        on_folder_changed();
    } else {
        folder_->setText(folder);
    }
}

void ImageEffectTab::navigate(int step)
{
    if (images_.empty()) {
        return;
    }
    const int count = static_cast<int>(images_.size());
    index_ = ((index_ + step) % count + count) % count;
    save_state();
    load_preview();
}

// ---- preview

void ImageEffectTab::reset_toggle(bool original)
{
    showing_original_ = original;
    original_->setText(original ? "Show Preview" : "Show Original");
    apply_button_icon(original_, "image_effect");
}

void ImageEffectTab::load_preview()
{
    preview_timer_.stop();
    cancel_preview_job();
    const std::optional<fs::path> current = current_image();
    if (!current) {
        full_ = QImage();
        reduced_ = QImage();
        status_line()->clear();
        preview_->set_busy(false);
        preview_->set_empty_text("No images found.");
        return;
    }
    try {
        full_ = read_rgb_image(*current);
    } catch (const std::exception& error) {
        full_ = QImage();
        reduced_ = QImage();
        status_line()->setText("Could not load " + file_name(*current) + ": " + QString::fromStdString(error.what()));
        preview_->set_busy(false);
        preview_->set_empty_text("Could not load image.");
        return;
    }
    reduced_ = reduce_to_fit(full_, PREVIEW_REDUCED_SIDE);
    status_line()->setText(position_text());
    reset_toggle(false);
    preview_->set_busy(false);
    preview_->set_pixmap(to_pixmap(full_), true);
}

void ImageEffectTab::update_effect_preview()
{
    if (full_.isNull()) {
        return;
    }
    reset_toggle(false);
    const EffectValues values = settings_values();
    cancel_preview_job();
    const int generation = ++preview_generation_;
    const auto array = as_array(values);
    if (std::all_of(array.begin(), array.end(), [](double v) { return v == 0; })) {
        preview_->set_pixmap(to_pixmap(full_));
        preview_->set_busy(false);
        return;
    }
    // The reduced copy at once, here; the full size behind it on a job.
    preview_->set_pixmap(to_pixmap(apply_effects_to_image(reduced_, values)));
    preview_->set_busy(true);
    start_render({generation, full_, values});
}

void ImageEffectTab::cancel_preview_job()
{
    ++preview_generation_;
    queued_.reset();
    if (render_job_ && preview_rendering_) {
        render_job_->stop();
    }
}

void ImageEffectTab::start_render(RenderRequest request)
{
    if (preview_rendering_) {
        // One render runs at a time; this one waits in place of any older.
        queued_ = std::move(request);
        return;
    }
    // The previous job has ended; it is kept one more round so that it is
    // never destroyed inside its own notification.
    finished_job_ = std::move(render_job_);
    render_job_ = std::make_unique<TabJob>("preview", [request](const JobContext& context) -> JobResult {
        if (context.cancel.is_set()) {
            return {};
        }
        QImage rendered = apply_effects_to_image(request.image, request.values);
        if (context.cancel.is_set()) {
            return {};
        }
        return RenderResult{request.generation, rendered.convertToFormat(QImage::Format_RGB32)};
    });
    connect(render_job_->job_signals(), &JobSignals::failed, this, &ImageEffectTab::on_render_failed);
    connect(render_job_->job_signals(), &JobSignals::finished, this, &ImageEffectTab::on_render_finished);
    preview_rendering_ = true;
    ++renders_started_;
    render_job_->start();
}

void ImageEffectTab::on_render_finished(const std::any& result)
{
    preview_rendering_ = false;
    if (const auto* rendered = std::any_cast<RenderResult>(&result)) {
        if (rendered->generation == preview_generation_ && !showing_original_) {
            preview_->set_pixmap(QPixmap::fromImage(rendered->image));
            preview_->set_busy(false);
        }
    }
    if (queued_) {
        // Started from the event loop, after this notification has ended.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (queued_ && !preview_rendering_) {
                    RenderRequest next = std::move(*queued_);
                    queued_.reset();
                    if (next.generation == preview_generation_) {
                        start_render(std::move(next));
                    }
                }
            },
            Qt::QueuedConnection);
    }
}

void ImageEffectTab::on_render_failed(const QString& message)
{
    preview_->set_busy(false);
    const QString first = message.section('\n', 0, 0);
    status_line()->setText("Preview failed: " + (first.isEmpty() ? QStringLiteral("Unknown preview error") : first));
}

void ImageEffectTab::toggle_original()
{
    if (showing_original_) {
        reset_toggle(false);
        update_effect_preview();
        return;
    }
    preview_timer_.stop();
    cancel_preview_job();
    if (!full_.isNull()) {
        reset_toggle(true);
        preview_->set_pixmap(to_pixmap(full_));
        preview_->set_busy(false);
    }
}

// ---- test render and batch

void ImageEffectTab::run_test()
{
    const std::optional<fs::path> current = current_image();
    if (!current) {
        return;
    }
    const fs::path output = folder_path() / TEST_IMAGE;
    const QImage source = full_.isNull() ? read_rgb_image(*current) : full_;
    write_image(apply_effects_to_image(source, settings_values()), output);
    preview_->set_pixmap(QPixmap(qt_path(output)));
    status_line()->setText("Test complete: " + display(output));
}

void ImageEffectTab::on_process(QPushButton* button)
{
    if (panel_->request_stop()) {
        return;
    }
    save_state();
    if (images_.empty()) {
        status_line()->setText("No images found.");
        return;
    }
    const bool whole_folder = button == process_folder_;
    EffectBatch batch;
    batch.images =
        whole_folder ? list_images(folder_path()) : std::vector<fs::path>{images_[static_cast<std::size_t>(index_)]};
    if (batch.images.empty()) {
        status_line()->setText("No images found.");
        return;
    }
    batch.values = settings_values();
    batch.output_folder = folder_path() / OUTPUT_FOLDER;
    // How the run left its files, read when a stop arrives after the run's
    // last look at the stop flag: then its files are all there and kept.
    struct Outcome {
        std::atomic<BatchFiles> files{BatchFiles::running};
        std::string result;
    };
    auto outcome = std::make_shared<Outcome>();
    panel_->start(
        "run_process",
        [batch, outcome](const JobContext& context) {
            std::string result = run_effect_batch(batch, context, &outcome->files);
            outcome->result = result;
            return result;
        },
        {.finished = [this](const std::string& result) { status_line()->setText(QString::fromStdString(result)); },
         .stopped =
             [this, outcome] {
                 if (outcome->files.load() == BatchFiles::kept) {
                     progress_bar()->setValue(100);
                     status_line()->setText(QString::fromStdString(outcome->result) +
                                            " (the stop came after the last image was written)");
                 }
             }},
        button == process_folder_ ? process_folder_ : process_image_);
}

}  // namespace qmr
